#include "StoreReports.h"

#include <QSet>
#include <algorithm>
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

// One day's listing, page after page; the days' pages go out side by side.
struct DayListing {
    explicit DayListing(QDate d)
        : day(d)
    {
    }

    QDate day;
    QStringList keys;
    int listed = 0;
    int oversized = 0;
    int requests = 0;
    std::optional<StoreError> error;
    // The next page to ask for; none once the day is done.
    std::optional<QString> token = QString();
    QSet<QString> tokens;
    QSet<QString> seen;
    int pages = 0;

    // The page to ask for next, if any: none once done, or past the pages a day may have.
    std::optional<PageRequest> nextPage(int kept)
    {
        if (!token)
            return std::nullopt;
        // Cut already by another day's listing: no page more.
        if (kept >= maxReports) {
            error = listingCut(QStringLiteral("more than %1 reports listed").arg(maxReports));
            token.reset();
            return std::nullopt;
        }
        if (pages == kMaxPagesPerDay) {
            error = listingCut(QStringLiteral("listing stopped after %1 pages").arg(pages));
            token.reset();
            return std::nullopt;
        }
        return PageRequest { dayPrefix(day), *token };
    }

    // `kept`: the keys all days have listed so far, bounded by maxReports.
    void take(StoreResult<ListPage> page, int &kept)
    {
        ++pages;
        ++requests;
        if (!page.ok()) {
            error = std::move(page.error);
            // A page over the bound is the listing's, not an image's.
            if (error->kind == StoreErrorKind::TooLarge)
                error->detail = StoreErrorDetail::ListingTooLong;
            token.reset();
            return;
        }
        for (const ListedObject &object : page.value->objects) {
            if (!object.key || !object.key->endsWith(QLatin1String(".json")) || seen.contains(*object.key))
                continue;
            if (kept++ >= maxReports) {
                error = listingCut(QStringLiteral("more than %1 reports listed").arg(maxReports));
                token.reset();
                return;
            }
            seen.insert(*object.key);
            ++listed;
            // Not asked for: the listing already says it is no report of ours.
            if (object.size > maxReportBytes)
                ++oversized;
            else
                keys.append(*object.key);
        }
        const QString next = page.value->nextContinuationToken;
        if (!page.value->isTruncated || next.isEmpty() || tokens.contains(next)) {
            token.reset();
            return;
        }
        tokens.insert(next);
        token = next;
    }
};

// Every day's listing: each round asks for the next page of every day not yet done, side by side
// (a month of days one after the other would cost 30 round trips).
void listDays(ObjectStore &store, const QString &bucket, std::vector<DayListing> &days, int maxInFlight,
    const QDeadlineTimer &deadline)
{
    int kept = 0;
    for (;;) {
        QList<PageRequest> requests;
        std::vector<DayListing *> asking;
        for (DayListing &day : days) {
            if (const auto page = day.nextPage(kept)) {
                requests.append(*page);
                asking.push_back(&day);
            }
        }
        if (requests.isEmpty())
            return;
        QList<StoreResult<ListPage>> pages = store.listObjectPages(bucket, requests, maxInFlight, deadline);
        for (size_t i = 0; i < asking.size(); ++i)
            asking[i]->take(std::move(pages[qsizetype(i)]), kept);
    }
}

} // namespace

FetchedReports fetchReports(ObjectStore &store, const QString &bucket, const QDate &from, const QDate &to,
    int maxInFlight, const QDeadlineTimer &deadline)
{
    FetchedReports out;
    std::vector<DayListing> listings;
    for (QDate day = std::max(from, to.addDays(1 - maxDays)); day.isValid() && day <= to;
         day = day.addDays(1))
        listings.emplace_back(day);
    if (!listings.empty()) {
        out.from = listings.front().day;
        out.to = listings.back().day;
    }
    listDays(store, bucket, listings, maxInFlight, deadline);
    QStringList keys;
    for (DayListing &day : listings) {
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
