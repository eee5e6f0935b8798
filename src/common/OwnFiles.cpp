/*
 * Opens, reads, replaces and locks files through descriptors, and checks what was opened rather
 * than a path, so a name swapped afterwards does not change which object was examined.
 * ownDirectory() yields the directory descriptor the other operations work on, and openOwnFile()
 * opens a name inside it; both put what they got through whyNotOurs() and hand rejects to
 * moveAside(). Reading and locking go through both, while atomic writing builds a new file beside
 * the old one and renames it. Refusals and failures gather in a note, joined by "; ".
 */
#include "OwnFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ownfiles {

namespace {

// Something keeps putting things back where we make ours: give up rather than loop.
constexpr int maxAttempts = 3;

// The last answer covers whatever is left and would be given for a regular file too, so ask only
// about a mode that has already been refused.
QString kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

// A name must be a single path component: a slash would let openat leave the directory descriptor,
// ".." would name its parent, and a NUL would end the C string early, so that "a", NUL, "b" opened
// "a".
bool plainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(u'/') && !name.contains(QChar(u'\0'));
}

// What is at dirFd/name, and why we may not use it; empty when it is absent or fine.
QString whyNotOursAt(int dirFd, const QByteArray &name, bool directory)
{
    struct stat st { };
    // A failed fstatat gives the same empty answer as a usable entry. Callers ask after a failed
    // open, so empty tells them to report that open's own errno.
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {};
    return whyNotOurs(st, directory);
}

QString refusedNote(const QString &path, const QString &why, const QString &aside)
{
    return QStringLiteral("%1 was %2; %3").arg(QDir::toNativeSeparators(path), why, aside);
}

// write() may take only part: if 4 of 10 bytes go out, the loop continues at offset 4 with 6 left.
// A return of 0 sets no errno, so EIO is put there, because the caller turns errno into text.
bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, std::size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

// The old descriptor is closed even if `fd` is the same number, so pass only a newly opened one or
// -1.
void Fd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

