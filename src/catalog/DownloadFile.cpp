/*
 * Puts downloaded images into a directory private to the user and clears away what earlier runs
 * left there. A download takes the base directory first, then a fresh run directory inside it; its
 * bytes go to a temporary file there, which is renamed to the object's key once complete, either
 * in one go or piece by piece through PartialFile. Image files are opened relative to a directory
 * descriptor and emptied only after the open descriptor has been checked. Opening, writing and
 * closing them goes through one process-wide table of function pointers, and failures come back as
 * a FileError that keeps the errno value.
 */
#include "DownloadFile.h"

#include "Diag.h"
#include "OwnFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// openat is variadic and takes a mode_t, so these wrappers give the system calls the fixed
// signatures that FileSyscalls stores.
int realOpenat(int dirfd, const char *path, int flags, unsigned mode)
{
    return ::openat(dirfd, path, flags, static_cast<mode_t>(mode));
}
long realWrite(int fd, const void *buf, unsigned long count)
{
    return ::write(fd, buf, count);
}
int realClose(int fd)
{
    return ::close(fd);
}

const FileSyscalls realCalls { realOpenat, realWrite, realClose };
// Holds a pointer, not a copy: a table set by setFileSyscallsForTesting must outlive each write or
// PartialFile that may still use it.
std::atomic<const FileSyscalls *> calls { &realCalls };

// Never through a link, never blocking on a FIFO; truncated only once it is known to be ours.
constexpr int ownFileFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// 0 when `fd` is a regular file of ours with no other name (now emptied), else an errno.
int truncateIfOurs(int fd)
{
    // The check is made on the open descriptor rather than on the path, so the file examined is
    // the very one that is emptied and written, even if the name is changed meanwhile.
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        return errno;
    if (!ownfiles::whyNotOurs(st, false).isEmpty())
        return S_ISDIR(st.st_mode) ? EISDIR : EPERM;
    return ::ftruncate(fd, 0) == 0 ? 0 : errno;
}

// Takes the errno value as a parameter so that callers can save it before a cleanup call such as
// close or unlink overwrites it. ENOENT gives "what: No such file or directory" in an English
// locale, with ENOENT kept in errnoValue.
FileError errnoError(const QString &what, int err)
{
    return FileError { what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err)), err };
}

} // namespace

const FileSyscalls &defaultFileSyscalls()
{
    return realCalls;
}

void setFileSyscallsForTesting(const FileSyscalls *replacement)
{
    calls.store(replacement ? replacement : &realCalls);
}

bool isPrivateDirectory(const QString &dir, QString *why)
{
    // lstat describes a link itself instead of its target, which is what lets the symlink test
    // below ever match.
    struct stat st { };
    const QByteArray path = QFile::encodeName(dir);
    auto no = [&](const char *reason) {
        if (why)
            *why = QLatin1String(reason);
        return false;
    };
    if (::lstat(path.constData(), &st) != 0)
        return no("missing");
    if (S_ISLNK(st.st_mode))
        return no("a symlink");
    if (!S_ISDIR(st.st_mode))
        return no("not a directory");
    if (st.st_uid != ::geteuid())
        return no("owned by another user");
    // The mask covers the group and other bits: 0700 & 0077 is 0 and passes, 0750 & 0077 is 0050
    // and is refused.
    if ((st.st_mode & 0077) != 0)
        return no("open to other users");
    return true;
}

