#include "QProcessRunner.h"

#include "Diag.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// How long a program (or what it left behind) may take over SIGTERM before SIGKILL.
constexpr auto kTermGrace = 2s;
// After SIGKILL only a process stuck in the kernel (a hung USB driver) keeps us waiting.
constexpr auto kKillBound = 5s;

// A descriptor of ours, closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(Fd &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd &operator=(Fd &&other) noexcept
    {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Readable once the process has exited, whoever its parent is.
Fd pidfdOf(pid_t pid)
{
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

int millisLeft(const QDeadlineTimer &deadline)
{
    return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), -1, INT_MAX));
}

void signalGroup(pid_t group, int sig)
{
    if (group > 0)
        ::kill(-group, sig);
}

// The members of the group that are not yet dead. A zombie counts as gone: its parent (init or a
// subreaper) reaps it, and it holds nothing.
std::vector<pid_t> liveMembers(pid_t group)
{
    std::vector<pid_t> members;
    if (group <= 0 || ::kill(-group, 0) != 0)
        return members;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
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
            members.push_back(pid);
    }
    return members;
}

// Waits, on their pidfds, until every one of `pids` has ended; false at the deadline.
bool waitForEnd(const std::vector<pid_t> &pids, const QDeadlineTimer &deadline)
{
    std::vector<Fd> watched;
    for (const pid_t pid : pids) {
        Fd fd = pidfdOf(pid);
        if (fd.valid()) // otherwise it is gone already
            watched.push_back(std::move(fd));
    }
    while (!watched.empty()) {
        std::vector<pollfd> fds;
        for (const Fd &fd : watched)
            fds.push_back({ fd.get(), POLLIN, 0 });
        const int ready = ::poll(fds.data(), fds.size(), millisLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        for (size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents)
                watched.erase(watched.begin() + std::ptrdiff_t(i));
        }
    }
    return true;
}

// The program itself has ended; stop anything it started that is still in its group.
void stopLeftovers(pid_t group)
{
    std::vector<pid_t> members = liveMembers(group);
    if (members.empty())
        return;
    diag::line(QStringLiteral("Stopping processes left behind by process group %1").arg(group));
    signalGroup(group, SIGTERM);
    // What they start while they end is looked for again, until the group is empty or the grace over.
    const QDeadlineTimer grace(kTermGrace);
    while (!members.empty() && waitForEnd(members, grace))
        members = liveMembers(group);
    if (members.empty())
        return;
    signalGroup(group, SIGKILL);
    // Wait for the kill to land, so that nothing of the tool still holds a port when we go on.
    const QDeadlineTimer killed(kKillBound);
    while (!members.empty() && waitForEnd(members, killed))
        members = liveMembers(group);
}

// A process of its own that outlives us: when our end of its socket closes without a word (we
// were killed outright), it kills the program's whole group, grandchildren included, which the
// program's PR_SET_PDEATHSIG alone would leave running. Forked, never exec'd: between fork and
// _exit it makes only async-signal-safe calls.
class GroupGuard {
public:
    explicit GroupGuard(pid_t group);
    ~GroupGuard();
    GroupGuard(const GroupGuard &) = delete;
    GroupGuard &operator=(const GroupGuard &) = delete;

private:
    [[noreturn]] static void guard(int socket, pid_t group);

    pid_t m_pid = -1;
    Fd m_socket;
};

GroupGuard::GroupGuard(pid_t group)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        diag::line(QStringLiteral("No guard for process group %1: %2").arg(group).arg(errno));
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        guard(ends[1], group);
    ::close(ends[1]);
    m_socket.reset(ends[0]);
    if (pid < 0) {
        diag::line(QStringLiteral("No guard for process group %1: %2").arg(group).arg(errno));
        return;
    }
    m_pid = pid;
}

void GroupGuard::guard(int socket, pid_t group)
{
    // Out of our session and group: what a terminal or a session manager sends us is not for it.
    ::setsid();
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    for (const int sig : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE })
        ::sigaction(sig, &ignore, nullptr);
    // Holds nothing of ours (a port, a pipe) but its socket, as descriptor 0.
    ::dup2(socket, 0);
    if (::syscall(SYS_close_range, 1U, ~0U, 0U) != 0) {
        rlimit limit {};
        const long last
            = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? long(std::min<rlim_t>(limit.rlim_cur, 65536)) : 1024;
        for (long fd = 1; fd < last; ++fd)
            ::close(int(fd));
    }
    char word = 0;
    ssize_t n;
    while ((n = ::read(0, &word, 1)) < 0 && errno == EINTR) { }
    if (n <= 0)
        ::kill(-group, SIGKILL);
    ::_exit(0);
}

