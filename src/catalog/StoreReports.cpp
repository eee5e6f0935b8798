#include "StoreReports.h"

#include <QSet>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace storereports {

namespace {

bool keptAsIs(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-'
        || c == u'_' || c == u'.';
}

// A listing longer than this per day is a store misbehaving, not a station's day of updates.
constexpr int kMaxPagesPerDay = 100;
constexpr int kMaxListingThreads = 8;

StoreError listingCut(const QString &why)
{
    StoreError e { why, 0, StoreErrorKind::Server };
    e.detail = StoreErrorDetail::ListingTooLong;
    return e;
}

} // namespace

QString reportSegment(const QString &name)
{
    // Cut on a character, never inside a surrogate pair.
    QString cut = name.left(maxSegmentChars);
    if (!cut.isEmpty() && cut.back().isHighSurrogate())
        cut.chop(1);
    if (cut.isEmpty())
        return QStringLiteral("_");
    if (cut == QLatin1String(".") || cut == QLatin1String(".."))
        return QStringLiteral("%2E").repeated(cut.size());
    // Byte by byte over UTF-8: a character outside the BMP is one code point, not two halves.
    QString out;
    for (const char byte : cut.toUtf8()) {
        const auto b = static_cast<uchar>(byte);
        if (b < 0x80 && keptAsIs(char16_t(b)))
            out += QChar(b);
        else
            out += QStringLiteral("%%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

QString dayPrefix(const QDate &day)
{
    return keyPrefix + day.toString(QStringLiteral("yyyy/MM/dd/"));
}

QString reportKey(const QDateTime &time, const QString &station, const QString &serial)
{
    const QDateTime utc = time.toUTC();
    return dayPrefix(utc.date()) + reportSegment(station) + u'/'
        + utc.toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'")) + u'-' + reportSegment(serial)
        + QStringLiteral(".json");
}

namespace {

struct DayListing {
    QStringList keys;
    int listed = 0;
    int oversized = 0;
    int requests = 0;
    std::optional<StoreError> error;
};

// Lists one day, keeping at most what `kept` still allows of maxReports (shared by the days
// listed side by side).
DayListing listDay(ObjectStore &store, const QString &bucket, const QDate &day,
    const QDeadlineTimer &deadline, std::atomic<int> &kept)
{
    DayListing out;
    QString token;
    QSet<QString> tokens;
    QSet<QString> seen;
    for (int page = 0;; ++page) {
        if (page == kMaxPagesPerDay) {
            out.error = listingCut(QStringLiteral("listing stopped after %1 pages").arg(page));
            return out;
        }
        // Cut already by another day's listing: no page more.
        if (kept.load() >= maxReports) {
            out.error = listingCut(QStringLiteral("more than %1 reports listed").arg(maxReports));
            return out;
        }
        ++out.requests;
        auto listed = store.listObjectsUntil(bucket, dayPrefix(day), token, deadline);
        if (!listed.ok()) {
            out.error = listed.error;
            // A page over the bound is the listing's, not an image's.
            if (listed.error.kind == StoreErrorKind::TooLarge)
                out.error->detail = StoreErrorDetail::ListingTooLong;
            return out;
        }
        for (const ListedObject &object : listed.value->objects) {
            if (!object.key || !object.key->endsWith(QLatin1String(".json")) || seen.contains(*object.key))
                continue;
            if (kept.fetch_add(1) >= maxReports) {
                out.error = listingCut(QStringLiteral("more than %1 reports listed").arg(maxReports));
                return out;
            }
            seen.insert(*object.key);
            ++out.listed;
            // Not asked for: the listing already says it is no report of ours.
            if (object.size > maxReportBytes)
                ++out.oversized;
            else
                out.keys.append(*object.key);
        }
        const QString next = listed.value->nextContinuationToken;
        if (!listed.value->isTruncated || next.isEmpty() || tokens.contains(next))
            return out;
        tokens.insert(next);
        token = next;
    }
}

std::vector<DayListing> listDays(ObjectStore &store, const QString &bucket, const QList<QDate> &days,
    int maxInFlight, const QDeadlineTimer &deadline)
{
    // The days' listings side by side: a month of them one after the other costs 30 round trips.
    std::vector<DayListing> listings(static_cast<size_t>(days.size()));
    std::atomic<int> next { 0 };
    std::atomic<int> kept { 0 };
    auto worker = [&] {
        for (int i = next.fetch_add(1); i < days.size(); i = next.fetch_add(1))
            listings[static_cast<size_t>(i)] = listDay(store, bucket, days[i], deadline, kept);
    };
    const int threads
        = std::clamp(std::min<int>(maxInFlight, static_cast<int>(days.size())), 1, kMaxListingThreads);
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t)
        helpers.emplace_back(worker);
    worker();
    for (std::thread &t : helpers)
        t.join();
    return listings;
}

} // namespace

FetchedReports fetchReports(ObjectStore &store, const QString &bucket, const QDate &from, const QDate &to,
    int maxInFlight, const QDeadlineTimer &deadline)
{
    FetchedReports out;
    QList<QDate> days;
    for (QDate day = std::max(from, to.addDays(1 - maxDays)); day.isValid() && day <= to;
         day = day.addDays(1))
        days.append(day);
    if (!days.isEmpty()) {
        out.from = days.first();
        out.to = days.last();
    }
    QStringList keys;
    for (DayListing &day : listDays(store, bucket, days, maxInFlight, deadline)) {
        out.requests += day.requests;
        out.listed += day.listed;
        out.oversized += day.oversized;
        keys += day.keys;
        if (day.error && !out.error)
            out.error = std::move(day.error);
    }
    keys.sort();
    out.requests += static_cast<int>(keys.size());
    const auto got = store.getSmallObjects(bucket, keys, maxReportBytes, maxInFlight, deadline);
    for (const auto &result : got) {
        if (result.ok()) {
            out.bodies.append(*result.value);
        } else if (result.error.kind == StoreErrorKind::TooLarge) {
            ++out.oversized;
        } else {
            // Refused, gone or cut off at the deadline: the sums are short of it.
            ++out.unreadable;
            if (!out.error)
                out.error = result.error;
        }
    }
    return out;
}

} // namespace storereports
