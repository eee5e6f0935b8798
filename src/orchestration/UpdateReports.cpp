/*
 * Keeps update reports in a bounded file of JSON lines until an object store has taken them, and
 * adds up report bodies per firmware version. A history record becomes a key and a body, which
 * ReportQueue appends to its file; ReportUploader::flush() reads the waiting reports, puts them
 * into the store one by one and removes each key after its put succeeded. Changes to the file are
 * a read, an edit and a whole rewrite under one lock file, while plain reads take no lock.
 * summarizeReports() works on bodies alone and shares no state with the queue.
 */
#include "UpdateReports.h"

#include "Diag.h"
#include "OwnFiles.h"
#include "RecoveryStore.h"
#include "StoreReports.h"
#include "Versions.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QSettings>
#include <algorithm>

namespace {

constexpr char kFileName[] = "report-queue.jsonl";
constexpr char kLockName[] = "report-queue.lock";

// Holds the queue's lock file for one change; another updater's change waits for it.
class QueueLock {
public:
    explicit QueueLock(const QString &dir)
        : m_lock(ownfiles::lockOwnFile(dir, QLatin1String(kLockName)))
    {
        // A note is logged whether or not the lock was got; callers must still ask held() before
        // they change the file.
        if (!m_lock.note.isEmpty())
            diag::line(QStringLiteral("Report queue: ") + m_lock.note);
    }
    bool held() const { return m_lock.held(); }

private:
    ownfiles::FileLock m_lock;
};

std::optional<QueuedReport> parseQueueLine(const QByteArray &line)
{
    // Checked before the JSON is parsed, so an oversized line costs no parsing.
    if (line.size() > ReportQueue::maxLineBytes)
        return std::nullopt;
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    // A missing field, or one that is not a string, reads as an empty string; the checks below
    // decide on it.
    const QString key = o.value(QLatin1String("key")).toString();
    const QByteArray body = o.value(QLatin1String("body")).toString().toUtf8();
    // Only keys we make, only bodies we can read back.
    if (!key.startsWith(storereports::keyPrefix) || key.contains(QLatin1String("/../"))
        || !parseHistoryLine(body))
        return std::nullopt;
    return QueuedReport { key, body };
}

// The body is stored as a JSON string inside the line's object, so its quotes and line breaks are
// escaped and compact output keeps one report on one line. parseQueueLine() undoes this.
QByteArray queueLine(const QueuedReport &r)
{
    QJsonObject o;
    o[QStringLiteral("key")] = r.key;
    o[QStringLiteral("body")] = QString::fromUtf8(r.body);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

QueuedReport reportOf(const HistoryRecord &record)
{
    return { storereports::reportKey(record.time, record.station, record.serial), historyLine(record) };
}

// A bound of 0 or less becomes 1, so add() keeps at least the report it has just appended and
// read() has a size limit above zero.
ReportQueue::ReportQueue(QString dir, int bound)
    : m_dir(dir.isEmpty() ? RecoveryStore::defaultDirectory() : std::move(dir))
    , m_bound(std::max(1, bound))
{
}

QString ReportQueue::filePath() const
{
    return m_dir + QLatin1Char('/') + QLatin1String(kFileName);
}

QList<QueuedReport> ReportQueue::read() const
{
    // The largest file a full queue can need, with one byte per line for the newline: at the
    // default bound 1000 * (24576 + 1) = 24,577,000 bytes.
    const qint64 maxBytes = qint64(m_bound) * (maxLineBytes + 1);
    const ownfiles::ReadResult got = ownfiles::readOwnFile(m_dir, QLatin1String(kFileName), maxBytes);
    if (got.status == ownfiles::ReadResult::Status::Missing)
        return {};
    if (got.status != ownfiles::ReadResult::Status::Read) {
        // Rebuilt from what comes next.
        diag::line(QStringLiteral("Ignoring unreadable report queue: %1 (%2)").arg(filePath(), got.note));
        return {};
    }
    QList<QueuedReport> out;
    QSet<QString> keys;
    int corrupt = 0;
    // The newline after the last report yields one empty piece at the end, which is passed over
    // and not counted as corrupt.
    for (const QByteArray &line : got.bytes.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        auto r = parseQueueLine(line);
        if (!r) {
            ++corrupt;
            continue;
        }
        // The first line with a key wins, so a duplicate neither moves a report back in the order
        // nor gets it sent twice.
        if (!keys.contains(r->key)) {
            keys.insert(r->key);
            out.append(std::move(*r));
        }
    }
    if (corrupt > 0)
        diag::line(QStringLiteral("Skipped %1 corrupt line(s) in %2").arg(corrupt).arg(filePath()));
    return out;
}

bool ReportQueue::write(const QList<QueuedReport> &reports) const
{
    // The whole file is built anew from the list; an empty list gives empty bytes and does not
    // remove the file.
    QByteArray bytes;
    for (const QueuedReport &r : reports)
        bytes += queueLine(r) + '\n';
    const ownfiles::WriteResult written
        = ownfiles::writeOwnFileAtomically(m_dir, QLatin1String(kFileName), bytes);
    // A note can come with a successful write too, so `ok` picks the wording and the return value,
    // not the note.
    if (!written.note.isEmpty())
        diag::line((written.ok ? QStringLiteral("Report queue: ")
                               : QStringLiteral("Cannot write the report queue: "))
            + written.note);
    return written.ok;
}

bool ReportQueue::add(const QueuedReport &report) const
{
    // Held from the read to the write: a change made by another process in between would be
    // overwritten.
    const QueueLock lock(m_dir);
    if (!lock.held())
        return false;
    QList<QueuedReport> all = read();
    if (std::any_of(all.cbegin(), all.cend(), [&](const QueuedReport &r) { return r.key == report.key; }))
        return true;
    all.append(report);
    if (all.size() > m_bound) {
        // The new report is last and the cut is at the front, so it stays. With a bound of 3 and 5
        // already in the file, the append makes 6 and the oldest 3 go.
        const qsizetype dropped = all.size() - m_bound;
        all.remove(0, dropped);
        diag::line(QStringLiteral("Report queue full: dropped the oldest %1 report(s)").arg(dropped));
    }
    return write(all);
}

QList<QueuedReport> ReportQueue::pending() const
{
    return read();
}

bool ReportQueue::remove(const QString &key) const
{
    const QueueLock lock(m_dir);
    if (!lock.held())
        return false;
    QList<QueuedReport> all = read();
    // A key that is not there is already what the caller wants: true, and the file is not
    // rewritten.
    if (all.removeIf([&](const QueuedReport &r) { return r.key == key; }) == 0)
        return true;
    return write(all);
}

ReportUploader::ReportUploader(std::shared_ptr<ObjectStore> store, QString bucket, ReportQueue queue)
    : m_store(std::move(store))
    , m_bucket(std::move(bucket))
    , m_queue(std::move(queue))
{
}

bool ReportUploader::enabledIn(const QString &configFile)
{
    const QSettings settings(configFile, QSettings::IniFormat);
    return settings.value(QStringLiteral("reports/upload"), false).toBool();
}

bool ReportUploader::add(const HistoryRecord &record) const
{
    return m_queue.add(reportOf(record));
}

FlushResult ReportUploader::flush(
    std::stop_token stop, std::chrono::milliseconds bound, std::chrono::milliseconds requestBound) const
{
    // Two flushes of this process would send the same keys side by side.
    const std::lock_guard lock(m_flushMutex);
    FlushResult result;
    // A snapshot: reports queued while this runs are neither sent nor counted in `left`. The
    // queue's file lock is not held during the puts, so add() need not wait for the network.
    const QList<QueuedReport> queued = m_queue.pending();
    result.left = static_cast<int>(queued.size());
    if (!m_store) {
        // Without a store client an empty queue is no error; only waiting reports make it one.
        if (!queued.isEmpty())
            result.error = StoreError { QStringLiteral("no store client"), 0, StoreErrorKind::Configuration };
        return result;
    }
    const QDeadlineTimer whole(bound);
    const auto stopped = [&stop] { return stop.stop_requested(); };
    for (const QueuedReport &report : queued) {
        if (stopped() || whole.hasExpired())
            break;
        // A put never gets more than what is left of the whole bound: with 30 s in all and 10 s
        // per request, one that starts after 25 s has 5 s.
        const QDeadlineTimer deadline(std::min<qint64>(requestBound.count(), whole.remainingTime()));
        auto put = m_store->putObject(
            m_bucket, report.key, report.body, QByteArrayLiteral("application/json"), deadline, stop);
        if (!put.ok()) {
            // A stop at quit is no refusal: the report simply goes next time.
            if (stopped())
                break;
            result.error = put.error;
            diag::line(QStringLiteral("Update report %1 not sent (%2 queued): %3")
                           .arg(report.key)
                           .arg(result.left)
                           .arg(put.error.description));
            break;
        }
        // Removed one at a time, after the put: a process that ends in between sends this report
        // again, and none is lost.
        m_queue.remove(report.key);
        ++result.sent;
        --result.left;
    }
    if (result.sent > 0)
        diag::line(
            QStringLiteral("Update reports sent: %1 (%2 still queued)").arg(result.sent).arg(result.left));
    return result;
}

namespace {

// A "stopped" outcome raises only `runs`, so the other counters may add up to less. One verified,
// one failed and one stopped report give runs 3, verified 1, failed 1.
void count(VersionSummary &v, QSet<QString> &stations, const HistoryRecord &record)
{
    ++v.runs;
    if (record.outcome == QLatin1String("verified"))
        ++v.verified;
    else if (record.outcome == QLatin1String("other-version") || record.outcome == QLatin1String("not-back"))
        ++v.notVerified;
    else if (record.outcome == QLatin1String("failed") || record.outcome == QLatin1String("in-bootloader"))
        ++v.failed;
    else if (record.outcome == QLatin1String("unverified"))
        ++v.unverified;
    stations.insert(record.station);
}

QStringList sorted(const QSet<QString> &stations)
{
    QStringList names(stations.cbegin(), stations.cend());
    names.sort();
    return names;
}

} // namespace

ReportSummary summarizeReports(const QList<QByteArray> &bodies)
{
    ReportSummary summary;
    QMap<QString, VersionSummary> byTarget;
    QMap<QString, QSet<QString>> stations;
    QSet<QString> developerStations;
    for (const QByteArray &body : bodies) {
        const auto record = parseHistoryLine(body.trimmed());
        // An outcome outside this set makes the report malformed, so count() meets no word it
        // would silently leave out apart from "stopped".
        static const QSet<QString> known { QStringLiteral("verified"), QStringLiteral("other-version"),
            QStringLiteral("not-back"), QStringLiteral("unverified"), QStringLiteral("failed"),
            QStringLiteral("in-bootloader"), QStringLiteral("stopped") };
        // A local image of unknown version names no target; a store image always does.
        if (!record || !known.contains(record->outcome)
            || (record->target.isEmpty() && !record->localImage)) {
            ++summary.malformed;
            continue;
        }
        ++summary.reports;
        if (record->localImage) {
            count(summary.developer, developerStations, *record);
            continue;
        }
        VersionSummary &v = byTarget[record->target];
        v.target = record->target;
        count(v, stations[record->target], *record);
    }
    summary.developer.stations = sorted(developerStations);
    for (auto it = byTarget.begin(); it != byTarget.end(); ++it) {
        it->stations = sorted(stations[it.key()]);
        summary.versions.append(*it);
    }
    // By the version's numbers, whole (a strict order, unlike compareVersions), then by text.
    std::sort(summary.versions.begin(), summary.versions.end(),
        [](const VersionSummary &a, const VersionSummary &b) {
            const auto pa = versionPieces(a.target);
            const auto pb = versionPieces(b.target);
            return pa != pb ? pa > pb : a.target > b.target;
        });
    return summary;
}
