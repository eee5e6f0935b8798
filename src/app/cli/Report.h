#pragma once

// What the commands print: the device and image records of the --json documents (field names
// documented in docs/cli.md), and the text tables. The tags come with the check's result.

#include "CheckResult.h"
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

QString typeName(DeviceTypes type); // "Corvellian", "Tessaline", "bootloader"

QJsonObject deviceJson(const FoundDevice &device);
QJsonArray imagesJson(const QList<CheckedImage> &images);
// VERSION and TAGS, one row per image (none for no image).
QStringList imagesTable(const QList<CheckedImage> &images);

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
