/*
 * Gets AWS credentials from an external command. credentialProcessCommand() finds the command line
 * for a profile in the AWS files, runCredentialProcess() runs it through the shell under a
 * deadline, and parseCredentialProcessOutput() checks the JSON it printed. CommandRun holds the
 * running process: start() comes first, then collect(), and then stop() if time ran out or
 * verdict() if the command exited. Failures come back as a result with a problem code and a phrase
 * that reads on from the command as its subject.
 */
#include "CredentialProcess.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Credentials JSON is a few KiB at most; more is not credentials.
constexpr qsizetype kMaxOutput = 64 * 1024;
// Error output only feeds a short message, so what goes beyond this is dropped without failing the
// run.
constexpr qsizetype kMaxErrorOutput = 4 * 1024;

// Only the user's own home is expanded: "~/.aws/config" keeps its slash and becomes home plus
// "/.aws/config", while "~name/x" is returned as it is.
QString expandHome(const QString &path)
{
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

// `key` at the top level of section `section` of an AWS INI file; nullopt when it is not there.
std::optional<QString> iniValue(const QString &path, const QString &section, const QString &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    // The search runs to the end of the file, so the last of several equal keys wins, also when
    // the section appears twice.
    std::optional<QString> found;
    bool inSection = false;
    while (!file.atEnd()) {
        const QString raw = QString::fromUtf8(file.readLine(64 * 1024));
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[')) {
            const qsizetype end = line.indexOf(u']');
            // Spaces inside the brackets are evened out: "[ profile   dev ]" matches the section
            // "profile dev". A header without a closing bracket ends the current section and opens
            // none.
            inSection = end > 0 && line.mid(1, end - 1).simplified() == section;
            continue;
        }
        // Indented lines continue a nested property (e.g. "s3 =").
        if (!inSection || raw.front().isSpace())
            continue;
        // Split at the first "=", so a value may hold more of them: "credential_process = tool
        // --a=b" gives "tool --a=b".
        const qsizetype eq = line.indexOf(u'=');
        if (eq > 0 && line.left(eq).trimmed() == key)
            found = line.mid(eq + 1).trimmed();
    }
    return found;
}

// Makes error output fit into a one-line message: leading blank lines are skipped, control
// characters become spaces, and text over 200 characters is cut and marked with dots.
QString firstLine(const QByteArray &bytes)
{
    QString line = QString::fromUtf8(bytes).trimmed().section(u'\n', 0, 0).trimmed();
    for (QChar &c : line) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u' ';
    }
    return line.size() > 200 ? line.left(200) + QStringLiteral("...") : line;
}

CredentialProcessResult failed(StoreErrorDetail problem, QString description)
{
    return { std::nullopt, problem, std::move(description) };
}

