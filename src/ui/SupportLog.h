#pragma once

// "Save Log…": one text file a user can send to support, with what the program knows about
// itself, the system and the device, the message log and this run's diagnostic lines.

#include <QDateTime>
#include <QString>
#include <QStringList>

struct SupportLogInputs {
    QDateTime savedAt;
    QString appVersion;
    QString os; // e.g. "Ubuntu 24.04 LTS"
    QString kernel; // e.g. "linux 6.8.0-45-generic"
    QString qtVersion; // the runtime's, and the one built against when they differ
    QString deviceType;
    QString serial;
    QString firmware;
    QString messages;
    QStringList history; // the connected device's last updates, one line each, newest first
    QStringList diagnostics;
};

// The inputs this process can fill in alone: time, versions, system and the diagnostic record.
SupportLogInputs systemSupportLogInputs();

// The file's text; registered secrets are replaced once more on the way out. Empty device
// fields read "none".
QString composeSupportLog(const SupportLogInputs &inputs);

// "corvellian-updater-YYYYMMDD-HHMMSS.log" for the given local time.
QString defaultSupportLogName(const QDateTime &localTime);

// Writes `text` to `path` in one piece (the old file stays until the new one is complete).
// On failure returns false with the cause in `error`.
bool writeSupportLog(const QString &path, const QString &text, QString *error);
