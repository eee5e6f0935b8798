#pragma once

// The app's own files and directories (metadata cache, state, recovery records, diagnostics,
// downloads, lock files): never reached through a symbolic link, never trusted when someone else
// could have put them there. A directory is opened with O_DIRECTORY | O_NOFOLLOW and every name
// in it through openat on that descriptor; what is found is checked with fstat. Anything that is
// not a regular file (or directory) owned by our uid and closed to writes by group and others is
// refused: moved aside to "<name>.refused" (replacing an earlier one) so that it can be rebuilt.
// Opens use O_NONBLOCK, so a FIFO in a file's place cannot hang us; reads are bounded.
//
// Nothing here writes diagnostics (the diagnostics file itself uses it): every function hands
// back a `note`, one line's worth of text, for the caller to write when it is not empty.

#include <QByteArray>
#include <QString>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace ownfiles {

inline constexpr auto refusedSuffix = QLatin1String(".refused");

// An open descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Why `st` is not ours to use, empty when it is: a regular file (or a directory when
// `directory`), owned by our effective uid, not writable by group or others.
QString whyNotOurs(const struct stat &st, bool directory);

enum class Create { No, IfMissing };

struct DirResult {
    Fd fd; // the directory, open; invalid when it cannot be used
    QString note; // what was moved aside, or why the directory cannot be used
    bool missing = false; // Create::No and there is none
};

// Opens our directory `path`. Its parents are made when missing (they may be links: they belong
// to the user, like ~/.cache); the directory itself is made 0700 and never followed. A link,
// non-directory, someone else's or group/other-writable directory there is moved aside and a
// fresh one made (with Create::No: moved aside, and reported missing). One of ours that others
// may read is made 0700.
DirResult ownDirectory(const QString &path, Create create = Create::IfMissing);

struct FileResult {
    Fd fd; // invalid when the file cannot be used
    QString note;
    bool missing = false; // opened without O_CREAT and there is none
};

// Opens `name` in our directory `dirFd` with `flags` (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are
// added; with O_CREAT the mode is 0600). What is there and not ours is moved aside; with O_CREAT
// a fresh file is then made, without it the file is reported missing. A file of ours others may
// read is made 0600 when opened for writing.
FileResult openOwnFile(int dirFd, const QString &name, int flags);

struct ReadResult {
    enum class Status {
        Read,
        Missing, // no directory or no file: nothing to say
        Refused, // not ours, not a file, or over the size bound: `note` says which
        Failed, // an I/O error: `note` says which
    };
    Status status = Status::Missing;
    QByteArray bytes;
    QString note;
};

// Reads `dir`/`name`, at most `maxBytes` of it (a larger file is refused). Never makes anything.
ReadResult readOwnFile(const QString &dir, const QString &name, qint64 maxBytes);

struct WriteResult {
    bool ok = false;
    QString note; // why not, or what was moved aside on the way (also when ok)
};

// Replaces `dir`/`name` with `bytes`: a temporary file in the same directory, mode 0600, synced
// and renamed over the name. The directory is made (0700) when missing.
WriteResult writeOwnFileAtomically(const QString &dir, const QString &name, const QByteArray &bytes);

struct FileLock {
    Fd fd; // closing it releases the lock; invalid when not held
    QString note; // what was moved aside on the way, or why the lock is not held

    bool held() const { return fd.isValid(); }
};

// Takes an exclusive flock on the lock file `name` in our directory `dir` (made 0600 when
// missing), waiting for another holder, process or thread. Changes that read a file and write it
// back hold it, and so does everyone else changing that file, so no change is lost in between.
FileLock lockOwnFile(const QString &dir, const QString &name);

// Moves `name` in `dirFd` aside to name + refusedSuffix (or removes it when that cannot be done
// and it is not a directory). Returns what happened, as text for a note.
QString moveAside(int dirFd, const QString &name);

// errno as text, for notes.
QString errorText(int err);

} // namespace ownfiles
