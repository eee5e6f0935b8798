#include "StoreReports.h"

#include <QSet>

namespace storereports {

namespace {

bool keptAsIs(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-'
        || c == u'_' || c == u'.';
}

// A listing longer than this per day is a store misbehaving, not a station's day of updates.
constexpr int kMaxPagesPerDay = 100;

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

FetchedReports fetchReports(ObjectStore &store, const QString &bucket, const QDate &from, const QDate &to,
    int maxInFlight, const QDeadlineTimer &deadline)
{
    FetchedReports out;
    QStringList keys;
    QSet<QString> seen;
    for (QDate day = from; day.isValid() && day <= to; day = day.addDays(1)) {
        QString token;
        QSet<QString> tokens;
        for (int page = 0;; ++page) {
            if (page == kMaxPagesPerDay) {
                out.error = StoreError { QStringLiteral("listing stopped after %1 pages").arg(page), 0,
                    StoreErrorKind::Server };
                break;
            }
            ++out.requests;
            auto listed = store.listObjectsUntil(bucket, dayPrefix(day), token, deadline);
            if (!listed.ok()) {
                out.error = listed.error;
                break;
            }
            for (const ListedObject &object : listed.value->objects) {
                if (!object.key || !object.key->endsWith(QLatin1String(".json")) || seen.contains(*object.key))
                    continue;
                seen.insert(*object.key);
                ++out.listed;
                // Not asked for: the listing already says it is no report of ours.
                if (object.size > maxReportBytes)
                    ++out.oversized;
                else
                    keys.append(*object.key);
            }
            const QString next = listed.value->nextContinuationToken;
            if (!listed.value->isTruncated || next.isEmpty() || tokens.contains(next))
                break;
            tokens.insert(next);
            token = next;
        }
        if (out.error)
            break;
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
            ++out.unreadable;
            // Cut off at the deadline: the sums are short of these.
            if (result.error.kind == StoreErrorKind::Timeout && deadline.hasExpired() && !out.error)
                out.error = result.error;
        }
    }
    return out;
}

} // namespace storereports
