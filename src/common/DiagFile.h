#pragma once

// The diagnostics file kept for support: diagnostics.log in the state directory, rotated into
// diagnostics.log.1 and .2 when it reaches its size, so a few runs' worth survives a restart.
// The directory is private to the user (0700), the files too (0600); neither is reached through
// a link, and one that is not ours is moved aside (OwnFiles.h).

#include "OwnFiles.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

namespace diag {

// $XDG_STATE_HOME/corvellian-updater, or ~/.local/state/corvellian-updater when the variable is
// unset or not absolute (the XDG base-directory rule). Empty when neither can be made.
QString stateDirectory(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

struct FileOptions {
    QString directory;
    qint64 maxBytes = 1024 * 1024; // per file; the next line that would pass it rotates
    int files = 3; // diagnostics.log and .1 .. .(files-1)
};

// Also writes every later line, time-stamped, to the file. Never fatal: when the directory or
// the file cannot be used, one diagnostic line says why and the program carries on without it;
// a later write error does the same. Returns whether the file is in use. A second call replaces
// the first file.
bool startFile(const FileOptions &options);
// Closes the file; later lines go to standard output and the record only.
void stopFile();
// The path lines are written to, empty when there is none.
QString filePath();

// One append-only file with numbered predecessors. Not thread-safe: the diagnostics lock
// guards it.
class RotatingFile {
public:
    static constexpr auto baseName = QLatin1String("diagnostics.log");

    explicit RotatingFile(FileOptions options);
    ~RotatingFile();
    RotatingFile(const RotatingFile &) = delete;
    RotatingFile &operator=(const RotatingFile &) = delete;

    // Makes the directory and opens the current file for appending.
    bool open();
    // Writes `bytes` in one piece, rotating first when they would pass the size bound.
    bool append(const QByteArray &bytes);
    void close();

    QString path(int index = 0) const;
    // Why the last open or append failed.
    QString errorString() const { return m_error; }
    // What was found in the way and moved aside since the last call, for one diagnostic line.
    QString takeNote();

private:
    bool openCurrent(bool truncate);
    bool rotate();
    bool fail(const QString &what, int error);
    void addNote(const QString &note);

    FileOptions m_options;
    ownfiles::Fd m_dir;
    int m_fd = -1;
    qint64 m_size = 0;
    QString m_error;
    QString m_note;
};

} // namespace diag