// The run ended here: the guard goes without touching the group.
GroupGuard::~GroupGuard()
{
    if (m_pid < 0)
        return;
    const char done = 'd';
    while (::send(m_socket.get(), &done, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) { }
    m_socket.reset();
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
}

// One run of a program, step by step: start it, wait for it while its output is read, end its
// group when it must stop, and the result.
class ToolRun {
public:
    ToolRun(OutputMode mode, const ProcessRunner::OutputLine &onLine, int stopEvent)
        : m_mode(mode)
        , m_lines(onLine)
        , m_stopEvent(stopEvent)
    {
    }

    bool start(const QString &program, const QStringList &arguments, QString *error);
    // Reads while it waits, so a chatty program never blocks on a full pipe. True once the program
    // has ended; false at the deadline, or at a stop when `stoppable`.
    bool waitUntil(const QDeadlineTimer &deadline, bool stoppable, bool stopRequested);
    // Out of time or stopped: SIGTERM to its group, then SIGKILL.
    void endGroup(const QString &program);
    ProcessResult finish(ProcessResult result);

private:
    void prepare();
    // Reads what the output pipe holds now; false at its end.
    bool drain();
    bool reaped();

    const OutputMode m_mode;
    processes::LineSplitter m_lines;
    processes::OutputKeeper m_kept;
    const int m_stopEvent;
    QProcess m_process;
    Fd m_output; // our end of its standard output and error, when captured
    int m_writeEnd = -1; // its end, until it has started
    Fd m_exit;
    pid_t m_group = 0;
    std::optional<GroupGuard> m_guard;
};

void ToolRun::prepare()
{
    // A tool that asks a question must see end of file, not wait for an answer that never comes.
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    int writeEnd = -1;
    if (m_mode == OutputMode::Captured) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            m_output.reset(ends[0]);
            writeEnd = ends[1];
            // Blocking on its side, as a pipe from QProcess would be.
            ::fcntl(writeEnd, F_SETFL, ::fcntl(writeEnd, F_GETFL) & ~O_NONBLOCK);
        }
    }
    const pid_t app = ::getpid();
    m_process.setChildProcessModifier([app, writeEnd] {
        // Between fork and exec: async-signal-safe calls only. An ignored SIGPIPE would survive
        // exec, and a tool's pipelines rely on it to stop.
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        if (writeEnd >= 0) {
            ::dup2(writeEnd, STDOUT_FILENO);
            ::dup2(writeEnd, STDERR_FILENO);
        }
        // Killed when the app dies, should it be killed outright; not started at all when it
        // already has.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != app)
            ::_exit(127);
    });
    m_writeEnd = writeEnd;
}

bool ToolRun::start(const QString &program, const QStringList &arguments, QString *error)
{
    prepare();
    m_process.setProgram(program);
    m_process.setArguments(arguments);
    m_process.start(QIODevice::ReadOnly);
    const bool started = m_process.waitForStarted(-1);
    if (m_writeEnd >= 0)
        ::close(std::exchange(m_writeEnd, -1));
    if (!started) {
        *error = m_process.errorString();
        return false;
    }
    m_group = static_cast<pid_t>(m_process.processId());
    m_guard.emplace(m_group);
    m_exit = pidfdOf(m_group);
    if (!m_exit.valid())
        diag::line(QStringLiteral("Cannot watch process %1 for its end: error %2").arg(m_group).arg(errno));
    return true;
}

bool ToolRun::drain()
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(m_output.get(), buffer, sizeof buffer);
        if (n > 0) {
            const QByteArrayView chunk(buffer, n);
            m_kept.feed(chunk);
            m_lines.feed(chunk);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool ToolRun::reaped()
{
    // Dead already: QProcess only collects its status.
    return m_process.state() == QProcess::NotRunning
        || m_process.waitForFinished(int(kKillBound.count() * 1000));
}

bool ToolRun::waitUntil(const QDeadlineTimer &deadline, bool stoppable, bool stopRequested)
{
    // Without a pidfd (a kernel before 5.3) only QProcess can tell the end, and nothing else.
    if (!m_exit.valid())
        return m_process.waitForFinished(millisLeft(deadline));
    for (;;) {
        if (stoppable && stopRequested)
            return false;
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = { m_exit.get(), POLLIN, 0 };
        if (m_output.valid())
            fds[count++] = { m_output.get(), POLLIN, 0 };
        if (stoppable)
            fds[count++] = { m_stopEvent, POLLIN, 0 };
        const int ready = ::poll(fds, count, millisLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (m_output.valid() && fds[1].revents && !drain())
            m_output.reset(); // end of its output; the exit comes on its own
        if (fds[0].revents)
            return reaped();
        if (stoppable && fds[count - 1].revents)
            return false;
    }
}

void ToolRun::endGroup(const QString &program)
{
    signalGroup(m_group, SIGTERM);
    if (waitUntil(QDeadlineTimer(kTermGrace), false, false))
        return;
    signalGroup(m_group, SIGKILL);
    if (!waitUntil(QDeadlineTimer(kKillBound), false, false))
        diag::line(QStringLiteral("%1 did not end after SIGKILL").arg(program));
}

ProcessResult ToolRun::finish(ProcessResult result)
{
    stopLeftovers(m_group);
    if (m_output.valid())
        drain();
    m_lines.finish();
    result.output = m_kept.take();
    result.crashed = !result.timedOut && !result.stopped && m_process.exitStatus() == QProcess::CrashExit;
    result.exitCode = m_process.exitCode();
    return result;
}

} // namespace

namespace processes {

void ignoreSigpipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace processes

QProcessRunner::QProcessRunner()
    : m_stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

QProcessRunner::~QProcessRunner()
{
    if (m_stopEvent >= 0)
        ::close(m_stopEvent);
}

void QProcessRunner::stopSet()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_stopEvent, &one, sizeof one);
}

void QProcessRunner::stopCleared()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_stopEvent, &count, sizeof count);
}

ProcessResult QProcessRunner::run(const QString &program, const QStringList &arguments, OutputMode mode,
    std::chrono::milliseconds timeout, const OutputLine &onLine)
{
    ProcessResult result;
    ToolRun tool(mode, onLine, m_stopEvent);
    if (!tool.start(program, arguments, &result.startError))
        return result;
    result.started = true;
    if (!tool.waitUntil(QDeadlineTimer(timeout), true, stopRequested())) {
        result.stopped = stopRequested();
        result.timedOut = !result.stopped;
        tool.endGroup(program);
    }
    return tool.finish(std::move(result));
}
