/*
 * Keeps a small JSON list of devices last seen in their bootloader, looked up by USB port. No list
 * is held between calls: each lookup or change reads the file again through records(), which drops
 * damaged entries, and remember() and forget() pass the whole changed list to write(). The list
 * runs from oldest to newest because new records go at the end, and trimming relies on that order.
 * Problems with the file end up as diagnostic lines and an empty list or false.
 */
#include "RecoveryStore.h"

#include "Diag.h"
#include "OwnFiles.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace {

constexpr char kFileName[] = "bootloader-devices.json";

// write() stores toString(type), so that text must be a display name this lookup knows, or the
// record is dropped when it is read back.
std::optional<DeviceTypes> productFromText(const QString &text)
{
    const DeviceKind *kind = devicekinds::productByDisplayName(text.toStdString());
    return kind ? std::optional(kind->type) : std::nullopt;
}

// Length is counted in UTF-16 units. An empty text passes, which suits a serial or version;
// records() tests the port for emptiness separately.
bool plausible(const QString &text, int maxLength)
{
    if (text.size() > maxLength)
        return false;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

} // namespace

RecoveryStore::RecoveryStore(QString dir)
    : RecoveryStore(std::move(dir), [] { return QDateTime::currentDateTimeUtc(); })
{
}

RecoveryStore::RecoveryStore(QString dir, std::function<QDateTime()> now)
    : m_dir(dir.isEmpty() ? defaultDirectory() : std::move(dir))
    , m_now(std::move(now))
{
}

QString RecoveryStore::defaultDirectory()
{
    // A relative path counts as unset, so the location cannot depend on the working directory.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/corvellian-updater");
}

QString RecoveryStore::filePath() const
{
    return m_dir + QLatin1Char('/') + QLatin1String(kFileName);
}

QList<BootloaderRecord> RecoveryStore::records() const
{
    // Never through a link, never someone else's file, bounded (OwnFiles.h).
    const ownfiles::ReadResult read = ownfiles::readOwnFile(m_dir, QLatin1String(kFileName), maxFileBytes);
    // No file is the normal state before the first record, so it gives no diagnostic line.
    if (read.status == ownfiles::ReadResult::Status::Missing)
        return {};
    if (read.status != ownfiles::ReadResult::Status::Read) {
        diag::line(QStringLiteral("Ignoring unreadable bootloader records: ") + filePath()
            + QStringLiteral(" (") + read.note + u')');
        return {};
    }
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(read.bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        diag::line(QStringLiteral("Ignoring corrupt bootloader records: ") + filePath());
        return {};
    }
    QList<BootloaderRecord> result;
    // A missing or mistyped "devices" value reads as an empty array, and an entry that is no
    // object fails the empty port test below.
    for (const QJsonValue &v : doc.object().value(QLatin1String("devices")).toArray()) {
        const QJsonObject o = v.toObject();
        const auto type = productFromText(o.value(QLatin1String("type")).toString());
        BootloaderRecord r;
        r.serial = o.value(QLatin1String("serial")).toString();
        r.port = o.value(QLatin1String("port")).toString();
        r.version = o.value(QLatin1String("version")).toString();
        // A time that does not parse becomes an invalid one. The record still loads, and find()
        // treats it as expired.
        r.when = QDateTime::fromString(o.value(QLatin1String("when")).toString(), Qt::ISODateWithMs);
        if (!type || r.port.isEmpty() || !plausible(r.port, 64) || !plausible(r.serial, 16)
            || !plausible(r.version, 64))
            continue; // a damaged entry says nothing trustworthy about that port
        r.type = *type;
        result.append(r);
        if (result.size() == maxRecords)
            break;
    }
    return result;
}

std::optional<BootloaderRecord> RecoveryStore::find(const QString &port) const
{
    if (port.isEmpty())
        return std::nullopt;
    const QDateTime now = m_now();
    for (const BootloaderRecord &r : records()) {
        if (r.port != port)
            continue;
        // The difference is the record's age in seconds: 604800 still counts, 604801 is expired. A
        // negative age means the clock was set back since; up to an hour of that is accepted. The
        // expired record stays in the file.
        if (!r.when.isValid() || r.when.secsTo(now) > maxAgeSeconds || r.when.secsTo(now) < -3600) {
            diag::line(QStringLiteral("Bootloader record for port ") + port + QStringLiteral(" has expired"));
            return std::nullopt;
        }
        return r;
    }
    return std::nullopt;
}

bool RecoveryStore::remember(const BootloaderRecord &record)
{
    QList<BootloaderRecord> all = records();
    // Removing before appending keeps one record per port and moves a port seen again to the
    // newest end, away from the trimming below.
    all.removeIf([&](const BootloaderRecord &r) { return r.port == record.port; });
    all.append(record);
    if (!all.last().when.isValid())
        all.last().when = m_now();
    while (all.size() > maxRecords)
        all.removeFirst();
    return write(all);
}

void RecoveryStore::forget(const QString &port)
{
    QList<BootloaderRecord> all = records();
    // Without a match nothing is written, so forgetting an unknown port does not create a file.
    if (all.removeIf([&](const BootloaderRecord &r) { return r.port == port; }) > 0)
        write(all);
}

bool RecoveryStore::write(const QList<BootloaderRecord> &records)
{
    QJsonArray devices;
    for (const BootloaderRecord &r : records) {
        // UTC with milliseconds is the form records() parses. An invalid time is written as an
        // empty text and reads back as invalid.
        devices.append(QJsonObject { { QStringLiteral("type"), QString::fromLatin1(toString(r.type)) },
            { QStringLiteral("serial"), r.serial }, { QStringLiteral("port"), r.port },
            { QStringLiteral("version"), r.version },
            { QStringLiteral("when"), r.when.toUTC().toString(Qt::ISODateWithMs) } });
    }
    // Atomic, 0600 in a 0700 directory, never written through a link.
    const ownfiles::WriteResult written = ownfiles::writeOwnFileAtomically(m_dir, QLatin1String(kFileName),
        QJsonDocument(QJsonObject { { QStringLiteral("devices"), devices } }).toJson());
    // A note can come with a successful write too, so `ok` picks the wording.
    if (!written.note.isEmpty())
        diag::line((written.ok ? QStringLiteral("Bootloader records: ")
                               : QStringLiteral("Cannot save bootloader records: "))
            + written.note);
    return written.ok;
}
