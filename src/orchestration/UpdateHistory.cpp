#include "UpdateHistory.h"

#include "Diag.h"
#include "OwnFiles.h"
#include "RecoveryStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSysInfo>
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char kFileName[] = "history.jsonl";
// Held by every append and trim, across processes: a trim reads the file and renames a new one
// over it, and a line appended in between would be lost.
constexpr char kLockName[] = "history.lock";
constexpr int kVersion = 1;

// A line a newer updater wrote: a JSON object whose "v" is a later version. Kept as it is.
bool newerVersionLine(const QByteArray &line)
{
    if (line.size() > UpdateHistory::maxLineBytes)
        return false;
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    // Not an integer: toInt() gives 0.
    return doc.object().value(QLatin1String("v")).toInt() > kVersion;
}

// Printable text of at most `max` characters: what a line holds cannot spill into another or
// into a terminal.
QString clipped(const QString &text, qsizetype max)
{
    QString out;
    out.reserve(std::min(text.size(), max));
    for (const QChar c : text) {
        if (out.size() == max)
            break;
        if (c.unicode() >= 0x20 && c.unicode() != 0x7f)
            out.append(c);
    }
    return out;
}

struct Field {
    const char *name;
    QString HistoryRecord::*member;
    qsizetype max;
};

constexpr Field kFields[] = {
    { "app", &HistoryRecord::appVersion, 64 },
    { "station", &HistoryRecord::station, 128 },
    { "type", &HistoryRecord::type, 32 },
    { "serial", &HistoryRecord::serial, 64 },
    { "before", &HistoryRecord::versionBefore, 64 },
    { "target", &HistoryRecord::target, 64 },
    { "back", &HistoryRecord::versionBack, 64 },
    { "image", &HistoryRecord::imageKey, 1024 },
    { "etag", &HistoryRecord::imageEtag, 128 },
    { "sha256", &HistoryRecord::imageSha256, 64 },
    { "outcome", &HistoryRecord::outcome, 32 },
    { "cause", &HistoryRecord::cause, 32 },
};

} // namespace

HistoryRecord historyRecord(const RunOutcome &outcome, const QDateTime &end, qint64 durationMs,
    const QString &appVersion, const QString &station)
{
    HistoryRecord r;
    r.time = end.toUTC();
    r.appVersion = appVersion;
    r.station = station;
    r.type = QString::fromLatin1(toString(outcome.type));
    r.serial = outcome.serial;
    r.versionBefore = outcome.versionBefore;
    r.target = outcome.target;
    r.versionBack = outcome.versionBack;
    r.imageKey = outcome.imageKey;
    r.imageEtag = outcome.imageEtag;
    r.imageSha256 = outcome.imageSha256;
    r.localImage = outcome.localImage;
    r.imageUnchecked = outcome.imageUnchecked;
    r.outcome = QString::fromLatin1(toString(outcome.end));
    r.cause = QString::fromLatin1(toString(outcome.cause));
    r.durationMs = durationMs;
    return r;
}