QString errorText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// The first check that fails gives the text. Mode 0664 is refused for its group write bit and
// shown as "0664", while 0644 passes. The link count is tested for files only, since directories
// commonly have more than one link through "." and their subdirectories.
QString whyNotOurs(const struct stat &st, bool directory)
{
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return directory && !S_ISLNK(st.st_mode) ? QStringLiteral("not a directory") : kindOf(st.st_mode);
    if (st.st_uid != ::geteuid())
        return QStringLiteral("owned by uid %1").arg(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("writable by other users (mode %1)")
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    // Another name for the same file could be anywhere, even where we must not write.
    if (!directory && st.st_nlink > 1)
        return QStringLiteral("linked from elsewhere (%1 hard links)").arg(st.st_nlink);
    return {};
}

// Callers recognise failure by an answer starting with "cannot", so keep that prefix on the last
// answer and off the other two.
QString moveAside(int dirFd, const QString &name)
{
    const QByteArray from = QFile::encodeName(name);
    const QByteArray to = QFile::encodeName(name + refusedSuffix);
    if (::renameat(dirFd, from.constData(), dirFd, to.constData()) == 0)
        return QStringLiteral("moved aside to ") + name + refusedSuffix;
    // Kept because unlinkat can overwrite errno, and the failed rename is the cause to report.
    const int renameError = errno;
    // An earlier refused directory can block the name; anything but a directory can still go.
    if (::unlinkat(dirFd, from.constData(), 0) == 0)
        return QStringLiteral("removed");
    return QStringLiteral("cannot be moved aside: ") + errorText(renameError);
}

// Each round makes the directory if allowed, opens it without following a link and checks the open
// descriptor. After a reject is moved aside, IfMissing goes round again to make a fresh one, while
// No stops and reports it missing with a note. That note is how readOwnFile() tells a refused
// directory from an absent one.
DirResult ownDirectory(const QString &path, Create create)
{
    DirResult result;
    // Adds the reason after any notes already gathered. `result` is moved out here, so every use
    // has to return at once.
    auto fail = [&](const QString &why) {
        result.fd.reset();
        result.note = result.note.isEmpty() ? why : result.note + QStringLiteral("; ") + why;
        return std::move(result);
    };
    if (path.isEmpty())
        return fail(QStringLiteral("no directory given"));
    // Cleaning drops a trailing slash and resolves "..", so "/a/b/../c/" gives parent "/a" and
    // name "c". The root has no name of its own and is turned down below.
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QFileInfo info(clean);
    const QString parent = info.path();
    const QString name = info.fileName();
    if (!plainName(name) || parent == clean)
        return fail(QStringLiteral("%1 cannot be a directory of ours").arg(clean));
    if (create == Create::IfMissing && !QDir().mkpath(parent))
        return fail(QStringLiteral("cannot create %1").arg(QDir::toNativeSeparators(parent)));
    // The parents are the user's (a linked ~/.cache is theirs to make); only ours is never followed.
    const Fd parentFd(::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.isValid()) {
        const int err = errno;
        if (err == ENOENT && create == Create::No) {
            result.missing = true;
            return result;
        }
        return fail(
            QStringLiteral("cannot open %1: %2").arg(QDir::toNativeSeparators(parent), errorText(err)));
    }
    const QByteArray nameBytes = QFile::encodeName(name);
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        // EEXIST is the usual case once the directory has been made; whatever is there is judged
        // by the open and the check that follow.
        if (create == Create::IfMissing && ::mkdirat(parentFd.get(), nameBytes.constData(), S_IRWXU) != 0
            && errno != EEXIST)
            return fail(QStringLiteral("cannot create %1: %2")
                            .arg(QDir::toNativeSeparators(clean), errorText(errno)));
        Fd fd(::openat(parentFd.get(), nameBytes.constData(),
            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        QString why;
        if (!fd.isValid()) {
            // Saved before whyNotOursAt(), whose system call can overwrite errno.
            const int err = errno;
            if (err == ENOENT && create == Create::No) {
                result.missing = true;
                return result;
            }
            why = whyNotOursAt(parentFd.get(), nameBytes, true);
            // Nothing is wrong with the entry itself, so the open failed for another reason, such
            // as too many open descriptors, and moving the entry aside would not help.
            if (why.isEmpty())
                return fail(QStringLiteral("cannot open %1: %2")
                                .arg(QDir::toNativeSeparators(clean), errorText(err)));
        } else {
            struct stat st { };
            if (::fstat(fd.get(), &st) != 0)
                return fail(QStringLiteral("cannot examine %1: %2")
                                .arg(QDir::toNativeSeparators(clean), errorText(errno)));
            why = whyNotOurs(st, true);
            if (why.isEmpty()) {
                // Ours but readable by others (an older version, a umask): private from now on.
                if ((st.st_mode & 0077) != 0)
                    (void)::fchmod(fd.get(), S_IRWXU);
                result.fd = std::move(fd);
                return result;
            }
            fd.reset();
        }
        const QString aside = moveAside(parentFd.get(), name);
        const QString note = refusedNote(clean, why, aside);
        result.note = result.note.isEmpty() ? note : result.note + QStringLiteral("; ") + note;
        // The entry is still in the way, so another round would only meet it again.
        if (aside.startsWith(QLatin1String("cannot")))
            return fail(QStringLiteral("not used"));
        if (create == Create::No) {
            result.missing = true;
            return result;
        }
    }
    return fail(QStringLiteral("keeps being replaced"));
}

// Works in the same rounds as ownDirectory(), with O_CREAT in the role of Create::IfMissing.
// `dirFd` stays the caller's and should come from ownDirectory(), because only the entry `name` is
// checked here.
FileResult openOwnFile(int dirFd, const QString &name, int flags)
{
    FileResult result;
    auto fail = [&](const QString &why) {
        result.fd.reset();
        result.note = result.note.isEmpty() ? why : result.note + QStringLiteral("; ") + why;
        return std::move(result);
    };
    if (!plainName(name))
        return fail(QStringLiteral("\"%1\" cannot be a file name").arg(name));
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const bool creating = (flags & O_CREAT) != 0;
    // Truncated only once it is known to be ours.
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_NONBLOCK has to be there before any check can run: opening a FIFO for reading would
    // otherwise wait for a writer, and fstat would not be reached.
    const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const QByteArray nameBytes = QFile::encodeName(name);
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        Fd fd(::openat(dirFd, nameBytes.constData(), openFlags, S_IRUSR | S_IWUSR));
        QString why;
        if (!fd.isValid()) {
            const int err = errno;
            if (err == ENOENT && !creating) {
                result.missing = true;
                return result;
            }
            // ELOOP (a link), EISDIR, ENXIO (a FIFO nobody reads): say what is there.
            why = whyNotOursAt(dirFd, nameBytes, false);
            if (why.isEmpty())
                return fail(QStringLiteral("cannot open %1: %2").arg(name, errorText(err)));
        } else {
            struct stat st { };
            if (::fstat(fd.get(), &st) != 0)
                return fail(QStringLiteral("cannot examine %1: %2").arg(name, errorText(errno)));
            why = whyNotOurs(st, false);
            if (why.isEmpty()) {
                // The comparison includes the set-id and sticky bits, so 0644 and 04600 both
                // become 0600. A file opened for reading keeps its mode, and a failed fchmod does
                // not stop the open.
                if (writing && (st.st_mode & 07777) != (S_IRUSR | S_IWUSR))
                    (void)::fchmod(fd.get(), S_IRUSR | S_IWUSR);
                if (truncate && ::ftruncate(fd.get(), 0) != 0)
                    return fail(QStringLiteral("cannot truncate %1: %2").arg(name, errorText(errno)));
                result.fd = std::move(fd);
                return result;
            }
            fd.reset();
        }
        const QString aside = moveAside(dirFd, name);
        const QString note = refusedNote(name, why, aside);
        result.note = result.note.isEmpty() ? note : result.note + QStringLiteral("; ") + note;
        if (aside.startsWith(QLatin1String("cannot")))
            return fail(QStringLiteral("not used"));
        if (!creating) {
            result.missing = true;
            return result;
        }
    }
    return fail(QStringLiteral("keeps being replaced"));
}

// Missing is returned only when no note was left. Missing with a note means something was found
// and moved aside, which becomes Refused; an invalid descriptor that is not marked missing becomes
// Failed.
ReadResult readOwnFile(const QString &dir, const QString &name, qint64 maxBytes)
{
    ReadResult result;
    auto refused = [&](ReadResult::Status status, const QString &note) {
        result.status = status;
        result.note = note;
        result.bytes.clear();
        return std::move(result);
    };
    DirResult d = ownDirectory(dir, Create::No);
    if (!d.fd.isValid()) {
        if (d.missing && d.note.isEmpty())
            return result; // Missing
        return refused(d.missing ? ReadResult::Status::Refused : ReadResult::Status::Failed, d.note);
    }
    FileResult f = openOwnFile(d.fd.get(), name, O_RDONLY);
    if (!f.fd.isValid()) {
        if (f.missing && f.note.isEmpty())
            return result;
        return refused(f.missing ? ReadResult::Status::Refused : ReadResult::Status::Failed, f.note);
    }
    struct stat st { };
    if (::fstat(f.fd.get(), &st) != 0)
        return refused(ReadResult::Status::Failed, QStringLiteral("cannot examine: ") + errorText(errno));
    const auto tooLarge = [&] {
        return refused(ReadResult::Status::Refused, QStringLiteral("larger than %1 bytes").arg(maxBytes));
    };
    if (st.st_size > maxBytes)
        return tooLarge();
    // One byte more than allowed tells a file that grew while we read it.
    result.bytes.resize(qsizetype(st.st_size) + 1);
    qsizetype got = 0;
    for (;;) {
        // With a bound of 1000 and a file that was 100 bytes, the buffer starts at 101. If the
        // file grew and fills it, the next size is min(1001, 4298) = 1001. The new size is above
        // `got`, so read() is not asked for 0 bytes, whose result would look like the end of the
        // file.
        if (got == result.bytes.size()) {
            if (got > maxBytes)
                return tooLarge();
            result.bytes.resize(qMin<qsizetype>(qsizetype(maxBytes) + 1, got * 2 + 4096));
        }
        const ssize_t n
            = ::read(f.fd.get(), result.bytes.data() + got, std::size_t(result.bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refused(ReadResult::Status::Failed, QStringLiteral("cannot read: ") + errorText(errno));
        if (n == 0)
            break;
        got += n;
    }
    if (got > maxBytes)
        return tooLarge();
    result.bytes.truncate(got);
    result.status = ReadResult::Status::Read;
    result.note = f.note;
    return result;
}

// The new contents are built under a temporary name and put in place by one rename, so whoever
// opens `name` gets either the old file or the whole new one. Once the temporary file exists, each
// failure path unlinks it before returning.
WriteResult writeOwnFileAtomically(const QString &dir, const QString &name, const QByteArray &bytes)
{
    WriteResult result;
    auto fail = [&](const QString &why) {
        result.ok = false;
        result.note = result.note.isEmpty() ? why : result.note + QStringLiteral("; ") + why;
        return result;
    };
    if (!plainName(name))
        return fail(QStringLiteral("\"%1\" cannot be a file name").arg(name));
    DirResult d = ownDirectory(dir, Create::IfMissing);
    result.note = d.note;
    if (!d.fd.isValid())
        return fail(QStringLiteral("no directory to write into"));
    const int dirFd = d.fd.get();
    const QByteArray nameBytes = QFile::encodeName(name);
    // A link, FIFO or stranger's file at the name is simply replaced by the rename; a directory
    // would make it fail.
    struct stat st { };
    if (::fstatat(dirFd, nameBytes.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        // If the directory cannot be moved, the rename further down fails and reports it.
        const QString note = refusedNote(name, kindOf(st.st_mode), moveAside(dirFd, name));
        result.note = result.note.isEmpty() ? note : result.note + QStringLiteral("; ") + note;
    }
    QByteArray temp;
    Fd fd;
    // O_EXCL makes a taken name fail with EEXIST, and only that is worth another random name. `fd`
    // holds nothing at this point, so reset() calls no close() and errno still comes from openat,
    // both for the test and for the note.
    for (int attempt = 0; attempt < 16 && !fd.isValid(); ++attempt) {
        temp = '.' + nameBytes + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        fd.reset(::openat(dirFd, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
            S_IRUSR | S_IWUSR));
        if (!fd.isValid() && errno != EEXIST)
            break;
    }
    if (!fd.isValid())
        return fail(QStringLiteral("cannot create a temporary file: ") + errorText(errno));
    auto abandon = [&](const QString &what) {
        // Closing and unlinking can change errno, so it is read first; call this directly after
        // the failing step.
        const int err = errno;
        fd.reset();
        ::unlinkat(dirFd, temp.constData(), 0);
        return fail(what + errorText(err));
    };
    // The umask may only take rights away; make it exactly the owner's.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
        return abandon(QStringLiteral("cannot make the file private: "));
    if (!writeAll(fd.get(), bytes))
        return abandon(QStringLiteral("cannot write: "));
    // Flushed before the rename, so that the name does not switch to contents still waiting to be
    // stored. EINVAL says the file does not support syncing and is let through.
    if (::fdatasync(fd.get()) != 0 && errno != EINVAL)
        return abandon(QStringLiteral("cannot write: "));
    // release() comes first so that `fd` does not close the same number again later, when another
    // thread may have reused it. close() can still report a failed write, so its result counts.
    if (::close(fd.release()) != 0 && errno != EINTR) {
        const int err = errno;
        ::unlinkat(dirFd, temp.constData(), 0);
        return fail(QStringLiteral("cannot write: ") + errorText(err));
    }
    if (::renameat(dirFd, temp.constData(), dirFd, nameBytes.constData()) != 0) {
        const int err = errno;
        ::unlinkat(dirFd, temp.constData(), 0);
        return fail(QStringLiteral("cannot replace %1: %2").arg(name, errorText(err)));
    }
    result.ok = true;
    return result;
}

// Callers must test held(), because each early return gives an invalid descriptor and a note. The
// lock belongs to the opened lock file, so it outlasts the directory descriptor `d` and ends when
// the returned `fd` is closed.
FileLock lockOwnFile(const QString &dir, const QString &name)
{
    FileLock lock;
    auto addNote = [&lock](const QString &note) {
        if (!note.isEmpty())
            lock.note = lock.note.isEmpty() ? note : lock.note + QStringLiteral("; ") + note;
    };
    DirResult d = ownDirectory(dir, Create::IfMissing);
    addNote(d.note);
    if (!d.fd.isValid())
        return lock;
    FileResult f = openOwnFile(d.fd.get(), name, O_RDWR | O_CREAT);
    addNote(f.note);
    if (!f.fd.isValid())
        return lock;
    // O_NONBLOCK is on the file, not the lock: this waits for the other holder's short change.
    int rc = 0;
    // A signal can end the wait before the lock is taken, so EINTR waits again.
    do
        rc = ::flock(f.fd.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        addNote(QStringLiteral("cannot lock %1: %2").arg(name, errorText(errno)));
        return lock;
    }
    lock.fd = std::move(f.fd);
    return lock;
}

} // namespace ownfiles
