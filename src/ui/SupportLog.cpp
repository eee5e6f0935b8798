/*
 * Gathers facts about the program and system, lays them out as one text and writes it to disk.
 * systemSupportLogInputs leaves the device fields, messages and history for the caller to fill in
 * before composeSupportLog. Scrubbing happens only while composing; writeSupportLog saves its text
 * as given.
 */
#include "SupportLog.h"

#include "Diag.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QSysInfo>

namespace {
QString orNone(const QString &value)
{
    return value.trimmed().isEmpty() ? QStringLiteral("none") : value;
}
} // namespace

SupportLogInputs systemSupportLogInputs()
{
    SupportLogInputs in;
    in.savedAt = QDateTime::currentDateTime();
    in.appVersion = QCoreApplication::applicationVersion();
    in.os = QSysInfo::prettyProductName();
    in.kernel = QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion();
    in.qtVersion = QString::fromLatin1(qVersion());
    // qVersion names the Qt library loaded at run time, QT_VERSION_STR the one compiled against;
    // both are logged when they differ.
    if (in.qtVersion != QLatin1String(QT_VERSION_STR))
        in.qtVersion += QStringLiteral(" (built with ") + QLatin1String(QT_VERSION_STR) + QLatin1Char(')');
    in.diagnostics = diag::recentLines();
    return in;
}

QString composeSupportLog(const SupportLogInputs &in)
{
    QString text;
    text += QStringLiteral("Corvellian Updater log\n");
    text += QStringLiteral("Saved: ") + in.savedAt.toString(Qt::ISODate) + QLatin1Char('\n');
    text += QStringLiteral("Version: ") + orNone(in.appVersion) + QLatin1Char('\n');
    text += QStringLiteral("OS: ") + orNone(in.os) + QLatin1Char('\n');
    text += QStringLiteral("Kernel: ") + orNone(in.kernel) + QLatin1Char('\n');
    text += QStringLiteral("Qt: ") + orNone(in.qtVersion) + QLatin1Char('\n');
    text += QStringLiteral("Device: ") + orNone(in.deviceType) + QLatin1Char('\n');
    text += QStringLiteral("Serial number: ") + orNone(in.serial) + QLatin1Char('\n');
    text += QStringLiteral("Firmware version: ") + orNone(in.firmware) + QLatin1Char('\n');
    text += QStringLiteral("\n--- Messages ---\n");
    text += in.messages;
    // Adds the line end only if the messages lack one, so exactly one blank line is added before
    // the next heading.
    if (!in.messages.isEmpty() && !in.messages.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    text += QStringLiteral("\n--- Update history (this device, newest first) ---\n");
    for (const QString &line : in.history)
        text += line + QLatin1Char('\n');
    text += QStringLiteral("\n--- Diagnostics (this run) ---\n");
    for (const QString &line : in.diagnostics)
        text += line + QLatin1Char('\n');
    // Lines were scrubbed when written; a secret registered since then is caught here.
    return diag::scrub(text);
}

QString defaultSupportLogName(const QDateTime &localTime)
{
    // Fixed-width fields, largest unit first, make the names sort by time.
    return QStringLiteral("corvellian-updater-") + localTime.toString(QStringLiteral("yyyyMMdd-HHmmss"))
        + QStringLiteral(".log");
}

bool writeSupportLog(const QString &path, const QString &text, QString *error)
{
    QSaveFile file(path);
    const QByteArray bytes = text.toUtf8();
    // QSaveFile writes to a temporary file that replaces the target only on commit, so a failed
    // open or a short write leaves an existing log intact.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        // The reason is read before cancelWriting; callers that don't need it pass null.
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}
