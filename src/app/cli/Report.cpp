/*
 * Turns scan results, checked images, history records and store sums into JSON objects and aligned
 * text lines. The JSON side keeps a field present and writes null where its value is unknown, so a
 * reader finds the same names in each record. The text side builds rows of cells and hands them to
 * table(), which does the alignment. Nothing is printed here: the callers get lines and pass them
 * to the console.
 */
#include "Report.h"

namespace cli {

// The bootloader is the one type named here; the others take the name toString() gives them.
QString typeName(DeviceTypes type)
{
    return type == DeviceTypes::DFU ? QStringLiteral("bootloader") : QString::fromLatin1(toString(type));
}

namespace {

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

} // namespace

QJsonObject deviceJson(const FoundDevice &d)
{
    QJsonObject o;
    o[QStringLiteral("node")] = d.node;
    o[QStringLiteral("port")] = d.port ? QJsonValue(*d.port) : QJsonValue();
    o[QStringLiteral("type")] = typeName(d.type);
    o[QStringLiteral("serial")] = textOrNull(d.serial);
    o[QStringLiteral("firmware")] = textOrNull(d.firmware);
    o[QStringLiteral("accessDenied")] = d.accessDenied;
    // The remembered record belongs to an unfinished update: its version is the one listTable()
    // shows after "was being updated to", not what the device runs now.
    if (d.remembered) {
        QJsonObject r;
        r[QStringLiteral("type")] = typeName(d.remembered->type);
        r[QStringLiteral("serial")] = textOrNull(d.remembered->serial);
        r[QStringLiteral("version")] = textOrNull(d.remembered->version);
        o[QStringLiteral("remembered")] = r;
    } else {
        o[QStringLiteral("remembered")] = QJsonValue();
    }
    return o;
}

QJsonArray imagesJson(const QList<CheckedImage> &images)
{
    QJsonArray a;
    for (const CheckedImage &i : images) {
        QJsonObject o;
        o[QStringLiteral("version")] = i.entry->version;
        o[QStringLiteral("releaseType")] = i.entry->releaseType;
        o[QStringLiteral("key")] = i.entry->filename;
        o[QStringLiteral("tags")] = QJsonArray::fromStringList(i.tags);
        // Whether a trusted key vouches for it; without any trusted key every image is unsigned.
        o[QStringLiteral("signature")]
            = i.entry->signedBy.isEmpty() ? QStringLiteral("unsigned") : QStringLiteral("signed");
        o[QStringLiteral("signedBy")]
            = i.entry->signedBy.isEmpty() ? QJsonValue() : QJsonValue(i.entry->signedBy);
        a.append(o);
    }
    return a;
}

QStringList imagesTable(const QList<CheckedImage> &images)
{
    if (images.isEmpty())
        return {};
    QList<QStringList> rows { { QStringLiteral("VERSION"), QStringLiteral("TAGS") } };
    for (const CheckedImage &i : images)
        rows.append({ i.entry->version, i.tags.join(QStringLiteral(", ")) });
    // An image without tags has an empty last cell, so its line would end in the padding after the
    // version; trimming takes that off.
    QStringList lines = table(rows);
    for (QString &l : lines)
        l = l.trimmed();
    return lines;
}

// Two passes: the first finds the widest cell of each column, the second pads to it. A column with
// cells of 4 and 7 characters becomes 9 wide, two of them the gap. The last cell of a row is not
// padded. Rows may differ in length, and no rows give no lines.
QStringList table(const QList<QStringList> &rows)
{
    QList<qsizetype> widths;
    for (const QStringList &row : rows) {
        for (qsizetype i = 0; i < row.size(); ++i) {
            // The index grows by one from 0, so a single append is enough to reach a new column.
            if (widths.size() <= i)
                widths.append(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    QStringList lines;
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        lines << line;
    }
    return lines;
}

QStringList listTable(const QList<FoundDevice> &devices)
{
    QList<QStringList> rows { { QStringLiteral("PORT"), QStringLiteral("NODE"), QStringLiteral("TYPE"),
        QStringLiteral("SERIAL"), QStringLiteral("FIRMWARE"), QStringLiteral("NOTE") } };
    const QString none = QStringLiteral("-");
    for (const FoundDevice &d : devices) {
        QString note;
        // The first fitting reason wins. A denied port comes first, since "did not answer" would
        // blame the device for a missing permission. A device in update mode comes before the
        // empty firmware, so it is not reported as silent.
        if (d.accessDenied) {
            note = QStringLiteral("no access to its port");
        } else if (d.type == DeviceTypes::DFU) {
            // The serial brings its own leading space, so an unknown one leaves no double blank:
            // "update mode: Corvellian A1 was being updated to 2.0". All places are filled by one
            // arg() call, so a "%1" within a serial is not replaced again.
            note = d.remembered
                ? QStringLiteral("update mode: %1%2 was being updated to %3")
                      .arg(typeName(d.remembered->type),
                          d.remembered->serial.isEmpty() ? QString()
                                                         : QStringLiteral(" ") + d.remembered->serial,
                          d.remembered->version)
                : QStringLiteral("update mode: not known which device");
        } else if (d.firmware.isEmpty()) {
            note = QStringLiteral("did not answer");
        }
        rows.append({ d.port.value_or(none), d.node, typeName(d.type), d.serial.isEmpty() ? none : d.serial,
            d.firmware.isEmpty() ? none : d.firmware, note });
    }
    QStringList lines = table(rows);
    for (QString &l : lines)
        l = l.trimmed();
    return lines;
}

} // namespace cli

namespace cli {

QJsonObject historyJson(const HistoryRecord &r)
{
    const auto textOrNull = [](const QString &t) { return t.isEmpty() ? QJsonValue() : QJsonValue(t); };
    QJsonObject o;
    // Written in UTC whatever zone the stored time has, so records from different stations can be
    // compared.
    o[QStringLiteral("time")] = r.time.toUTC().toString(Qt::ISODateWithMs);
    o[QStringLiteral("appVersion")] = textOrNull(r.appVersion);
    o[QStringLiteral("station")] = textOrNull(r.station);
    o[QStringLiteral("type")] = textOrNull(r.type);
    o[QStringLiteral("serial")] = textOrNull(r.serial);
    o[QStringLiteral("from")] = textOrNull(r.versionBefore);
    o[QStringLiteral("to")] = textOrNull(r.target);
    o[QStringLiteral("readBack")] = textOrNull(r.versionBack);
    o[QStringLiteral("image")] = textOrNull(r.imageKey);
    o[QStringLiteral("etag")] = textOrNull(r.imageEtag);
    o[QStringLiteral("sha256")] = textOrNull(r.imageSha256);
    o[QStringLiteral("local")] = r.localImage;
    o[QStringLiteral("unchecked")] = r.imageUnchecked;
    // Outcome and cause are written as stored, unlike the texts above: an empty one stays an empty
    // string, and a cause of "none" does not become null.
    o[QStringLiteral("outcome")] = r.outcome;
    o[QStringLiteral("cause")] = r.cause;
    // A negative duration stands for no value; 0 is a real one and stays 0.
    o[QStringLiteral("durationMs")] = r.durationMs < 0 ? QJsonValue() : QJsonValue(r.durationMs);
    return o;
}

QStringList historyTable(const QList<HistoryRecord> &records)
{
    const auto orDash = [](const QString &t) { return t.isEmpty() ? QStringLiteral("-") : t; };
    QList<QStringList> rows { { QStringLiteral("TIME (UTC)"), QStringLiteral("STATION"),
        QStringLiteral("TYPE"), QStringLiteral("SERIAL"), QStringLiteral("FROM"), QStringLiteral("TO"),
        QStringLiteral("READ BACK"), QStringLiteral("OUTCOME"), QStringLiteral("CAUSE"),
        QStringLiteral("SECONDS"), QStringLiteral("IMAGE") } };
    for (const HistoryRecord &r : records) {
        // The table shows less than the JSON record: the time is cut to seconds, a cause of "none"
        // becomes a dash, and 83400 ms reads "83.4".
        rows.append({ r.time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), orDash(r.station),
            orDash(r.type), orDash(r.serial), orDash(r.versionBefore), orDash(r.target),
            orDash(r.versionBack), r.outcome,
            r.cause == QLatin1String("none") ? QStringLiteral("-") : r.cause,
            r.durationMs < 0 ? QStringLiteral("-") : QString::number(double(r.durationMs) / 1000.0, 'f', 1),
            orDash(r.imageKey) });
    }
    // No trimming is needed here: the last cell is at least a dash, and table() leaves it
    // unpadded.
    return table(rows);
}

QJsonArray storeSummaryJson(const ReportSummary &summary)
{
    QJsonArray a;
    for (const VersionSummary &v : summary.versions) {
        QJsonObject o;
        o[QStringLiteral("target")] = v.target;
        o[QStringLiteral("runs")] = v.runs;
        o[QStringLiteral("verified")] = v.verified;
        o[QStringLiteral("failed")] = v.failed;
        o[QStringLiteral("notVerified")] = v.notVerified;
        o[QStringLiteral("stations")] = QJsonArray::fromStringList(v.stations);
        a.append(o);
    }
    return a;
}

QStringList storeSummaryTable(const ReportSummary &summary)
{
    QList<QStringList> rows { { QStringLiteral("TARGET"), QStringLiteral("RUNS"), QStringLiteral("VERIFIED"),
        QStringLiteral("FAILED"), QStringLiteral("NOT VERIFIED"), QStringLiteral("STATIONS") } };
    for (const VersionSummary &v : summary.versions) {
        // The last cell gives the number of stations and then their names: A and B read "2 (A,
        // B)", and no station reads "0 ()".
        rows.append({ v.target, QString::number(v.runs), QString::number(v.verified),
            QString::number(v.failed), QString::number(v.notVerified),
            QStringLiteral("%1 (%2)").arg(v.stations.size()).arg(v.stations.join(QStringLiteral(", "))) });
    }
    return table(rows);
}

} // namespace cli
