#pragma once

// Where the command line writes: the message log's lines on standard output as they are
// appended (in the terminal's own words where the window's would tell someone to press a
// button), our own notices on standard error, and a one-line progress display on standard error
// when that is a terminal. With --json standard output holds only the final document.

#include "Published.h"

#include <QString>
#include <QStringList>
#include <vector>

class DeviceSession;
struct RunState;

namespace cli {

class Console {
public:
    Console(bool json, bool progress);

    // Follows `session`'s message log and run until stopFollowing() or the next attach().
    void attach(DeviceSession &session);
    void stopFollowing();
    // The attached session's lines so far, as printed.
    QStringList messages() const { return m_lines; }

    // A line of our own on standard output (not with --json).
    void out(const QString &line);
    // A notice on standard error.
    void notice(const QString &line);
    void writeDocument(const QByteArray &json);
    bool documentWritten() const { return m_documentWritten; }
    // The last notice, for a document that must say why the command ended.
    const QString &lastNotice() const { return m_lastNotice; }

    // The progress line for a run's state, in the terminal's words; empty when there is none.
    static QString progressText(const RunState &state);

private:
    void onLog(const DeviceSession &session);
    void onRunState(const RunState &state);
    void clearProgress();

    bool m_json;
    bool m_progress;
    bool m_progressShown = false;
    qsizetype m_seen = 0;
    QStringList m_lines;
    bool m_documentWritten = false;
    QString m_lastNotice;
    std::vector<observable::Subscription> m_subscriptions;
};

} // namespace cli
