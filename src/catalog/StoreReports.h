#pragma once

// Where update reports go in the store and how they are read back: one small object per run at
// reports/<yyyy>/<mm>/<dd>/<station>/<time>-<serial>.json (format: docs/history.md). The station
// and the serial number become path segments of their own through reportSegment, so neither can
// reach out of its place in the key.

#include "ObjectStore.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <optional>

namespace storereports {

inline constexpr auto keyPrefix = QLatin1String("reports/");
// A report object larger than this is not one of ours: it is skipped unread.
inline constexpr qint64 maxReportBytes = 16 * 1024;
// The reports one reading keeps at most (their keys, then their bodies): a listing that goes on
// beyond this is cut there and the reading is incomplete, however long the store keeps listing.
inline constexpr int maxReports = 100000;
// --since far back: at most this many days (about three years) up to the last one are listed.
inline constexpr int maxDays = 1100;
// A name is cut to this many characters before it is encoded.
inline constexpr qsizetype maxSegmentChars = 64;

// `name` as one path segment: A-Z a-z 0-9 '-' '_' '.' kept, every other character percent-encoded
// as UTF-8 ('%', '/' and control characters included), "." and ".." encoded whole, an empty name
// "_". Cut to maxSegmentChars first, so a segment is at most 3 * 4 * 64 bytes.
QString reportSegment(const QString &name);

// reports/<yyyy>/<mm>/<dd>/<station>/<yyyyMMddTHHmmss.zzzZ>-<serial>.json, all in UTC.
QString reportKey(const QDateTime &time, const QString &station, const QString &serial);

// reports/<yyyy>/<mm>/<dd>/
QString dayPrefix(const QDate &day);

struct FetchedReports {
    QList<QByteArray> bodies; // in key order
    QDate from, to; // the days listed; invalid when none was
    int listed = 0; // report objects found
    int oversized = 0; // skipped: larger than maxReportBytes (as listed or as sent)
    int unreadable = 0; // skipped: the GET failed
    int requests = 0; // listing pages and GETs sent
    // A listing failed or was cut, a GET failed, or the deadline passed: reports may be missing
    // from `bodies`. The first such error.
    std::optional<StoreError> error;
};

// Every report of the days `from` to `to` (UTC dates, both included; only the last maxDays of
// them): listed by day prefix, the days' pages up to maxInFlight at once
// (ObjectStore::listObjectPages), at most maxReports keys in all, then fetched whole, up to
// maxInFlight at once; nothing starts after `deadline`.
FetchedReports fetchReports(ObjectStore &store, const QString &bucket, const QDate &from, const QDate &to,
    int maxInFlight, const QDeadlineTimer &deadline);

} // namespace storereports
