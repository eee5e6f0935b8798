#pragma once

// Where downloaded images go: a directory private to the user (mode 0700, owned by them, not a
// symlink), because the shared temporary directory lets other users plant files and symlinks.

#include <QByteArray>
#include <QString>
#include <chrono>
#include <optional>

struct FileError {
    QString description;
    int errnoValue = 0;
};

// The user's private download directory under the temporary directory, created when missing;
// the first call in a process also removes stale run directories in it.
// A squatted name (someone else's directory, a symlink, lax mode) is not used: a fresh private
// directory is made instead. nullopt with `error` when neither works.
std::optional<QString> privateDownloadDirectory(FileError *error = nullptr);

// Checks an existing directory the same way: a real directory, owned by us, mode 0700.
bool isPrivateDirectory(const QString &dir, QString *why = nullptr);

enum class KeyPlacement {
    File, // one path component: written as dir/key
    Subdirectory, // "a/b": would need a directory that is never created, so the write fails
    Outside, // absolute, ".", ".." or a ".." component: never written
};

// Where an object key lands in the download directory. Pure, so it can be fuzzed.
KeyPlacement placeKey(const QString &key);

// Whether a key can be written as one local file: not empty, "." or "..", no "/", no control
// character, at most 255 bytes in UTF-8 (the usual NAME_MAX). `why` says what is wrong.
bool isLocalFileName(const QString &key, QString *why = nullptr);

// A fresh directory for one download inside `base`: base/run-XXXXXX, mode 0700, so that two
// instances of the app never write or delete each other's files.
std::optional<QString> makeRunDirectory(const QString &base, FileError *error);

// Whether `dir` is a run directory made by makeRunDirectory directly inside `base`: the name
// matches, and it is a real directory (not a symlink) owned by us. Paths are compared as given.
bool isRunDirectoryIn(const QString &base, const QString &dir);

// Writes `bytes` into runDir under a temporary name and renames it to `key` once all of it is
// on disk, so a file named `key` is always complete. The temporary is removed on failure.
std::optional<QString> writeDownloadComplete(
    const QString &runDir, const QString &key, const QByteArray &bytes, FileError *error);

// An image written as it arrives: runDir/.partial, renamed to its key only once complete. The
// partial file is removed unless committed. Writes go through FileSyscalls.
class PartialFile {
public:
    PartialFile() = default;
    ~PartialFile();
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;

    bool open(const QString &runDir, FileError *error);
    bool write(const char *data, qsizetype size, FileError *error);
    // Closes the file and gives it its name; the path written, or nullopt with `error`.
    std::optional<QString> commit(const QString &key, FileError *error);
    // Closes and removes the partial file; also done on destruction unless committed.
    void discard();

private:
    int m_fd = -1;
    QString m_runDir;
    bool m_opened = false;
};

// Which removals removeRunDirectory says: a failure always ("Error deleting file: <why>");
// each removal ("File successfully deleted: <path>") when a finished download is discarded.
enum class RemovalLines { FailuresOnly, Every };

// Removes a run directory and the files in it, never following a symlink, one diagnostic line
// per failure (a file left in the temporary directory must not go unseen) and, with
// RemovalLines::Every, per removal. False when something stayed.
bool removeRunDirectory(const QString &runDir, RemovalLines lines = RemovalLines::FailuresOnly);

// Removes run directories in `base` that a crashed or killed run left: named like
// makeRunDirectory's, real directories (links are not followed) owned by us, not modified for
// `olderThan`. privateDownloadDirectory does this once per process. Returns how many went.
int removeStaleRunDirectories(const QString &base, std::chrono::seconds olderThan = std::chrono::hours(24));

// Writes `bytes` as dir/key in one go, replacing an existing file; never follows a symlink at
// the destination and never creates directories. Returns the path written.
std::optional<QString> writeDownload(
    const QString &dir, const QString &key, const QByteArray &bytes, FileError *error);

// The system calls under writeDownload, replaceable so tests can make them fail (EINTR, ENOSPC).
struct FileSyscalls {
    int (*openat)(int dirfd, const char *path, int flags, unsigned mode);
    long (*write)(int fd, const void *buf, unsigned long count);
    int (*close)(int fd);
};
const FileSyscalls &defaultFileSyscalls();
void setFileSyscallsForTesting(const FileSyscalls *calls); // nullptr restores the real ones
