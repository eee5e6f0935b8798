#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>

// Starting external programs: by full path, with an explicit argument list, never through a shell.
struct ProcessResult {
    bool started = false;
    QString startError; // why it did not start (when !started)
    QByteArray output; // standard output and error joined, when captured
    int exitCode = -1;
    bool crashed = false; // ended by a signal
    bool timedOut = false; // killed after the bound ran out

    bool exitedCleanly() const { return started && !crashed && !timedOut && exitCode == 0; }
};

enum class OutputMode {
    Captured, // output and error joined into one pipe, read while the program runs
    Inherited // the program writes to our own standard output and error
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Blocks the calling (worker) thread until the program ends or `timeout` runs out, in which
    // case the program is killed and the result says so.
    virtual ProcessResult run(const QString &program, const QStringList &arguments, OutputMode mode,
        std::chrono::milliseconds timeout)
        = 0;
};