QByteArray historyLine(const HistoryRecord &record)
{
    QJsonObject o;
    o[QStringLiteral("v")] = kVersion;
    o[QStringLiteral("time")] = record.time.toUTC().toString(Qt::ISODateWithMs);
    for (const Field &f : kFields)
        o[QLatin1String(f.name)] = clipped(record.*f.member, f.max);
    o[QStringLiteral("ms")] = record.durationMs;
    // Only when set: a store image's line stays as before, and readers ignore names they do not know.
    if (record.localImage)
        o[QStringLiteral("local")] = true;
    if (record.imageUnchecked)
        o[QStringLiteral("unchecked")] = true;
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<HistoryRecord> parseHistoryLine(const QByteArray &line)
{
    if (line.size() > UpdateHistory::maxLineBytes)
        return std::nullopt;
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    // A later version may mean other things by the same names.
    if (o.value(QLatin1String("v")).toInt() != kVersion)
        return std::nullopt;
    HistoryRecord r;
    r.time = QDateTime::fromString(o.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
    if (!r.time.isValid())
        return std::nullopt;
    r.time = r.time.toUTC();
    for (const Field &f : kFields) {
        const QJsonValue v = o.value(QLatin1String(f.name));
        if (!v.isString() && !v.isUndefined())
            return std::nullopt;
        r.*f.member = clipped(v.toString(), f.max);
    }
    r.durationMs = static_cast<qint64>(o.value(QLatin1String("ms")).toDouble(-1));
    // Marks added within version 1: present only when true.
    for (const auto &[name, member] : { std::pair { "local", &HistoryRecord::localImage },
             std::pair { "unchecked", &HistoryRecord::imageUnchecked } }) {
        const QJsonValue v = o.value(QLatin1String(name));
        if (!v.isBool() && !v.isUndefined())
            return std::nullopt;
        r.*member = v.toBool(false);
    }
    return r;
}

QString historyColumns()
{
    return QStringLiteral(
        "Time (UTC)\tStation\tApp\tType\tSerial\tBefore\tTarget\tRead back\tOutcome\tCause\t"
        "Duration (ms)\tImage\tETag\tSHA-256");
}

QString historyText(const HistoryRecord &r)
{
    return QStringList { r.time.toUTC().toString(Qt::ISODate), r.station, r.appVersion, r.type, r.serial,
        r.versionBefore, r.target, r.versionBack, r.outcome, r.cause,
        r.durationMs < 0 ? QString() : QString::number(r.durationMs), r.imageKey, r.imageEtag, r.imageSha256 }
        .join(QLatin1Char('\t'));
}

QList<HistoryRecord> historyOf(const QList<HistoryRecord> &records, const QString &serial, int limit)
{
    QList<HistoryRecord> out;
    for (const HistoryRecord &r : records) {
        if (limit >= 0 && out.size() >= limit)
            break;
        if (serial.isEmpty() || r.serial.compare(serial, Qt::CaseInsensitive) == 0)
            out.append(r);
    }
    return out;
}

UpdateHistory::UpdateHistory(QString dir, int bound)
    : m_dir(dir.isEmpty() ? RecoveryStore::defaultDirectory() : std::move(dir))
    , m_bound(std::max(1, bound))
{
}

QString UpdateHistory::filePath() const
{
    return m_dir + QLatin1Char('/') + QLatin1String(kFileName);
}

qint64 UpdateHistory::maxFileBytes() const
{
    return qint64(m_bound + slack()) * (maxLineBytes + 1);
}

UpdateHistory::Lines UpdateHistory::parse(const QByteArray &bytes) const
{
    Lines out;
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        if (auto r = parseHistoryLine(line)) {
            out.records.append(std::move(*r));
            out.kept.append(line);
        } else if (newerVersionLine(line)) {
            ++out.newer;
            out.kept.append(line);
        } else {
            ++out.damaged;
        }
    }
    if (out.damaged > 0 && out.newer > 0)
        diag::line(QStringLiteral("Skipped %1 corrupt line(s) and %2 line(s) of a newer version in %3")
                       .arg(out.damaged)
                       .arg(out.newer)
                       .arg(filePath()));
    else if (out.damaged > 0)
        diag::line(QStringLiteral("Skipped %1 corrupt line(s) in %2").arg(out.damaged).arg(filePath()));
    else if (out.newer > 0)
        diag::line(
            QStringLiteral("Skipped %1 line(s) of a newer version in %2").arg(out.newer).arg(filePath()));
    if (out.records.size() > m_bound)
        out.records.remove(0, out.records.size() - m_bound);
    return out;
}

QList<HistoryRecord> UpdateHistory::records() const
{
    const ownfiles::ReadResult read = ownfiles::readOwnFile(m_dir, QLatin1String(kFileName), maxFileBytes());
    if (read.status == ownfiles::ReadResult::Status::Missing)
        return {};
    if (read.status != ownfiles::ReadResult::Status::Read) {
        diag::line(QStringLiteral("Ignoring unreadable update history: ") + filePath() + QStringLiteral(" (")
            + read.note + u')');
        return {};
    }
    return parse(read.bytes).records;
}

QList<HistoryRecord> UpdateHistory::newestFirst(const QString &serial, int limit) const
{
    QList<HistoryRecord> all = records();
    std::reverse(all.begin(), all.end());
    return historyOf(all, serial, limit);
}

bool UpdateHistory::append(const HistoryRecord &record) const
{
    const QByteArray line = historyLine(record) + '\n';
    const ownfiles::FileLock lock = ownfiles::lockOwnFile(m_dir, QLatin1String(kLockName));
    if (!lock.note.isEmpty())
        diag::line(QStringLiteral("Update history: ") + lock.note);
    if (!appendLine(line))
        return false;
    // Without the lock another updater may be appending: the record is kept, the trim waits.
    if (lock.held())
        trim(record);
    return true;
}

bool UpdateHistory::appendLine(const QByteArray &line) const
{
    // Never through a link, never someone else's file (OwnFiles.h).
    ownfiles::DirResult dir = ownfiles::ownDirectory(m_dir);
    if (!dir.note.isEmpty())
        diag::line(QStringLiteral("Update history: ") + dir.note);
    if (!dir.fd.isValid())
        return false;
    ownfiles::FileResult file
        = ownfiles::openOwnFile(dir.fd.get(), QLatin1String(kFileName), O_WRONLY | O_APPEND | O_CREAT);
    if (!file.note.isEmpty())
        diag::line(QStringLiteral("Update history: ") + file.note);
    if (!file.fd.isValid())
        return false;
    // One write of one short line: with O_APPEND another updater's line lands before or after it.
    const ssize_t written = ::write(file.fd.get(), line.constData(), size_t(line.size()));
    if (written != line.size()) {
        diag::line(QStringLiteral("Cannot append to the update history: ") + ownfiles::errorText(errno));
        return false;
    }
    return true;
}

void UpdateHistory::trim(const HistoryRecord &appended) const
{
    // Bounded: once well past the bound, the file is rewritten with the newest lines only, each
    // as it was (a newer version's line and fields this version does not know included).
    const ownfiles::ReadResult read = ownfiles::readOwnFile(m_dir, QLatin1String(kFileName), maxFileBytes());
    QList<QByteArray> kept;
    if (read.status == ownfiles::ReadResult::Status::Read) {
        const Lines lines = parse(read.bytes);
        if (lines.kept.size() < m_bound + slack() && lines.damaged == 0)
            return;
        kept = lines.kept.mid(std::max<qsizetype>(0, lines.kept.size() - m_bound));
    } else if (read.status == ownfiles::ReadResult::Status::Refused) {
        // Too large to have been written by us: start again from this record.
        diag::line(QStringLiteral("Update history too large, started afresh: ") + read.note);
        kept = { historyLine(appended) };
    } else {
        return;
    }
    QByteArray bytes;
    for (const QByteArray &line : kept)
        bytes += line + '\n';
    const ownfiles::WriteResult rewritten
        = ownfiles::writeOwnFileAtomically(m_dir, QLatin1String(kFileName), bytes);
    if (!rewritten.note.isEmpty())
        diag::line((rewritten.ok ? QStringLiteral("Update history: ")
                                 : QStringLiteral("Cannot trim the update history: "))
            + rewritten.note);
}

QString UpdateHistory::stationName(const QString &configFile)
{
    const QSettings settings(configFile, QSettings::IniFormat);
    // Cut, not cleaned: the report key encodes every character, so "a\nbc" and "abc" stay two
    // stations; the history line cleans its own copy.
    QString station = settings.value(QStringLiteral("reports/station")).toString().left(128);
    if (!station.isEmpty() && station.back().isHighSurrogate())
        station.chop(1);
    while (station.startsWith(u' '))
        station.remove(0, 1);
    while (station.endsWith(u' '))
        station.chop(1);
    return station.isEmpty() ? QSysInfo::machineHostName() : station;
}
