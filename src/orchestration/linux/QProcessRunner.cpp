#include "QProcessRunner.h"

#include "Diag.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <csignal>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// How long a program (or what it left behind) may take over SIGTERM before SIGKILL.
constexpr auto kTermGrace = 2s;
// After SIGKILL only a process stuck in the kernel (a hung USB driver) keeps us waiting.
constexpr auto kKillBound = 5s;

void signalGroup(pid_t group, int sig)
{
    if (group > 0)
        ::kill(-group, sig);
}

// Whether anything not yet dead is left in the group. A zombie counts as gone: its parent (init or
// a subreaper) reaps it, and it holds nothing.
bool groupHasLiveMembers(pid_t group)
{
    if (::kill(-group, 0) != 0)
        return false;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        entry.toInt(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so parse after
        // the last ')'.
        const QByteArray line = stat.read(1024);
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 2 && fields[2].toLongLong() == group && fields[0] != "Z" && fields[0] != "X")
            return true;
    }
    return false;
}

// The program itself has ended; stop anything it started that is still in its group.
void stopLeftovers(pid_t group)
{
    if (group <= 0 || !groupHasLiveMembers(group))
        return;
    diag::line(QStringLiteral("Stopping processes left behind by process group %1").arg(group));
    signalGroup(group, SIGTERM);
    const QDeadlineTimer grace(kTermGrace);
    while (!grace.hasExpired()) {
        std::this_thread::sleep_for(20ms);
        if (!groupHasLiveMembers(group))
            return;
    }
    signalGroup(group, SIGKILL);
    // Wait for the kill to land, so that nothing of the tool still holds a port when we go on.
    const QDeadlineTimer killed(kKillBound);
    while (groupHasLiveMembers(group) && !killed.hasExpired())
        std::this_thread::sleep_for(20ms);
}

} // namespace

namespace processes {

void ignoreSigpipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace processes

ProcessResult QProcessRunner::run(const QString &program, const QStringList &arguments, OutputMode mode,
    std::chrono::milliseconds timeout, const OutputLine &onLine)
{
    ProcessResult result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(
        mode == OutputMode::Captured ? QProcess::MergedChannels : QProcess::ForwardedChannels);
    // A tool that asks a question must see end of file, not wait for an answer that never comes.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setChildProcessModifier([] {
        // Between fork and exec: async-signal-safe calls only. An ignored SIGPIPE would survive
        // exec, and a tool's pipelines rely on it to stop.
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
    });
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        result.startError = process.errorString();
        return result;
    }
    result.started = true;
    const auto group = static_cast<pid_t>(process.processId());

    processes::LineSplitter lines(onLine);
    processes::OutputKeeper kept;
    const auto drain = [&] {
        const QByteArray chunk = process.readAll();
        if (chunk.isEmpty() || mode != OutputMode::Captured)
            return;
        kept.feed(chunk);
        lines.feed(chunk);
    };
    // Reads while it waits, so a chatty program never blocks on a full pipe. True once it ended.
    const auto waitUntil = [&](const QDeadlineTimer &deadline, bool stoppable) {
        while (process.state() != QProcess::NotRunning) {
            if (deadline.hasExpired() || (stoppable && stopRequested()))
                return false;
            const int slice = static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, 250));
            if (mode == OutputMode::Captured) {
                if (process.waitForReadyRead(slice))
                    drain();
            } else {
                process.waitForFinished(slice);
            }
        }
        return true;
    };

    if (!waitUntil(QDeadlineTimer(timeout), true)) {
        result.stopped = stopRequested();
        result.timedOut = !result.stopped;
        signalGroup(group, SIGTERM);
        if (!waitUntil(QDeadlineTimer(kTermGrace), false)) {
            signalGroup(group, SIGKILL);
            if (!waitUntil(QDeadlineTimer(kKillBound), false))
                diag::line(QStringLiteral("%1 did not end after SIGKILL").arg(program));
        }
    }
    stopLeftovers(group);
    drain();
    lines.finish();
    result.output = kept.take();
    result.crashed = !result.timedOut && !result.stopped && process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    return result;
}
