/*
 * Keeps an append-only log within a size bound by renaming full files to numbered ones. open()
 * gets a descriptor for the private directory, and opening and renaming then work relative to it.
 * append() compares a running size with the bound, rotates if needed and writes. An error closes
 * both descriptors and leaves the reason in m_error, so later appends are refused until open() is
 * called again.
 */
#include "DiagFile.h"

#include "OwnFiles.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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
    // The home directory Qt reports stands in only when HOME is unset; a HOME that is set but
    // empty or relative yields an empty result.
    const QString home = env.value(QStringLiteral("HOME"), QDir::homePath());
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        return {};
    return QDir(home).filePath(QStringLiteral(".local/state/") + appDirName);
}

RotatingFile::RotatingFile(FileOptions options)
    : m_options(std::move(options))
{
    // At least one file, the current one, whatever the caller asked for.
    m_options.files = qMax(1, m_options.files);
}

RotatingFile::~RotatingFile()
{
    close();
}

// Index 0 is diagnostics.log itself and index 2 is diagnostics.log.2.
QString RotatingFile::path(int index) const
{
    const QString name
        = index == 0 ? QString(baseName) : baseName + QLatin1Char('.') + QString::number(index);
    return m_options.directory.isEmpty() ? QString() : QDir(m_options.directory).filePath(name);
}

// Takes the error number as an argument, so that the caller's errno is saved before the calls here
// can change it. Returns false so that callers can fail and return in one statement.
bool RotatingFile::fail(const QString &what, int error)
{
    m_error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
    close();
    return false;
}

bool RotatingFile::open()
{
    close();
    m_note.clear();
    if (m_options.directory.isEmpty()) {
        m_error = QStringLiteral("no state directory (neither XDG_STATE_HOME nor HOME is set)");
        return false;
    }
    // Diagnostics name devices, serial numbers and paths: for the user's eyes only (0700, 0600).
    ownfiles::DirResult dir = ownfiles::ownDirectory(m_options.directory);
    addNote(dir.note);
    if (!dir.fd.isValid()) {
        m_error = dir.note;
        return false;
    }
    m_dir = std::move(dir.fd);
    return openCurrent(false);
}

void RotatingFile::addNote(const QString &note)
{
    if (!note.isEmpty())
        m_note = m_note.isEmpty() ? note : m_note + QStringLiteral("; ") + note;
}

bool RotatingFile::openCurrent(bool truncate)
{
    ownfiles::FileResult file = ownfiles::openOwnFile(
        m_dir.get(), baseName, O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0));
    addNote(file.note);
    if (!file.fd.isValid()) {
        m_error = file.note;
        close();
        return false;
    }
    struct stat st { };
    if (::fstat(file.fd.get(), &st) != 0)
        return fail(QStringLiteral("cannot read the file's size"), errno);
    // Ownership passes from the guard to the plain m_fd, which close() and rotate() must close by
    // hand.
    m_fd = file.fd.release();
    // Starts from the size on disk, so what an earlier run left in the file counts towards the
    // bound.
    m_size = qint64(st.st_size);
    return true;
}

bool RotatingFile::rotate()
{
    ::close(m_fd);
    // Only the file is closed here, not through close(), which would also drop the directory
    // descriptor that the renames and the reopening need.
    m_fd = -1;
    // Oldest first: .1 -> .2, then the current file -> .1. Names inside our directory only:
    // renameat never follows a link, it moves the link itself.
    for (int i = m_options.files - 1; i >= 1; --i) {
        const QByteArray from = QFile::encodeName(QFileInfo(path(i - 1)).fileName());
        const QByteArray to = QFile::encodeName(QFileInfo(path(i)).fileName());
        // A missing file is normal until enough rotations have happened. With three files, the
        // first rotation finds no .1 to move to .2 and goes on to move the current file to .1.
        if (::renameat(m_dir.get(), from.constData(), m_dir.get(), to.constData()) != 0 && errno != ENOENT)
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
    // With a bound of 1048576 and 1048500 bytes written, 76 more still fit and 77 rotate first. An
    // empty file skips the test, so a piece larger than the bound is written whole instead of
    // rotating for nothing.
    if (m_size > 0 && m_size + bytes.size() > m_options.maxBytes && !rotate())
        return false;
    qsizetype done = 0;
    // Each pass continues where the last write stopped. Interrupted calls use up attempts too, so
    // the loop ends after at most eight writes.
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
    // Marking the descriptor as closed makes repeated calls harmless, as when the destructor runs
    // after a failure.
    m_fd = -1;
    m_dir.reset();
}

QString RotatingFile::takeNote()
{
    return std::exchange(m_note, {});
}

} // namespace diag
