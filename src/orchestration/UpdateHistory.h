#pragma once

// Every update run this machine made, one JSON object a line in
// $XDG_STATE_HOME/corvellian-updater/history.jsonl (beside the recovery records), for support and
// for the history views. Holds what was flashed onto which device and how it ended; never a
// credential, an endpoint or a message-log line. Format: docs/history.md.

#include "UpdateRun.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

struct HistoryRecord {
    QDateTime time; // when the run ended, UTC
    QString appVersion;
    QString station; // setting reports/station, else the host name
    QString type; // "Corvellian", "Tessaline"
    QString serial;
    QString versionBefore; // empty when not known
    QString target;
    QString versionBack; // empty when the device did not say
    QString imageKey; // the image's key in the store; empty when none was chosen
    QString imageEtag; // empty: not known
    QString imageSha256; // of the downloaded image (or the local image's copy), hex; empty when none
    bool localImage = false; // a developer's local file (imageKey is its name), not a store image
    bool imageUnchecked = false; // the store gave no checksum for the image: only its length held
    QString outcome; // toString(RunEnd)
    QString cause; // toString(RunCause)
    qint64 durationMs = -1;

    friend bool operator==(const HistoryRecord &, const HistoryRecord &) = default;
};

// The record of a run that ended at `end` after `durationMs`.
HistoryRecord historyRecord(const RunOutcome &outcome, const QDateTime &end, qint64 durationMs,
    const QString &appVersion, const QString &station);

// One line, no newline. Fields are clipped to their bounds so a line stays short.
QByteArray historyLine(const HistoryRecord &record);
// nullopt for a line that is not a record of a version we read.
std::optional<HistoryRecord> parseHistoryLine(const QByteArray &line);

class UpdateHistory {
public:
    static constexpr int defaultBound = 10000;
    // A line longer than this is corrupt.
    static constexpr qsizetype maxLineBytes = 4096;

    // `dir` empty: RecoveryStore::defaultDirectory(). Oldest records are dropped beyond `bound`.
    explicit UpdateHistory(QString dir = {}, int bound = defaultBound);

    QString filePath() const;
    int bound() const { return m_bound; }

    // Any thread. Appends one line (O_APPEND, so another updater's line is never lost); now and
    // then rewrites the file with only the newest `bound` lines, each kept byte for byte (lines
    // of a newer version too), damaged ones dropped. Appends and rewrites of every process hold
    // history.lock beside the file. False, with a diagnostic line, when the record could not be
    // kept.
    bool append(const HistoryRecord &record) const;
    // The newest `bound` records, oldest first; corrupt lines are skipped with one diagnostic line.
    QList<HistoryRecord> records() const;
    // Newest first; `serial` (case-insensitive, empty: any) and at most `limit` (< 0: all).
    QList<HistoryRecord> newestFirst(const QString &serial = {}, int limit = -1) const;

    // The station name: `reports/station` in the settings file, else the host name.
    static QString stationName(const QString &configFile);

private:
    struct Lines {
        QList<QByteArray> kept; // records and a newer version's lines, as they are, oldest first
        QList<HistoryRecord> records; // the newest `bound` records among them
        qsizetype damaged = 0;
        qsizetype newer = 0;
    };
    Lines parse(const QByteArray &bytes) const;
    bool appendLine(const QByteArray &line) const;
    void trim(const HistoryRecord &appended) const;
    qint64 maxFileBytes() const;
    int slack() const { return m_bound / 10 + 1; }

    QString m_dir;
    int m_bound;
};

// One record as a line of tab-separated columns (historyColumns), for copying and the support log.
QString historyText(const HistoryRecord &record);
// The columns' names in English, tab-separated.
QString historyColumns();

// The records of `serial` among `records` (newest first), at most `limit`.
QList<HistoryRecord> historyOf(const QList<HistoryRecord> &records, const QString &serial, int limit);
