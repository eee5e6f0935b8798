/*
 * Reads one line byte by byte from a descriptor under a deadline, while polling a second
 * descriptor that can end the wait at once. The secret variant wraps the plain one and switches
 * the terminal's echo off and back on around it. Only a result that ends as Line carries text; for
 * the other ends the buffer is overwritten first.
 */
#include "LineInput.h"

#include <QDeadlineTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace cli {

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        ::explicit_bzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

LineRead readLine(int fd, int stopFd, std::chrono::milliseconds bound, qsizetype maxBytes)
{
    LineRead r;
    const QDeadlineTimer deadline(bound);
    for (;;) {
        pollfd fds[2] = { { fd, POLLIN, 0 }, { stopFd, POLLIN, 0 } };
        // Waits in slices of at most 1000 ms, which keeps the value within int; a slice that ends
        // quietly only leads back to the deadline test.
        const int timeout = int(std::min<qint64>(deadline.remainingTime(), 1000));
        if (deadline.hasExpired()) {
            r.end = LineEnd::TimedOut;
            break;
        }
        const int n = ::poll(fds, stopFd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno == EINTR)
            continue; // the stop pipe says whether it was Ctrl+C
        if (n < 0 || (fds[0].revents & POLLNVAL)) {
            r.end = LineEnd::Failed;
            break;
        }
        // Looked at before the input, so a press wins over a line that is ready at the same
        // moment.
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) {
            r.end = LineEnd::Interrupted;
            break;
        }
        if (n == 0)
            continue;
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0) {
            r.end = LineEnd::Failed;
            break;
        }
        if (got == 0) {
            r.end = r.line.isEmpty() ? LineEnd::Closed : LineEnd::Line;
            break;
        }
        if (c == '\n') {
            if (r.line.endsWith('\r'))
                r.line.chop(1);
            r.end = LineEnd::Line;
            break;
        }
        // With maxBytes 16, sixteen bytes and a newline are a line; a 17th byte other than the
        // newline ends the read.
        if (r.line.size() >= maxBytes) {
            r.end = LineEnd::TooLong;
            break;
        }
        r.line.append(c);
    }
    if (r.end != LineEnd::Line)
        wipe(r.line);
    return r;
}

LineRead readSecretLine(int fd, int stopFd, std::chrono::milliseconds bound, qsizetype maxBytes)
{
    termios saved {};
    const bool terminal = ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL; // the Enter still moves to the next line
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    LineRead r = readLine(fd, stopFd, bound, maxBytes);
    if (terminal)
        ::tcsetattr(fd, TCSAFLUSH, &saved);
    return r;
}

} // namespace cli
