#pragma once

#include "aws_object.h"

#include <QList>
#include <QStringView>
#include <cstdint>
#include <vector>

// The numbers of a dotted version text: pieces split at ".", empty pieces dropped, and pieces
// that are not an optionally signed decimal in the signed 64-bit range dropped too ("V1.2" -> {2}).
std::vector<std::int64_t> versionPieces(QStringView version);

// -1, 0 or 1 as a is lower than, equal to or higher than b, over the shorter list of pieces only:
// 1.7.2 against 1.7 is 0, and an empty list equals anything.
int compareVersions(QStringView a, QStringView b);

// Strict weak order for a listing: true when a's version is newer than b's. Unlike
// compareVersions, a longer list that starts with the shorter one is newer (1.2.1 > 1.2), and a
// version without numbers is older than any with.
bool isNewerVersion(QStringView a, QStringView b);

// Sorts a listing newest first by the numbers of the versions (not by their text, which would
// put 1.9.0 before 1.10.0). Stable: equal versions keep listing order.
void sortNewestFirst(QList<aws_object> &entries);
