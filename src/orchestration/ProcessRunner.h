#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>

// Starting external programs: by full path, with an explicit argument list, never through a shell.
struct ProcessResult {
    bool started = false;
    QString startError; // why it did not start (when !started)
    // Standard output and error joined, when captured: the first and the last
    // processes::kOutputKeptBytes each, with processes::outputGapMarker between when more came.
    QByteArray output;
    int exitCode = -1;
    bool crashed = false; // ended by a signal
    bool timedOut = false; // killed after the bound ran out
    bool stopped = false; // killed on request (stopRunning)

    bool exitedCleanly() const { return started && !crashed && !timedOut && !stopped && exitCode == 0; }
};

enum class OutputMode {
    Captured, // output and error joined into one pipe, read while the program runs
    Inherited // the program writes to our own standard output and error
};

class ProcessRunner {
public:
    // One line of captured output, without its line break; a line longer than
    // processes::kLineBytes arrives in pieces of at most that size.
    using OutputLine = std::function<void(const QByteArray &line)>;

    virtual ~ProcessRunner() = default;

    // Blocks the calling (worker) thread until the program ends or `timeout` runs out, in which
    // case the program and everything it started are killed and the result says so. The program
    // reads an empty standard input. In Captured mode each line is handed to `onLine` (when set) on
    // the calling thread as it arrives; lines end at "\n", "\r\n" or a lone "\r" (progress redraws).
    virtual ProcessResult run(const QString &program, const QStringList &arguments, OutputMode mode,
        std::chrono::milliseconds timeout, const OutputLine &onLine)
        = 0;

    ProcessResult run(const QString &program, const QStringList &arguments, OutputMode mode,
        std::chrono::milliseconds timeout)
    {
        return run(program, arguments, mode, timeout, OutputLine());
    }

    // Any thread: ends the program running now, and any started before clearStop(), as their
    // bound would, but says `stopped` (a user who insists on stopping a flash). Sticky, so a stop
    // that comes just before the program starts is not lost.
    void stopRunning()
    {
        m_stop.store(true, std::memory_order_release);
        stopSet();
    }
    void clearStop()
    {
        m_stop.store(false, std::memory_order_release);
        stopCleared();
    }

protected:
    bool stopRequested() const { return m_stop.load(std::memory_order_acquire); }
    // Any thread: a runner that waits on events wakes its wait here.
    virtual void stopSet() { }
    virtual void stopCleared() { }

private:
    std::atomic<bool> m_stop { false };
};

namespace processes {

inline constexpr qsizetype kLineBytes = 4 * 1024;
inline constexpr qsizetype kOutputKeptBytes = 64 * 1024;

// Stands between the head and the tail of an output that was too long to keep whole.
QByteArray outputGapMarker(qint64 leftOut);

// Cuts a byte stream, fed in chunks as they arrive, into the lines described at ProcessRunner::run.
// A piece cut from a long line ends on a UTF-8 character boundary.
class LineSplitter {
public:
    explicit LineSplitter(ProcessRunner::OutputLine onLine);
    void feed(QByteArrayView bytes);
    void finish(); // hands over an unterminated last line

private:
    void deliver(QByteArrayView line);

    enum class AfterCr { No, Delivered, Empty };
    ProcessRunner::OutputLine m_onLine;
    QByteArray m_pending;
    AfterCr m_afterCr = AfterCr::No;
};

// Keeps the first and the last kOutputKeptBytes of a stream of any length.
class OutputKeeper {
public:
    void feed(QByteArrayView bytes);
    QByteArray take(); // head, gap marker and tail, each cut on a UTF-8 character boundary

private:
    QByteArray m_head;
    QByteArray m_tail;
    qint64 m_leftOut = 0;
};

// A program that writes to a closed pipe must not take the app down with it: call once at start-up,
// before any thread is started. Programs we start still get the default disposition.
void ignoreSigpipe();

} // namespace processes
