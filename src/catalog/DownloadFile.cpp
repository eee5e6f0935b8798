#include "DownloadFile.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

const FileSyscalls realCalls{realOpenat, realWrite, realClose};
std::atomic<const FileSyscalls *> calls{&realCalls};

FileError errnoError(const QString &what, int err)
{
    return FileError{what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err)), err};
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
    struct stat st {};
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
    if ((st.st_mode & 0077) != 0)
        return no("open to other users");
    return true;
}

std::optional<QString> privateDownloadDirectory(FileError *error)
{
    const QString base = QDir::tempPath();
    const QString fixed = base + QStringLiteral("/corvellian-updater-%1").arg(::geteuid());
    const QByteArray fixedPath = QFile::encodeName(fixed);
    if (::mkdir(fixedPath.constData(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = errnoError(QStringLiteral("cannot create download directory"), errno);
        return std::nullopt;
    }
    if (isPrivateDirectory(fixed))
        return fixed;
    // The name is taken by something we must not write into: make one of our own instead.
    QByteArray templ = QFile::encodeName(fixed + QStringLiteral("-XXXXXX"));
    if (::mkdtemp(templ.data()) == nullptr) {
        if (error)
            *error = errnoError(QStringLiteral("cannot create download directory"), errno);
        return std::nullopt;
    }
    return QFile::decodeName(templ);
}

KeyPlacement placeKey(const QString &key)
{
    // A NUL would cut the path short where the kernel reads it.
    if (key.isEmpty() || key.startsWith(u'/') || key == QLatin1String(".")
        || key == QLatin1String("..") || key.contains(QChar(u'\0')))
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

std::optional<QString> writeDownload(const QString &dir, const QString &key, const QByteArray &bytes,
                                     FileError *error)
{
    auto fail = [&](FileError e) -> std::optional<QString> {
        if (error)
            *error = std::move(e);
        return std::nullopt;
    };
    switch (placeKey(key)) {
    case KeyPlacement::Outside:
        return fail({QStringLiteral("object key leaves the download directory"), EACCES});
    case KeyPlacement::Subdirectory:
        // The directories a key names are never created, so this is the write's own failure.
        return fail(errnoError(QStringLiteral("cannot write the downloaded image"), ENOENT));
    case KeyPlacement::File:
        break;
    }
    const FileSyscalls *sys = calls.load();
    const int dirfd = ::open(QFile::encodeName(dir).constData(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0)
        return fail(errnoError(QStringLiteral("cannot open the download directory"), errno));
    const QByteArray name = QFile::encodeName(key);
    const int fd = sys->openat(dirfd, name.constData(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int openErr = errno;
    ::close(dirfd);
    if (fd < 0)
        return fail(errnoError(QStringLiteral("cannot write the downloaded image"), openErr));

    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const long n = sys->write(fd, p, static_cast<unsigned long>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            sys->close(fd);
            return fail(errnoError(QStringLiteral("cannot write the downloaded image"), err));
        }
        if (n == 0) {
            sys->close(fd);
            return fail(errnoError(QStringLiteral("cannot write the downloaded image"), EIO));
        }
        p += n;
        left -= n;
    }
    if (sys->close(fd) != 0 && errno != EINTR)
        return fail(errnoError(QStringLiteral("cannot write the downloaded image"), errno));
    return dir + u'/' + key;
}
