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
#include <mutex>
#include <unistd.h>

namespace {

constexpr char kFileName[] = "history.jsonl";
constexpr int kVersion = 1;

// Appends of this process one at a time: the rewrite must not drop a line appended meanwhile.
std::mutex &appendMutex()
{
    static std::mutex m;
    return m;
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
    const QJsonValue local = o.value(QLatin1String("local"));
    if (!local.isBool() && !local.isUndefined())
        return std::nullopt;
    r.localImage = local.toBool(false);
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

QList<HistoryRecord> UpdateHistory::parse(const QByteArray &bytes, qsizetype *lines, qsizetype *bad) const
{
    QList<HistoryRecord> all;
    qsizetype corrupt = 0;
    qsizetype count = 0;
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        ++count;
        if (auto r = parseHistoryLine(line))
            all.append(std::move(*r));
        else
            ++corrupt;
    }
    if (corrupt > 0)
        diag::line(QStringLiteral("Skipped %1 corrupt line(s) in %2").arg(corrupt).arg(filePath()));
    if (lines)
        *lines = count;
    if (bad)
        *bad = corrupt;
    if (all.size() > m_bound)
        all.remove(0, all.size() - m_bound);
    return all;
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
    return parse(read.bytes, nullptr, nullptr);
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
    const std::lock_guard lock(appendMutex());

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
    file.fd.reset();

    // Bounded: once well past the bound, the file is rewritten with the newest records only.
    const ownfiles::ReadResult read = ownfiles::readOwnFile(m_dir, QLatin1String(kFileName), maxFileBytes());
    QList<HistoryRecord> kept;
    if (read.status == ownfiles::ReadResult::Status::Read) {
        qsizetype lines = 0;
        qsizetype corrupt = 0;
        kept = parse(read.bytes, &lines, &corrupt);
        if (lines < m_bound + slack() && corrupt == 0)
            return true;
    } else if (read.status == ownfiles::ReadResult::Status::Refused) {
        // Too large to have been written by us: start again from this record.
        diag::line(QStringLiteral("Update history too large, started afresh: ") + read.note);
        kept = { record };
    } else {
        return true;
    }
    QByteArray bytes;
    for (const HistoryRecord &r : kept)
        bytes += historyLine(r) + '\n';
    const ownfiles::WriteResult rewritten
        = ownfiles::writeOwnFileAtomically(m_dir, QLatin1String(kFileName), bytes);
    if (!rewritten.note.isEmpty())
        diag::line((rewritten.ok ? QStringLiteral("Update history: ")
                                 : QStringLiteral("Cannot trim the update history: "))
            + rewritten.note);
    return true;
}

QString UpdateHistory::stationName(const QString &configFile)
{
    const QSettings settings(configFile, QSettings::IniFormat);
    const QString station
        = clipped(settings.value(QStringLiteral("reports/station")).toString(), 128).trimmed();
    return station.isEmpty() ? QSysInfo::machineHostName() : station;
}
