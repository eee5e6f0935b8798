#pragma once

// Where downloaded images go: a directory private to the user (mode 0700, owned by them, not a
// symlink), because the shared temporary directory lets other users plant files and symlinks.

#include <QByteArray>
#include <QString>

#include <optional>

struct FileError {
    QString description;
    int errnoValue = 0;
};

// The user's private download directory under the temporary directory, created when missing.
// A squatted name (someone else's directory, a symlink, lax mode) is not used: a fresh private
// directory is made instead. nullopt with `error` when neither works.
std::optional<QString> privateDownloadDirectory(FileError *error = nullptr);

// Checks an existing directory the same way: a real directory, owned by us, mode 0700.
bool isPrivateDirectory(const QString &dir, QString *why = nullptr);

enum class KeyPlacement {
    File,        // one path component: written as dir/key
    Subdirectory, // "a/b": would need a directory that is never created, so the write fails
    Outside,     // absolute, ".", ".." or a ".." component: never written
};

// Where an object key lands in the download directory. Pure, so it can be fuzzed.
KeyPlacement placeKey(const QString &key);

// Writes `bytes` as dir/key in one go, replacing an existing file; never follows a symlink at
// the destination and never creates directories. Returns the path written.
std::optional<QString> writeDownload(const QString &dir, const QString &key, const QByteArray &bytes,
                                     FileError *error);

// The system calls under writeDownload, replaceable so tests can make them fail (EINTR, ENOSPC).
struct FileSyscalls {
    int (*openat)(int dirfd, const char *path, int flags, unsigned mode);
    long (*write)(int fd, const void *buf, unsigned long count);
    int (*close)(int fd);
};
const FileSyscalls &defaultFileSyscalls();
void setFileSyscallsForTesting(const FileSyscalls *calls); // nullptr restores the real ones
