#pragma once

// A firmware package from a local file, for developer mode: the file is copied into a run
// directory of the app's own, and only that copy is checked, hashed and flashed. A package is a
// zip read with libzip, held to bounds so that a hostile file cannot exhaust the disk or memory
// of whoever flashes it.

#include "DeviceKinds.h"
#include "LogLine.h"

#include <QString>
#include <optional>

namespace localimage {

struct Limits {
    qint64 maxFileBytes = 0; // the zip itself (the user's store/maxImageBytes)
    int maxEntries = 100;
    qint64 maxUnpackedBytes = qint64(256) << 20; // declared and read, over all entries
    qsizetype maxNameBytes = 255; // an entry's name, in UTF-8
    qint64 maxManifestBytes = 64 * 1024;
};
// The image bound the user's settings give the store (store/maxImageBytes) for the file, the rest
// as above.
Limits limitsFor(qint64 maxImageBytes);

// What a file named as the store names images (corvellian_v1.8.zip, tessaline_update_V1.2.zip)
// says of itself; nullopt for any other name. The version has at least one number.
struct Named {
    DeviceTypes type = DeviceTypes::None;
    QString version;
};
std::optional<Named> fromFileName(const QString &fileName);

enum class Refusal {
    None,
    Unreadable, // missing, not a regular file, or an I/O error while copying
    TooLarge, // the file is over maxFileBytes
    NotZip,
    TooManyEntries,
    UnsafeName, // an absolute entry name or one with a ".." component
    LongName, // an entry name over maxNameBytes
    SpecialEntry, // a symbolic link, device or FIFO entry: the tool would unpack it as one
    TooMuchUnpacked, // declared or read over maxUnpackedBytes, or an entry longer than it says
    NoManifest,
    NoImage, // manifest.json names no image (bin_file and dat_file) the package holds
    Damaged, // an entry that cannot be read back intact (checksum, encryption, compression)
};

struct Copy {
    QString path; // the copy, 0600 in `dir`; empty when refused
    QString sha256; // of the copy, hex
    Refusal refusal = Refusal::None;
    QString detail; // for the diagnostics: the system's or libzip's words
};

// Copies `source` into `dir` (a directory of ours) as `name`, reading at most
// limits.maxFileBytes + 1 bytes and hashing what it writes. A file that grows meanwhile is
// refused rather than cut short.
Copy copyInto(const QString &source, const QString &dir, const QString &name, const Limits &limits);

struct Check {
    Refusal refusal = Refusal::None;
    QString detail; // the offending entry name or libzip's error
};

// Opens `path` with libzip and reads every entry back (checksums verified), within `limits`. Every
// entry is a plain file or directory; a top-level manifest.json must name at least one image
// (application, bootloader, softdevice or softdevice_bootloader) whose bin_file and dat_file are
// files of the package, as the flashing tool needs them.
Check checkPackage(const QString &path, const Limits &limits);

// The message-log line that says why `fileName` was refused.
LogLine refusalLine(Refusal refusal, const QString &fileName, const QString &detail, const Limits &limits);

// A file or entry name fit for one log line: control characters replaced, at most 80 characters.
QString printableName(const QString &name);

// Whether an entry name stays inside the package when unpacked: not empty, not absolute, no ".."
// component (with "/" or "\" as separators).
bool safeEntryName(const QString &name);

} // namespace localimage
