/*
 * Runs a program as a child process and times it by its standard output, for benchmarks that need
 * a start-up or a start-to-exit figure. The constructor forks and execs. After that, waitFor and
 * finish both pull output through readSome into one growing buffer, and finish and stop collect
 * the process through reap. The peak memory is known only once the child is reaped, so read it
 * after finish or stop; the output stays readable after both.
 */
#pragma once

// A program started by a benchmark, its standard output on a pipe, read as it comes.
#include <algorithm>
#include <chrono>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace benchchild {

using Clock = std::chrono::steady_clock;

inline double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // An even count gives the upper of the two middle values: 1, 2, 3, 4 yields index 2, so 3.
    // Empty input gives -1.
    return v.empty() ? -1 : v[v.size() / 2];
}

class Child {
public:
    explicit Child(const std::vector<const char *> &argv)
    {
        std::vector<const char *> args = argv;
        // execv needs a null-terminated array, so callers may pass the terminator or leave it out.
        if (args.empty() || args.back() != nullptr)
            args.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
            return;
        // Taken before the fork, so the figures include the fork and the exec.
        started = Clock::now();
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execv(args[0], const_cast<char *const *>(args.data()));
            // Reached only when execv fails. _exit skips the parent's exit handlers and its copied
            // stdio buffers, which exit would run and flush a second time.
            _exit(127);
        }
        // While the parent held this write end open, its reads would never see end of file.
        close(fds[1]);
        m_fd = fds[0];
    }
    ~Child()
    {
        stop();
        if (m_fd >= 0)
            close(m_fd);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Reads until `text` shows up after what earlier waits consumed; the moment it was read, or
    // nothing when the output ended or `timeoutMs` passed first.
    bool waitFor(const char *text, int timeoutMs, Clock::time_point *at = nullptr)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Searches the whole unconsumed buffer again after each read, so a text split across
            // two reads is still found.
            if (const size_t found = m_out.find(text, m_consumed); found != std::string::npos) {
                m_consumed = found + std::char_traits<char>::length(text);
                // The time of the latest read, which can be earlier than this call if the text was
                // already buffered.
                if (at)
                    *at = m_lastRead;
                return true;
            }
            const int left
                = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0 || !readSome(left))
                return false;
        }
    }
    // Reads to the end and reaps; the exit status, or -1 for a signal or a timeout.
    int finish(int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int left
                = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0)
                return -1;
            if (!readSome(left))
                break;
        }
        ended = Clock::now();
        return reap();
    }
    // Kills it (the window never ends by itself) and reaps it.
    void stop()
    {
        // Once reaped, the pid may belong to another process, so it must not be signalled again.
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            reap();
        }
    }
    const std::string &output() const { return m_out; }
    double peakRssMiB() const { return m_rssMiB; }

    Clock::time_point started;
    Clock::time_point ended;

private:
    bool readSome(int timeoutMs)
    {
        if (m_fd < 0)
            return false;
        pollfd p { m_fd, POLLIN, 0 };
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        m_lastRead = Clock::now();
        m_out.append(buf, size_t(n));
        return true;
    }
    int reap()
    {
        int status = 0;
        rusage usage {};
        if (m_pid <= 0 || wait4(m_pid, &status, 0, &usage) != m_pid)
            return -1;
        m_reaped = true;
        // Linux reports ru_maxrss in KiB: 51200 becomes 50 MiB.
        m_rssMiB = double(usage.ru_maxrss) / 1024.0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_reaped = false;
    std::string m_out;
    size_t m_consumed = 0;
    Clock::time_point m_lastRead;
    double m_rssMiB = 0;
};

} // namespace benchchild
