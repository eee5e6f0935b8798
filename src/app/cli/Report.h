#pragma once

// What the commands print: the tags of a catalog entry, the device and image records of the
// --json documents (field names documented in docs/cli.md), and the text tables.

#include "DeviceScan.h"
#include "UpdateHistory.h"
#include "UpdateReports.h"
#include "aws_object.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace cli {

// The entry's release type, then "recommended" for the newest release and "current" for the
// version the device runs (`firmware`, empty when not known).
QStringList imageTags(const aws_object &entry, const aws_object &latest, const QString &firmware);

// Whether `latest` is newer than `firmware`; a device in update mode (no firmware read) always
// needs one when a release is known.
bool updateAvailable(const aws_object &latest, const QString &firmware, bool inBootloader);

QString typeName(DeviceTypes type); // "Corvellian", "Tessaline", "bootloader"

QJsonObject deviceJson(const FoundDevice &device);
QJsonArray imagesJson(const QList<aws_object> &images, const aws_object &latest, const QString &firmware);

// Columns padded to their widest cell, two spaces apart; the first row is the header.
QStringList table(const QList<QStringList> &rows);

QStringList listTable(const QList<FoundDevice> &devices);

// `history`: one record of the --json document, and the text table (records newest first).
QJsonObject historyJson(const HistoryRecord &record);
QStringList historyTable(const QList<HistoryRecord> &records);
// `history --store`: the per-version sums, as JSON and as a table (newest version first).
QJsonArray storeSummaryJson(const ReportSummary &summary);
QStringList storeSummaryTable(const ReportSummary &summary);

} // namespace cli
