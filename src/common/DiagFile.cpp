#include "DiagFile.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace diag {

namespace {
constexpr auto appDirName = QLatin1String("corvellian-updater");
// A write that keeps coming back short is a broken file, not a slow one.
constexpr int maxWriteAttempts = 8;
} // namespace

QString stateDirectory(const QProcessEnvironment &env)
{
    const QString xdg = env.value(QStringLiteral("XDG_STATE_HOME"));
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir(xdg).filePath(appDirName);
    const QString home = env.value(QStringLiteral("HOME"), QDir::homePath());
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        return {};
    return QDir(home).filePath(QStringLiteral(".local/state/") + appDirName);
}

RotatingFile::RotatingFile(FileOptions options)
    : m_options(std::move(options))
{
    m_options.files = qMax(1, m_options.files);
}

RotatingFile::~RotatingFile()
{
    close();
}

QString RotatingFile::path(int index) const
{
    const QString name
        = index == 0 ? QString(baseName) : baseName + QLatin1Char('.') + QString::number(index);
    return m_options.directory.isEmpty() ? QString() : QDir(m_options.directory).filePath(name);
}

bool RotatingFile::fail(const QString &what, int error)
{
    m_error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
    close();
    return false;
}

bool RotatingFile::open()
{
    if (m_options.directory.isEmpty()) {
        m_error = QStringLiteral("no state directory (neither XDG_STATE_HOME nor HOME is set)");
        return false;
    }
    if (!QDir().mkpath(m_options.directory)) {
        m_error = QStringLiteral("cannot create the directory");
        return false;
    }
    // Diagnostics name devices, serial numbers and paths: for the user's eyes only.
    const QByteArray dir = QFile::encodeName(m_options.directory);
    if (::chmod(dir.constData(), S_IRWXU) != 0)
        return fail(QStringLiteral("cannot make the directory private"), errno);
    return openCurrent(false);
}

bool RotatingFile::openCurrent(bool truncate)
{
    const QByteArray name = QFile::encodeName(path());
    // O_NONBLOCK: a FIFO put in the file's place must not hang the program.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : 0);
    m_fd = ::open(name.constData(), flags, S_IRUSR | S_IWUSR);
    if (m_fd < 0)
        return fail(QStringLiteral("cannot open"), errno);
    struct stat st { };
    if (::fstat(m_fd, &st) != 0)
        return fail(QStringLiteral("cannot read the file's size"), errno);
    if (S_ISDIR(st.st_mode))
        return fail(QStringLiteral("not a file"), EISDIR);
    // A file left by an older run with looser rights.
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != (S_IRUSR | S_IWUSR))
        (void)::fchmod(m_fd, S_IRUSR | S_IWUSR);
    m_size = S_ISREG(st.st_mode) ? qint64(st.st_size) : 0;
    return true;
}

bool RotatingFile::rotate()
{
    ::close(m_fd);
    m_fd = -1;
    // Oldest first: .1 -> .2, then the current file -> .1.
    for (int i = m_options.files - 1; i >= 1; --i) {
        const QByteArray from = QFile::encodeName(path(i - 1));
        const QByteArray to = QFile::encodeName(path(i));
        if (::rename(from.constData(), to.constData()) != 0 && errno != ENOENT)
            return fail(QStringLiteral("cannot rotate"), errno);
    }
    // With a single file nothing was renamed: it starts afresh.
    return openCurrent(true);
}

bool RotatingFile::append(const QByteArray &bytes)
{
    if (m_fd < 0) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("not open");
        return false;
    }
    if (m_size > 0 && m_size + bytes.size() > m_options.maxBytes && !rotate())
        return false;
    qsizetype done = 0;
    for (int attempt = 0; done < bytes.size(); ++attempt) {
        if (attempt == maxWriteAttempts)
            return fail(QStringLiteral("cannot write"), EIO);
        const ssize_t n = ::write(m_fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(QStringLiteral("cannot write"), errno);
        }
        done += n;
    }
    m_size += bytes.size();
    return true;
}

void RotatingFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace diag
