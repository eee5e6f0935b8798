#pragma once

// One updater per device across processes: an advisory flock on a file of its own in
// $XDG_RUNTIME_DIR/corvellian-updater/ (OwnFiles.h rules: 0700, never through a link). Two
// instances of the app, or the app and its command line, must not flash the same device at once.
// The lock goes with the open file description, so it ends when the holder closes it, exits or
// is killed; the files stay (removing one another process has open would split the lock).

#include "OwnFiles.h"

#include <QProcessEnvironment>
#include <QString>

class DeviceLock {
public:
    enum class State {
        Held, // ours until release() or destruction
        Busy, // another open lock holds it: holderPid() tells which process, when known
        Failed, // no lock file could be used: note() says why
        Released, // was held, release() was called
    };

    // $XDG_RUNTIME_DIR/corvellian-updater; without an absolute XDG_RUNTIME_DIR,
    // <temporary directory>/corvellian-updater-<uid>-run.
    static QString defaultDirectory(
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

    // Keys: the USB port location while the device is known by it (bootloader included), else
    // its serial number.
    static QString portKey(const QString &port) { return QStringLiteral("port-") + port; }
    static QString serialKey(const QString &serial) { return QStringLiteral("serial-") + serial; }
    // The lock file's name for `key`: "device-<key>.lock" with anything but [A-Za-z0-9._-]
    // replaced, and a digest of the key added when something was replaced or cut, so that two
    // keys never share a file.
    static QString fileNameFor(const QString &key);

    // Tries once and never waits.
    static DeviceLock tryLock(const QString &key, const QString &directory = defaultDirectory());

    DeviceLock() = default;
    DeviceLock(DeviceLock &&) = default;
    DeviceLock &operator=(DeviceLock &&) = default;
    ~DeviceLock() = default; // closing the file releases the lock

    State state() const { return m_state; }
    bool isHeld() const { return m_state == State::Held; }
    // Busy: the process that holds it, 0 when it has not said yet.
    qint64 holderPid() const { return m_holderPid; }
    // Failed: why; otherwise what was moved aside on the way, if anything. For one diagnostic line.
    QString note() const { return m_note; }
    QString filePath() const { return m_path; }

    void release();

private:
    ownfiles::Fd m_fd;
    State m_state = State::Failed;
    qint64 m_holderPid = 0;
    QString m_note;
    QString m_path;
};