// Owns both ends of a pipe; -1 marks an end that is not open. closeEnd() sets it, so the
// destructor does not close the same number again after it was given to another file.
struct Pipe {
    int fds[2] = { -1, -1 };
    ~Pipe()
    {
        for (int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    void closeEnd(int i)
    {
        if (fds[i] >= 0)
            ::close(fds[i]);
        fds[i] = -1;
    }
};

} // namespace

// The credentials file goes before the config file, where a profile's section is named "profile
// NAME" and the default one may also be plain "default". The first entry found ends the search,
// even one with an empty value. Empty when there is none.
QString credentialProcessCommand(const QString &profile)
{
    const QString configFile
        = expandHome(qEnvironmentVariable("AWS_CONFIG_FILE", QStringLiteral("~/.aws/config")));
    const QString credentialsFile = expandHome(
        qEnvironmentVariable("AWS_SHARED_CREDENTIALS_FILE", QStringLiteral("~/.aws/credentials")));
    const QString key = QStringLiteral("credential_process");
    if (auto v = iniValue(credentialsFile, profile, key))
        return *v;
    if (auto v = iniValue(configFile, QStringLiteral("profile ") + profile, key))
        return *v;
    if (profile == QLatin1String("default")) {
        if (auto v = iniValue(configFile, profile, key))
            return *v;
    }
    return {};
}

CredentialProcessResult parseCredentialProcessOutput(const QByteArray &output, const QDateTime &now)
{
    using D = StoreErrorDetail;
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(output.trimmed(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return failed(D::CredentialsProcessOutput, QStringLiteral("printed no JSON object"));
    const QJsonObject o = doc.object();
    // The AWS tools take only this version of the format.
    if (o.value(QLatin1String("Version")).toInt(0) != 1)
        return failed(D::CredentialsProcessOutput, QStringLiteral("printed JSON without \"Version\": 1"));
    // A missing or non-string member reads as an empty string, so this one test covers absent,
    // empty and wrongly typed keys.
    const QString key = o.value(QLatin1String("AccessKeyId")).toString();
    const QString secret = o.value(QLatin1String("SecretAccessKey")).toString();
    if (key.isEmpty() || secret.isEmpty())
        return failed(
            D::CredentialsProcessOutput, QStringLiteral("printed no AccessKeyId and SecretAccessKey"));
    ProcessCredentials c { key.toUtf8(), secret.toUtf8(),
        o.value(QLatin1String("SessionToken")).toString().toUtf8(), std::nullopt };
    // Absent or null means credentials without an expiry. A value of another type reads as an
    // empty string and fails as an invalid time.
    const QJsonValue expiration = o.value(QLatin1String("Expiration"));
    if (!expiration.isUndefined() && !expiration.isNull()) {
        QDateTime at = QDateTime::fromString(expiration.toString(), Qt::ISODateWithMs);
        if (!at.isValid())
            return failed(D::CredentialsProcessOutput,
                QStringLiteral("printed an Expiration that is not an ISO 8601 time"));
        // A time equal to `now` already counts as expired.
        if (at <= now) {
            return failed(D::CredentialsExpired,
                QStringLiteral("gave credentials that expired at %1").arg(at.toUTC().toString(Qt::ISODate)));
        }
        c.expiration = at.toUTC();
    }
    return { std::move(c), D::None, {} };
}

namespace {

// One run of the command, step by step: start it in a group of its own, collect what it prints
// until it has exited, then the verdict. The wait wakes only for its output, its exit (a pidfd)
// and the deadline.
class CommandRun {
public:
    // Owns a process and descriptors, so it cannot be copied: two copies would kill and close the
    // same ones.
    CommandRun() = default;
    CommandRun(const CommandRun &) = delete;
    CommandRun &operator=(const CommandRun &) = delete;
    ~CommandRun();

    // A failure when it did not start.
    std::optional<CredentialProcessResult> start(const QString &command);
    // True once it has exited and what it printed before is read; false at the deadline.
    bool collect(Clock::time_point deadline);
    // Out of time: it and everything it started are killed.
    CredentialProcessResult stop();
    // Call only after collect() returned true: before that m_status is still 0, which would read
    // as a successful exit.
    CredentialProcessResult verdict() const;

private:
    bool spawn(const QString &command, int *error);
    void reap(int options);
    // Reads what is there; false at end of file.
    bool read(int fd);

    Pipe m_out, m_err;
    // Also the number of the command's process group.
    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_status = 0;
    // Set once the process is reaped; from then on m_pid may belong to another process and must
    // not be signalled.
    bool m_exited = false;
    QByteArray m_output, m_errorOutput;
    bool m_outputTooLong = false;
};

// Covers the ways out that leave the command running, such as a failed pidfd_open in start(). The
// whole group is killed and the command reaped, so no zombie stays behind.
CommandRun::~CommandRun()
{
    if (m_pid > 0 && !m_exited) {
        ::kill(-m_pid, SIGKILL);
        reap(0);
    }
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

std::optional<CredentialProcessResult> CommandRun::start(const QString &command)
{
    const auto cannot = [](int error) {
        return failed(StoreErrorDetail::CredentialsProcessFailed,
            QStringLiteral("cannot be started: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
    };
    // Close-on-exec keeps these descriptors out of other programs the process starts; the command
    // gets its ends through dup2, which clears the flag on the copies.
    if (::pipe2(m_out.fds, O_CLOEXEC) != 0 || ::pipe2(m_err.fds, O_CLOEXEC) != 0)
        return cannot(errno);
    int error = 0;
    if (!spawn(command, &error))
        return cannot(error);
    // The command now has its own copies of the write ends. If ours stayed open, the read ends
    // would never reach end of file.
    m_out.closeEnd(1);
    m_err.closeEnd(1);
    // Linux 5.3 and later: readable once the process has exited.
    m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    if (m_pidfd < 0)
        return cannot(errno);
    return std::nullopt;
}

bool CommandRun::spawn(const QString &command, int *error)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // A command that asks for input gets end of file instead of waiting on our terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, m_out.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, m_err.fds[1], STDERR_FILENO);
    // A group of its own, so that what it starts in turn is stopped with it; the signals a GUI
    // process may ignore or block are the command's as usual.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    // Zero makes the command's own pid the group number, which is why kill(-m_pid) reaches the
    // group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the attributes set above have no effect.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv points into these bytes, so they must live until posix_spawn() returns.
    const QByteArray commandBytes = command.toLocal8Bit();
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char *argv[] = { shell, dashC, const_cast<char *>(commandBytes.constData()), nullptr };
    *error = ::posix_spawn(&m_pid, shell, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return *error == 0;
}

// With WNOHANG a process still running gives 0 and leaves m_exited false; with 0 the call blocks
// until the process ends. A wait broken by a signal is repeated.
void CommandRun::reap(int options)
{
    pid_t w;
    while ((w = ::waitpid(m_pid, &m_status, options)) < 0 && errno == EINTR) { }
    m_exited = m_exited || w == m_pid;
}

// Takes one chunk from a pipe that poll() reported, since the pipes are blocking. Errors other
// than a passing one count as end of file.
bool CommandRun::read(int fd)
{
    const bool isOut = fd == m_out.fds[0];
    QByteArray &into = isOut ? m_output : m_errorOutput;
    const qsizetype max = isOut ? kMaxOutput : kMaxErrorOutput;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    // Output over the limit is still read but dropped, so the command does not block on a full
    // pipe. With 65000 of 65536 bytes held, room is 536: a chunk of 4096 adds 536 and marks the
    // output as too long.
    const qsizetype room = std::max<qsizetype>(0, max - into.size());
    into.append(buf, std::min<qsizetype>(room, n));
    if (isOut && n > room)
        m_outputTooLong = true;
    return true;
}

// Each round polls the pipes still open and, until the exit is seen, the pidfd. Both pipes may
// close early; the loop then waits for the exit alone.
bool CommandRun::collect(Clock::time_point deadline)
{
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        for (int fd : { m_out.fds[0], m_err.fds[0] }) {
            if (fd >= 0)
                fds[count++] = { fd, POLLIN, 0 };
        }
        if (m_exited && count == 0)
            return true;
        // A pidfd stays readable after the exit, so polling it any longer would make each poll()
        // return at once.
        if (!m_exited)
            fds[count++] = { m_pidfd, POLLIN, 0 };
        const auto now = Clock::now();
        if (now >= deadline)
            return m_exited;
        // Once it has exited only what is already in the pipes is taken: something it left
        // running in the background may hold them open.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The cast cuts off part of a millisecond; adding 1 keeps the last wait from becoming a
        // row of polls with no timeout. With 0.4 ms left, it waits 1 ms instead of 0.
        const int wait = m_exited ? 0 : static_cast<int>(std::min<qint64>(left + 1, INT_MAX));
        const int ready = ::poll(fds, count, wait);
        if (ready < 0 && errno != EINTR)
            return m_exited;
        // Exited and nothing waiting in the pipes: the output is complete, even if a background
        // process keeps them open.
        if (ready == 0 && m_exited)
            return true;
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            // A closed pipe may report only POLLHUP; it has to be read too, so that end of file is
            // seen and the end closed.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (fds[i].fd == m_pidfd)
                reap(WNOHANG);
            else if (!read(fds[i].fd))
                (fds[i].fd == m_out.fds[0] ? m_out : m_err).closeEnd(0);
        }
    }
}

CredentialProcessResult CommandRun::stop()
{
    ::kill(-m_pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait is for the kernel to end the process, not
    // for the command to agree.
    reap(0);
    return failed(StoreErrorDetail::CredentialsProcessTimedOut,
        QStringLiteral("did not finish in time and was stopped"));
}

// The order matters: an exit status exists only when no signal ended the command, and a command
// that failed is reported by its status and error line before its output is judged.
CredentialProcessResult CommandRun::verdict() const
{
    using D = StoreErrorDetail;
    const QString why = firstLine(m_errorOutput);
    const QString saying = why.isEmpty() ? QString() : QStringLiteral(": ") + why;
    if (WIFSIGNALED(m_status))
        return failed(D::CredentialsProcessFailed,
            QStringLiteral("was ended by signal %1").arg(WTERMSIG(m_status)) + saying);
    if (WEXITSTATUS(m_status) != 0)
        return failed(D::CredentialsProcessFailed,
            QStringLiteral("exited with status %1").arg(WEXITSTATUS(m_status)) + saying);
    if (m_outputTooLong)
        return failed(
            D::CredentialsProcessOutput, QStringLiteral("printed more than %1 bytes").arg(kMaxOutput));
    return parseCredentialProcessOutput(m_output, QDateTime::currentDateTimeUtc());
}

} // namespace

// Blocks the caller until the command exits or the deadline passes. The deadline is on the steady
// clock, so a change of the system time does not move it.
CredentialProcessResult runCredentialProcess(const QString &command, Clock::time_point deadline)
{
    CommandRun run;
    if (auto failure = run.start(command))
        return *failure;
    if (!run.collect(deadline))
        return run.stop();
    return run.verdict();
}
