#include "QProcessRunner.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <algorithm>

ProcessResult QProcessRunner::run(
    const QString &program, const QStringList &arguments, OutputMode mode, std::chrono::milliseconds timeout)
{
    ProcessResult result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(
        mode == OutputMode::Captured ? QProcess::MergedChannels : QProcess::ForwardedChannels);
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        result.startError = process.errorString();
        return result;
    }
    result.started = true;

    // Drain while it runs so a chatty program never blocks on a full pipe.
    const QDeadlineTimer deadline(timeout);
    while (process.state() != QProcess::NotRunning) {
        if (deadline.hasExpired()) {
            process.kill();
            process.waitForFinished(-1);
            result.timedOut = true;
            break;
        }
        const int slice = static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, 250));
        if (mode == OutputMode::Captured) {
            if (process.waitForReadyRead(slice))
                result.output += process.readAll();
        } else {
            process.waitForFinished(slice);
        }
    }
    result.output += process.readAll();
    result.crashed = !result.timedOut && process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    return result;
}
