/*
 * Prints a session's log lines on standard output as they arrive and keeps one rewritable status
 * line on standard error. attach() subscribes to the session, and its callbacks feed onLog() and
 * onRunState(). Both streams may share a terminal, so a pending status line is erased before a log
 * line, out() or notice() prints. In JSON mode log lines are only collected, which leaves standard
 * output to writeDocument().
 */
#include "Console.h"

#include "DeviceSession.h"

#include <algorithm>
#include <cstdio>

namespace cli {

namespace {

void write(std::FILE *f, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f);
    std::fflush(f);
}

} // namespace

Console::Console(bool json, bool progress)
    : m_json(json)
    , m_progress(progress)
{
}

void Console::attach(DeviceSession &session)
{
    stopFollowing();
    // The position and the collected lines belong to one session's log, so both restart before the
    // new subscription can call onLog().
    m_seen = 0;
    m_lines.clear();
    m_subscriptions.push_back(session.log.sink([this, &session](const QList<LogLine> &) { onLog(session); }));
    if (m_progress)
        m_subscriptions.push_back(session.runState.sink([this](const RunState &s) { onRunState(s); }));
}

void Console::stopFollowing()
{
    m_subscriptions.clear();
    clearProgress();
}

void Console::onLog(const DeviceSession &session)
{
    // The log only grows.
    const QList<LogLine> &all = session.log.get();
    // Resumes where the last call stopped: with 5 lines seen and 7 in the log, entries 5 and 6 are
    // handled. Hidden lines count as seen too.
    for (; m_seen < all.size(); ++m_seen) {
        const LogLine &line = all[m_seen];
        if (!line.shownOnTerminal())
            continue;
        const QString text = line.terminalText();
        m_lines.append(text);
        if (!m_json) {
            clearProgress();
            write(stdout, text.toUtf8() + '\n');
        }
    }
}

QString Console::progressText(const RunState &state)
{
    switch (state.stage) {
    case RunStage::Downloading: {
        // 512 of 2048 bytes gives 25. An unknown total gives -1, hence text without a number, and
        // avoids dividing by zero.
        const int percent = state.totalBytes > 0
            ? static_cast<int>(std::clamp<qint64>(state.bytes * 100 / state.totalBytes, 0, 100))
            : -1;
        return percent >= 0 ? QStringLiteral("Downloading: %1%").arg(percent)
                            : QStringLiteral("Downloading...");
    }
    case RunStage::EnteringBootloader:
    case RunStage::WaitingForBootloader:
        return QStringLiteral("Waiting for the bootloader...");
    case RunStage::Flashing:
        return state.percent >= 0 ? QStringLiteral("Flashing: %1%").arg(state.percent)
                                  : QStringLiteral("Flashing...");
    case RunStage::Verifying:
        return QStringLiteral("Verifying...");
    case RunStage::Preparing:
    case RunStage::Ended:
        break;
    }
    return {};
}

void Console::onRunState(const RunState &state)
{
    const QString text = progressText(state);
    if (text.isEmpty()) {
        clearProgress();
        return;
    }
    // Returns to column one and erases the old text, so a shorter status leaves no remains;
    // without a newline the next one overwrites it.
    write(stderr, "\r\x1b[K" + text.toUtf8());
    m_progressShown = true;
}

void Console::clearProgress()
{
    // Only onRunState() sets this flag, so no escape sequence is written when progress is off.
    if (!m_progressShown)
        return;
    write(stderr, QByteArrayLiteral("\r\x1b[K"));
    m_progressShown = false;
}

void Console::out(const QString &line)
{
    if (m_json)
        return;
    clearProgress();
    write(stdout, line.toUtf8() + '\n');
}

void Console::notice(const QString &line)
{
    m_lastNotice = line;
    clearProgress();
    write(stderr, line.toUtf8() + '\n');
}

void Console::writeDocument(const QByteArray &json)
{
    // run() reads this flag and adds its fallback document only while it is false.
    m_documentWritten = true;
    write(stdout, json.endsWith('\n') ? json : json + '\n');
}

} // namespace cli
