#pragma once

// Bounded reads of one line from a file descriptor: a confirmation from the terminal, or the
// developer password from the terminal (echo off) or from a descriptor given on the command line.
// Every read also ends when `stopFd` becomes readable (Ctrl+C, see Interrupts).

#include <QByteArray>
#include <chrono>

namespace cli {

enum class LineEnd {
    Line, // a line arrived (its line end dropped)
    Closed, // end of file before anything arrived
    Interrupted,
    TimedOut,
    TooLong,
    Failed, // a read error, or `fd` is not open
};

struct LineRead {
    LineEnd end = LineEnd::Failed;
    QByteArray line;
};

// Reads byte by byte up to the first "\n" (a "\r" before it is dropped too), so nothing after
// the line is taken from a shared terminal. At most `maxBytes` before the line end.
LineRead readLine(int fd, int stopFd, std::chrono::milliseconds bound, qsizetype maxBytes);

// The same with the terminal's echo off while it reads (when `fd` is a terminal); the echo is
// restored whatever happens. A line that is not returned is wiped.
LineRead readSecretLine(int fd, int stopFd, std::chrono::milliseconds bound, qsizetype maxBytes);

// Overwrites `bytes` so the secret does not linger in freed memory.
void wipe(QByteArray &bytes);

} // namespace cli
