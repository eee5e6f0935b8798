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
// 1.7.2 against 1.7 is 0, and an empty list equals anything. For a verdict (up to date, flash
// verified) use orderVersions, which does not let a text without numbers pass as equal.
int compareVersions(QStringView a, QStringView b);

// Whether the text has at least one number piece: without one it cannot be compared at all.
bool hasVersion(QStringView version);

enum class VersionOrder {
    Older, // a < b
    Same, // equal over the shorter list of pieces, as compareVersions() == 0
    Newer, // a > b
    Incomparable, // a or b has no number piece
};

// compareVersions for verdicts: Incomparable where compareVersions would say 0 only because one
// side has no numbers.
VersionOrder orderVersions(QStringView a, QStringView b);

// True when the device reported fewer pieces than the image and they agree on those it has
// ("1.8" against "1.8.1" or "1.8.0"): orderVersions says Same, but the device never told its
// patch level. False when either has no numbers or a piece differs.
bool versionCoversOnlyPrefix(QStringView device, QStringView image);

// Strict weak order for a listing: true when a's version is newer than b's. Unlike
// compareVersions, a longer list that starts with the shorter one is newer (1.2.1 > 1.2), and a
// version without numbers is older than any with.
bool isNewerVersion(QStringView a, QStringView b);

// Sorts a listing newest first by the numbers of the versions (not by their text, which would
// put 1.9.0 before 1.10.0). Stable: equal versions keep listing order; entries without a
// version come last.
void sortNewestFirst(QList<aws_object> &entries);

// The first entry of a newest-first listing whose release type is "release" and that has a
// version; a fresh aws_object (not loaded) when there is none. An entry without a version is
// never the newest release, whatever its place in the listing.
aws_object newestRelease(const QList<aws_object> &newestFirst);
