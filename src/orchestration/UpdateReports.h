#pragma once

// Update reports to the store (opt-in: reports/upload=true in the settings file): each history
// record also goes to the store as one small JSON object (StoreReports.h for the key). A report
// that cannot be sent waits in a bounded queue of its own beside the history
// (report-queue.jsonl) and goes with the next flush; a key leaves the queue only once the store
// has taken it, and sending one again is harmless (the same key, the same body). Format and
// settings: docs/history.md.

#include "ObjectStore.h"
#include "UpdateHistory.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

struct QueuedReport {
    QString key;
    QByteArray body;

    friend bool operator==(const QueuedReport &, const QueuedReport &) = default;
};

// The report of `record`: its key and body (the history line, `v` included).
QueuedReport reportOf(const HistoryRecord &record);

// The waiting reports, oldest first, one JSON line each in `dir`/report-queue.jsonl (OwnFiles.h:
// 0600, written atomically; corrupt lines are skipped and left out of the next write). Changes
// are serialised across processes by a lock file beside it.
class ReportQueue {
public:
    static constexpr int defaultBound = 1000;
    // One queued report's line; a longer line is corrupt.
    static constexpr qsizetype maxLineBytes = 24 * 1024;

    // `dir` empty: RecoveryStore::defaultDirectory().
    explicit ReportQueue(QString dir = {}, int bound = defaultBound);

    QString filePath() const;
    int bound() const { return m_bound; }

    // Queues `report` unless its key is queued already; beyond the bound the oldest go, with one
    // diagnostic line. False, with a diagnostic line, when the queue cannot be written.
    bool add(const QueuedReport &report) const;
    QList<QueuedReport> pending() const;
    // Takes `key` out (the store has it).
    bool remove(const QString &key) const;

private:
    QList<QueuedReport> read() const;
    bool write(const QList<QueuedReport> &reports) const;

    QString m_dir;
    int m_bound;
};

struct FlushResult {
    int sent = 0;
    int left = 0; // still queued
    std::optional<StoreError> error; // the store turned one down, or could not be reached
};

// Sends queued reports with one store client. Any thread; flushes of one uploader run one at a time.
class ReportUploader {
public:
    ReportUploader(std::shared_ptr<ObjectStore> store, QString bucket, ReportQueue queue);

    // reports/upload in the settings file (default false).
    static bool enabledIn(const QString &configFile);

    const ReportQueue &queue() const { return m_queue; }

    // Queues the report of `record`.
    bool add(const HistoryRecord &record) const;
    // Sends what is queued, oldest first, each taken out once the store has it. Ends at the first
    // refusal (the rest would meet it too), as soon as `stop` is requested (a PUT under way is
    // given up), or after `bound`; each PUT gets at most `requestBound`. A failure writes one
    // diagnostic line.
    FlushResult flush(std::stop_token stop = {}, std::chrono::milliseconds bound = std::chrono::seconds(30),
        std::chrono::milliseconds requestBound = std::chrono::seconds(10)) const;

private:
    std::shared_ptr<ObjectStore> m_store;
    QString m_bucket;
    ReportQueue m_queue;
    mutable std::mutex m_flushMutex;
};

// The reports of every station, per target version.
struct VersionSummary {
    QString target;
    int runs = 0; // every report, stopped runs included
    int verified = 0; // verified
    int failed = 0; // failed, in-bootloader
    int notVerified = 0; // other-version, not-back
    QStringList stations; // sorted, each once
    int unverified = 0; // unverified: a local image of unknown version flashed

    friend bool operator==(const VersionSummary &, const VersionSummary &) = default;
};

struct ReportSummary {
    QList<VersionSummary> versions; // store images, newest version first
    // A developer's local image files (the record's `local`), whatever version they name: never
    // summed with the store's releases. Its target is empty.
    VersionSummary developer;
    int reports = 0; // read and counted, developer runs included
    int malformed = 0; // not a report of a version we read

    friend bool operator==(const ReportSummary &, const ReportSummary &) = default;
};

ReportSummary summarizeReports(const QList<QByteArray> &bodies);