std::optional<QString> privateDownloadDirectory(FileError *error)
{
    const QString base = QDir::tempPath();
    const QString fixed = base + QStringLiteral("/corvellian-updater-%1").arg(::geteuid());
    const QByteArray fixedPath = QFile::encodeName(fixed);
    // EEXIST is not an error yet: the directory is normally there from an earlier run. Whether it
    // can be used is decided by isPrivateDirectory below, not by mkdir.
    if (::mkdir(fixedPath.constData(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = errnoError(QStringLiteral("cannot create download directory"), errno);
        return std::nullopt;
    }
    if (isPrivateDirectory(fixed)) {
        // What a crashed or killed run left behind, once per process.
        static std::once_flag swept;
        // Runs only on the fixed directory, since a directory fresh from mkdtemp has nothing to
        // sweep. Threads that arrive during the first sweep wait in call_once until it is done.
        std::call_once(swept, [&] { removeStaleRunDirectories(fixed); });
        return fixed;
    }
    // The name is taken by something we must not write into: make one of our own instead.
    QByteArray templ = QFile::encodeName(fixed + QStringLiteral("-XXXXXX"));
    // mkdtemp writes the chosen name over the X characters in templ, so templ is the path to
    // return afterwards.
    if (::mkdtemp(templ.data()) == nullptr) {
        if (error)
            *error = errnoError(QStringLiteral("cannot create download directory"), errno);
        return std::nullopt;
    }
    return QFile::decodeName(templ);
}

// Looks at the text alone and never at the disk. "a.bin" and "a..b" are File, "a/b" is
// Subdirectory, and "a/../b" is Outside because any ".." component rules the key out, even where
// the path would end up inside again.
KeyPlacement placeKey(const QString &key)
{
    // A NUL would cut the path short where the kernel reads it.
    if (key.isEmpty() || key.startsWith(u'/') || key == QLatin1String(".") || key == QLatin1String("..")
        || key.contains(QChar(u'\0')))
        return KeyPlacement::Outside;
    if (!key.contains(u'/'))
        return KeyPlacement::File;
    const auto parts = key.split(u'/');
    for (const QString &part : parts) {
        if (part == QLatin1String(".."))
            return KeyPlacement::Outside;
    }
    return KeyPlacement::Subdirectory;
}

// Stricter than placeKey, which accepts control characters and long names. writeDownloadComplete
// and PartialFile::commit use this test for the final name.
bool isLocalFileName(const QString &key, QString *why)
{
    auto no = [&](const char *reason) {
        if (why)
            *why = QLatin1String(reason);
        return false;
    };
    if (key.isEmpty())
        return no("empty");
    if (key == QLatin1String(".") || key == QLatin1String(".."))
        return no("names a directory");
    if (key.contains(u'/'))
        return no("contains \"/\"");
    for (const QChar c : key) {
        const char16_t u = c.unicode();
        // Covers the C0 controls including NUL, then DEL and the C1 range up to 0x9f.
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            return no("contains a control character");
    }
    // The limit counts encoded bytes, not characters: 128 times "é" is 256 bytes in UTF-8 and is
    // refused.
    if (key.toUtf8().size() > 255)
        return no("longer than 255 bytes");
    return true;
}

namespace {

// The prefix and suffix length are shared by makeRunDirectory and both name checks. A change here
// also stops the sweep from recognising directories made under the former naming.
constexpr QLatin1String runPrefix("run-");
// mkdtemp replaces exactly six X.
constexpr qsizetype runSuffixLength = 6;
// One download per run directory, so a fixed temporary name cannot clash with another's.
constexpr char partialName[] = ".partial";
// A run directory holds the image and at most its temporary.
constexpr int maxRunEntries = 64;
// Entries of the download directory looked at for stale run directories.
constexpr int maxStaleScan = 4096;

} // namespace

std::optional<QString> makeRunDirectory(const QString &base, FileError *error)
{
    QByteArray templ = QFile::encodeName(base + u'/' + runPrefix + QString(runSuffixLength, u'X'));
    if (::mkdtemp(templ.data()) == nullptr) {
        if (error)
            *error = errnoError(QStringLiteral("cannot create a directory for the download"), errno);
        return std::nullopt;
    }
    return QFile::decodeName(templ);
}

bool isRunDirectoryIn(const QString &base, const QString &dir)
{
    // With base "/tmp/d" and dir "/tmp/d/run-aB3xY9", mid(7) leaves "run-aB3xY9", ten characters
    // as required. A base ending in "/" never matches, because another "/" is added before
    // comparing.
    const QString name = dir.mid(base.size() + 1);
    if (base.isEmpty() || !dir.startsWith(base + u'/') || !name.startsWith(runPrefix)
        || name.size() != runPrefix.size() + runSuffixLength || name.contains(u'/')
        || name.contains(QLatin1String("..")))
        return false;
    // mkdtemp makes 0700; the check is the same as for the directory it sits in.
    return isPrivateDirectory(dir);
}

std::optional<QString> writeDownloadComplete(
    const QString &runDir, const QString &key, const QByteArray &bytes, FileError *error)
{
    // Checked before anything is written, because writeDownload below sees only the temporary name
    // and would not notice a bad key.
    if (!isLocalFileName(key)) {
        if (error)
            *error = { QStringLiteral("object key cannot be a local file name"), EACCES };
        return std::nullopt;
    }
    const QString partial = QLatin1String(partialName);
    if (!writeDownload(runDir, partial, bytes, error)) {
        ::unlink(QFile::encodeName(runDir + u'/' + partial).constData());
        return std::nullopt;
    }
    const QByteArray from = QFile::encodeName(runDir + u'/' + partial);
    const QByteArray to = QFile::encodeName(runDir + u'/' + key);
    // Both names are in the same directory, so the rename stays on one file system and replaces an
    // existing file of that name in one step.
    if (::rename(from.constData(), to.constData()) != 0) {
        // Saved first, as the unlink that follows may change errno.
        const int err = errno;
        ::unlink(from.constData());
        if (error)
            *error = errnoError(QStringLiteral("cannot write the downloaded image"), err);
        return std::nullopt;
    }
    return runDir + u'/' + key;
}

namespace {

// Removes base/name, a run directory, and what is in it; never follows a link. Each removal is
// said, and so is each failure: a file left behind in the temporary directory must not go unseen.
bool removeRunDirectoryAt(int baseFd, const QByteArray &name, const QString &path, RemovalLines lines)
{
    auto removed = [&](const QString &what) {
        if (lines == RemovalLines::Every)
            diag::line(QStringLiteral("File successfully deleted: ") + what);
    };
    auto failed = [&](const QString &what, int err) {
        diag::line(QStringLiteral("Error deleting file: %1: %2")
                       .arg(what, QString::fromLocal8Bit(std::strerror(err))));
        return false;
    };
    // With O_NOFOLLOW, a link standing in place of the run directory makes the open fail. The
    // files are then removed relative to this descriptor, so they come from the directory that was
    // opened whatever happens to its path.
    const int dirfd = ::openat(baseFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A directory that is already gone is the wanted outcome, so ENOENT counts as success and
    // prints nothing.
    if (dirfd < 0)
        return errno == ENOENT ? true : failed(QStringLiteral("cannot open ") + path, errno);
    DIR *listing = ::fdopendir(dirfd);
    // On success the listing owns dirfd, and closedir closes it after the last unlinkat that needs
    // it. Only when fdopendir fails is it closed by hand.
    if (!listing) {
        const int err = errno;
        ::close(dirfd);
        return failed(QStringLiteral("cannot list ") + path, err);
    }
    // Bounded: a run directory holds the image and at most its temporary. Whatever is beyond the
    // bound keeps the directory, which is then said.
    QList<QByteArray> names;
    // Names are collected before anything is removed, because removing entries while readdir is
    // under way leaves it open which ones are still returned.
    while (names.size() < maxRunEntries) {
        const dirent *entry = ::readdir(listing);
        if (!entry)
            break;
        const QByteArray entryName(entry->d_name);
        if (entryName != "." && entryName != "..")
            names.append(entryName);
    }
    bool ok = true;
    for (const QByteArray &entryName : std::as_const(names)) {
        const QString entryPath = path + u'/' + QFile::decodeName(entryName);
        // unlinkat removes a symlink itself, never what it points at.
        int r = ::unlinkat(dirfd, entryName.constData(), 0);
        // Linux answers EISDIR when a directory is unlinked as a file. The second attempt removes
        // it only if it is empty; there is no recursion, so a filled subdirectory is reported and
        // keeps the run directory.
        if (r != 0 && errno == EISDIR)
            r = ::unlinkat(dirfd, entryName.constData(), AT_REMOVEDIR);
        if (r == 0)
            removed(entryPath);
        else
            ok = failed(QStringLiteral("cannot remove ") + entryPath, errno);
    }
    ::closedir(listing);
    if (::unlinkat(baseFd, name.constData(), AT_REMOVEDIR) != 0)
        return failed(QStringLiteral("cannot remove ") + path, errno);
    removed(path);
    return ok;
}

bool isRunDirectoryName(const QByteArray &name)
{
    // Four characters of prefix and six of suffix make ten. This is the test on raw directory
    // entries, before any file is examined or removed.
    if (name.size() != runPrefix.size() + runSuffixLength || !name.startsWith(runPrefix.latin1()))
        return false;
    // What mkdtemp puts in place of the X.
    for (const char c : name.mid(runPrefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

} // namespace

bool removeRunDirectory(const QString &runDir, RemovalLines lines)
{
    // The path is split into parent and last component, and the removal works on that component
    // inside the opened parent. So runDir must come without a trailing "/", which would leave the
    // last component empty.
    const QFileInfo info(runDir);
    const int baseFd = ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0) {
        const int err = errno;
        if (err == ENOENT)
            return true;
        diag::line(QStringLiteral("Error deleting file: cannot open %1: %2")
                       .arg(info.path(), QString::fromLocal8Bit(std::strerror(err))));
        return false;
    }
    const bool ok = removeRunDirectoryAt(baseFd, QFile::encodeName(info.fileName()), runDir, lines);
    ::close(baseFd);
    return ok;
}

int removeStaleRunDirectories(const QString &base, std::chrono::seconds olderThan)
{
    const int baseFd
        = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (baseFd < 0)
        return 0;
    // fdopendir takes over the descriptor it is given, so the listing gets a duplicate. baseFd
    // itself stays open for the fstatat calls and for the removals after closedir.
    const int listFd = ::dup(baseFd);
    DIR *listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!listing) {
        if (listFd >= 0)
            ::close(listFd);
        ::close(baseFd);
        return 0;
    }
    // With the default of 24 hours the cutoff lies 86400 seconds back. The comparison below is
    // strict, so a directory modified exactly at the cutoff stays.
    const qint64 cutoff = QDateTime::currentSecsSinceEpoch() - qint64(olderThan.count());
    QList<QByteArray> stale;
    // Bounded like everything we read from a directory others could have filled.
    for (int i = 0; i < maxStaleScan; ++i) {
        const dirent *entry = ::readdir(listing);
        if (!entry)
            break;
        const QByteArray name(entry->d_name);
        struct stat st { };
        if (!isRunDirectoryName(name) || ::fstatat(baseFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Ours only: a real directory (not a link to one) of our uid, untouched for long enough.
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && qint64(st.st_mtime) < cutoff)
            stale.append(name);
    }
    ::closedir(listing);
    int removed = 0;
    for (const QByteArray &name : std::as_const(stale)) {
        const QString path = base + u'/' + QFile::decodeName(name);
        diag::line(QStringLiteral("Removing a download directory left by an earlier run: ") + path);
        // Counts only directories that went completely; one with something left in it is reported
        // by the helper and not counted.
        if (removeRunDirectoryAt(baseFd, name, path, RemovalLines::Every))
            ++removed;
    }
    ::close(baseFd);
    return removed;
}

// An existing file is emptied before the new bytes arrive, so a failure midway leaves a short file
// under the key. writeDownloadComplete avoids that by passing the temporary name here and renaming
// afterwards.
std::optional<QString> writeDownload(
    const QString &dir, const QString &key, const QByteArray &bytes, FileError *error)
{
    auto fail = [&](FileError e) -> std::optional<QString> {
        if (error)
            *error = std::move(e);
        return std::nullopt;
    };
    switch (placeKey(key)) {
    case KeyPlacement::Outside:
        return fail({ QStringLiteral("object key leaves the download directory"), EACCES });
    case KeyPlacement::Subdirectory:
        // The directories a key names are never created, so this is the write's own failure.
        return fail(errnoError(QStringLiteral("cannot write the downloaded image"), ENOENT));
    case KeyPlacement::File:
        break;
    }
    // Loaded once, so the whole call uses a single table even if another is set meanwhile.
    const FileSyscalls *sys = calls.load();
    const int dirfd
        = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0)
        return fail(errnoError(QStringLiteral("cannot open the download directory"), errno));
    const QByteArray name = QFile::encodeName(key);
    // The flags leave out O_TRUNC, so a file that turns out not to be ours keeps its content. A
    // FIFO without a reader fails at once instead of blocking.
    const int fd = sys->openat(dirfd, name.constData(), ownFileFlags, 0600);
    // Saved before closing the directory, which may change errno. The file's descriptor does not
    // depend on dirfd once it is open.
    const int openErr = errno;
    ::close(dirfd);
    if (fd < 0)
        return fail(errnoError(QStringLiteral("cannot write the downloaded image"), openErr));
    if (const int err = truncateIfOurs(fd)) {
        sys->close(fd);
        return fail(errnoError(QStringLiteral("cannot write the downloaded image"), err));
    }

    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // A write may take fewer bytes than offered: with 10 left and 4 written, p moves on by 4
        // and the next round offers 6. Empty input skips the loop and leaves an empty file.
        const long n = sys->write(fd, p, static_cast<unsigned long>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            sys->close(fd);
            return fail(errnoError(QStringLiteral("cannot write the downloaded image"), err));
        }
        // Treated as an I/O error, since going round again with nothing written could loop
        // forever.
        if (n == 0) {
            sys->close(fd);
            return fail(errnoError(QStringLiteral("cannot write the downloaded image"), EIO));
        }
        p += n;
        left -= n;
    }
    // Some file systems, NFS among them, report a failed write only at close, so the result
    // matters. EINTR is accepted because Linux has released the descriptor by then, and a second
    // close could hit one reused by another thread.
    if (sys->close(fd) != 0 && errno != EINTR)
        return fail(errnoError(QStringLiteral("cannot write the downloaded image"), errno));
    return dir + u'/' + key;
}

PartialFile::~PartialFile()
{
    discard();
}

// Can be called repeatedly: both members are reset, so a second call, or the destructor after a
// commit, does nothing. m_opened is separate from m_fd because commit closes the file before the
// rename, and the temporary must still be removed if a later step fails.
void PartialFile::discard()
{
    if (m_fd >= 0)
        calls.load()->close(m_fd);
    m_fd = -1;
    if (m_opened)
        ::unlink(QFile::encodeName(m_runDir + u'/' + QLatin1String(partialName)).constData());
    m_opened = false;
}

bool PartialFile::open(const QString &runDir, FileError *error)
{
    // Must come before m_runDir is replaced, because discard uses the old directory to find the
    // partial file of a previous download.
    discard();
    m_runDir = runDir;
    const int dirfd
        = ::open(QFile::encodeName(runDir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) {
        if (error)
            *error = errnoError(QStringLiteral("cannot open the download directory"), errno);
        return false;
    }
    m_fd = calls.load()->openat(dirfd, partialName, ownFileFlags, 0600);
    const int openErr = errno;
    ::close(dirfd);
    if (m_fd < 0) {
        if (error)
            *error = errnoError(QStringLiteral("cannot write the downloaded image"), openErr);
        return false;
    }
    if (const int err = truncateIfOurs(m_fd)) {
        // m_opened is still false here, so a file that failed the check is closed but never
        // unlinked by discard.
        calls.load()->close(std::exchange(m_fd, -1));
        if (error)
            *error = errnoError(QStringLiteral("cannot write the downloaded image"), err);
        return false;
    }
    m_opened = true;
    return true;
}

// Any failure discards the partial file, so the download cannot be resumed: later writes return
// false and commit fails with EBADF.
bool PartialFile::write(const char *p, qsizetype left, FileError *error)
{
    const FileSyscalls *sys = calls.load();
    while (left > 0 && m_fd >= 0) {
        const long n = sys->write(m_fd, p, static_cast<unsigned long>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            if (error)
                *error = errnoError(QStringLiteral("cannot write the downloaded image"), err);
            discard();
            return false;
        }
        p += n;
        left -= n;
    }
    return m_fd >= 0;
}

std::optional<QString> PartialFile::commit(const QString &key, FileError *error)
{
    // The FileError argument is built before discard runs, so the errno it records is not
    // disturbed by the cleanup.
    auto fail = [&](FileError e) -> std::optional<QString> {
        if (error)
            *error = std::move(e);
        discard();
        return std::nullopt;
    };
    if (m_fd < 0)
        return fail({ QStringLiteral("cannot write the downloaded image"), EBADF });
    if (!isLocalFileName(key))
        return fail({ QStringLiteral("object key cannot be a local file name"), EACCES });
    // m_fd is cleared before closing, so that discard on a failed close does not close the same
    // number again.
    const int fd = std::exchange(m_fd, -1);
    if (calls.load()->close(fd) != 0 && errno != EINTR)
        return fail(errnoError(QStringLiteral("cannot write the downloaded image"), errno));
    const QByteArray from = QFile::encodeName(m_runDir + u'/' + QLatin1String(partialName));
    const QByteArray to = QFile::encodeName(m_runDir + u'/' + key);
    if (::rename(from.constData(), to.constData()) != 0)
        return fail(errnoError(QStringLiteral("cannot write the downloaded image"), errno));
    // The temporary name no longer exists. Clearing the flag keeps the destructor from unlinking a
    // path that is not this object's any more.
    m_opened = false;
    return m_runDir + u'/' + key;
}
