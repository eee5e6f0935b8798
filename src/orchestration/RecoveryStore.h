#pragma once

// Which devices the app sent into their bootloader, kept across restarts so that a device left
// there (a failed flash, a crash, a pulled cable) can be recognised and finished. Keyed by USB
// port location: the bootloader shares one USB id for both products and reports no serial, so
// the port it appears on is the only thing that ties it to the device that went in.

#include "DeviceKinds.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

struct BootloaderRecord {
    // Not an aggregate, so a record given without its time is not a warning everywhere.
    BootloaderRecord(DeviceTypes type = DeviceTypes::None, QString serial = {}, QString port = {},
        QString version = {}, QDateTime when = {})
        : type(type)
        , serial(std::move(serial))
        , port(std::move(port))
        , version(std::move(version))
        , when(std::move(when))
    {
    }

    DeviceTypes type = DeviceTypes::None;
    QString serial; // as the window shows it (hex), may be empty
    QString port; // sysfs port path, e.g. "1-2.3"
    QString version; // the version that was being flashed
    // When the device was seen in its bootloader; records older than maxAge are not trusted
    // (the port may long since hold another board). Records without one are older than any.
    QDateTime when;

    friend bool operator==(const BootloaderRecord &, const BootloaderRecord &) = default;
};

class RecoveryStore {
public:
    // `dir` empty: $XDG_STATE_HOME/corvellian-updater (~/.local/state/corvellian-updater).
    explicit RecoveryStore(QString dir = {});
    // `now` says what time it is, for tests of expiry.
    RecoveryStore(QString dir, std::function<QDateTime()> now);

    static QString defaultDirectory();
    QString filePath() const;

    // Replaces any record on the same port. False (with a diagnostic line) when it cannot be saved.
    bool remember(const BootloaderRecord &record);
    // Drops the record on `port`, if any.
    void forget(const QString &port);
    // The record on `port` if it is younger than maxAge.
    std::optional<BootloaderRecord> find(const QString &port) const;
    // Every record that could be read; a missing, unreadable or corrupt file gives none.
    QList<BootloaderRecord> records() const;

    // Oldest records are dropped beyond this many.
    static constexpr int maxRecords = 16;
    // A file larger than this is not read (treated as corrupt).
    static constexpr qint64 maxFileBytes = 64 * 1024;
    static constexpr qint64 maxAgeSeconds = 7 * 24 * 3600;

private:
    bool write(const QList<BootloaderRecord> &records);
    QString m_dir;
    std::function<QDateTime()> m_now;
};
