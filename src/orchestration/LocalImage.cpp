/*
 * Takes a firmware zip from outside and decides whether it may be flashed. copyInto makes an
 * owner-only copy and hashes the bytes as it writes them. checkPackage then judges a package in
 * stages, cheapest first: opening, entry count, listed names and sizes, reading the data back, and
 * last the manifest. Later stages rely on what earlier ones established, so their order matters.
 * The first failure ends the work with a Refusal and a detail, from which refusalLine builds the
 * user's message.
 */
#include "LocalImage.h"

#include "OwnFiles.h"
#include "StoreLayout.h"
#include "Versions.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace localimage {

namespace {

constexpr qsizetype kChunk = 64 * 1024;
const char kManifest[] = "manifest.json";

// The text returned by zip_error_strerror belongs to `e`, so it is copied into a QString before
// zip_error_fini frees it.
QString zipErrorText(int code)
{
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&e));
    zip_error_fini(&e);
    return text;
}

} // namespace

QString printableName(const QString &name)
{
    QString out;
    for (const QChar c : name) {
        // The length counts UTF-16 units already written. A name of 100 plain letters gives its
        // first 80 and an ellipsis, while one of exactly 80 leaves the loop unchanged.
        if (out.size() >= 80) {
            out += QStringLiteral("…");
            break;
        }
        // A newline or tab in a name would break up the log line, so each control character
        // becomes one "?".
        out += (c.unicode() < 0x20 || c.unicode() == 0x7f) ? QChar(u'?') : c;
    }
    return out;
}

namespace {

// write() may take only part of the data, so the loop moves on by what was taken until nothing is
// left. A signal that interrupts the call is no failure and the same bytes are tried again. A size
// of zero succeeds without a write.
bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// Owns an open archive for one scope. zip_discard closes it without writing anything back, so the
// package on disk stays as it was hashed.
struct ZipArchive {
    zip_t *archive = nullptr;
    ~ZipArchive()
    {
        if (archive)
            zip_discard(archive);
    }
};

// Owns one opened entry. It has to be declared in a scope inside that of its ZipArchive, so that
// the entry is closed before the archive goes.
struct ZipFile {
    zip_file_t *file = nullptr;
    ~ZipFile()
    {
        if (file)
            zip_fclose(file);
    }
};

} // namespace

Limits limitsFor(qint64 maxImageBytes)
{
    Limits l;
    l.maxFileBytes = maxImageBytes;
    return l;
}

std::optional<Named> fromFileName(const QString &fileName)
{
    // The version starts with a digit and has at most 64 characters, with no separators or spaces
    // among them.
    static const QRegularExpression versionRe(QStringLiteral("^[0-9][0-9A-Za-z._+-]{0,63}$"));
    if (!fileName.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive))
        return std::nullopt;
    const QString stem = fileName.chopped(4);
    for (const DeviceKind &kind : devicekinds::products()) {
        const DeviceTypes type = kind.type;
        // The store's own prefix, and the plain "<type>_v" a developer would write.
        const QStringList prefixes { storeLayout(type)->prefix,
            QString::fromLatin1(QByteArrayView(kind.displayName)).toLower() + QStringLiteral("_v") };
        // Both prefixes are tried in turn, and a remainder that is no version moves on to the next
        // prefix or product. With the prefix "corvellian_v", the stem "corvellian_v1.8" leaves
        // "1.8".
        for (const QString &prefix : prefixes) {
            if (!stem.startsWith(prefix, Qt::CaseInsensitive))
                continue;
            const QString version = stem.mid(prefix.size());
            if (versionRe.match(version).hasMatch() && hasVersion(version))
                return Named { type, version };
        }
    }
    return std::nullopt;
}

bool safeEntryName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(u'/') || name.startsWith(u'\\'))
        return false;
    // "C:foo" is absolute to a Windows unpacker.
    if (name.size() >= 2 && name[1] == u':')
        return false;
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    // Only a whole component equal to ".." is refused: "a/../b" and "a\..\b" fail, while "a..b"
    // passes. The empty last part of a directory name such as "dir/" is allowed.
    for (const QString &part : name.split(separators)) {
        if (part == QLatin1String(".."))
            return false;
    }
    return true;
}

Copy copyInto(const QString &source, const QString &dir, const QString &name, const Limits &limits)
{
    Copy copy;
    // Clears the path on each refusal, so a caller never gets a path together with a refusal.
    auto refuse = [&copy](Refusal r, QString detail) {
        copy.refusal = r;
        copy.detail = std::move(detail);
        copy.path.clear();
        return copy;
    };
    // Non-blocking: a FIFO in the file's place must not hang the run.
    ownfiles::Fd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.isValid())
        return refuse(Refusal::Unreadable, ownfiles::errorText(errno));
    struct stat st { };
    // Asks the open descriptor, not the path, so the file that is examined is the one read below
    // even if the name is pointed elsewhere meanwhile.
    if (::fstat(in.get(), &st) != 0)
        return refuse(Refusal::Unreadable, ownfiles::errorText(errno));
    if (!S_ISREG(st.st_mode))
        return refuse(Refusal::Unreadable, QStringLiteral("not a regular file"));
    if (st.st_size > limits.maxFileBytes)
        return refuse(Refusal::TooLarge, QStringLiteral("%1 bytes").arg(st.st_size));

    // O_NOFOLLOW refuses a directory whose last path component is a symbolic link. The copy is
    // then created relative to this descriptor, so it lands in the directory opened here.
    ownfiles::Fd dirFd(
        ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.isValid())
        return refuse(Refusal::Unreadable, ownfiles::errorText(errno));
    // O_EXCL makes an existing `name` an error: nothing is overwritten, and the caller must pick a
    // name not yet used in `dir`.
    ownfiles::Fd out(::openat(dirFd.get(), QFile::encodeName(name).constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.isValid())
        return refuse(Refusal::Unreadable, ownfiles::errorText(errno));
    copy.path = dir + u'/' + name;

    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(kChunk, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), static_cast<size_t>(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(Refusal::Unreadable, ownfiles::errorText(errno));
        if (n == 0)
            break;
        total += n;
        // Grown since the look at its size: refused, not cut short.
        if (total > limits.maxFileBytes)
            return refuse(Refusal::TooLarge, QStringLiteral("more than %1 bytes").arg(limits.maxFileBytes));
        if (!writeAll(out.get(), buffer.constData(), n))
            return refuse(Refusal::Unreadable, ownfiles::errorText(errno));
        // Hashes the same buffer that was just written, and only its first n bytes, as the rest of
        // it is uninitialized or left from an earlier read.
        hash.addData(QByteArrayView(buffer.constData(), n));
    }
    // Write errors the system has held back can surface here, so the hash is handed out only after
    // the data has been flushed.
    if (::fsync(out.get()) != 0)
        return refuse(Refusal::Unreadable, ownfiles::errorText(errno));
    copy.sha256 = QString::fromLatin1(hash.result().toHex());
    return copy;
}

namespace {

// What listEntries learns and the later stages use. `declared` is filled in archive order, so
// position i belongs to the zip entry with index i.
struct Entries {
    QList<zip_uint64_t> declared; // uncompressed sizes, by index
    QSet<QString> files; // names of the plain files
    std::optional<zip_uint64_t> manifest; // index of the top-level manifest.json
};

// A plain file or a directory. Only a Unix zip says more: its mode rides in the upper 16 bits
// of the external attributes, and a link there would be unpacked as a link.
bool plainEntry(zip_t *zip, zip_uint64_t index)
{
    // Attributes that cannot be read count as not plain, so the entry is refused.
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0)
        return false;
    if (opsys != ZIP_OPSYS_UNIX)
        return true;
    // A link stored with mode 0120777 gives 0120000 after the mask and is refused. A type of 0
    // means that the mode names no kind, and is accepted.
    const auto type = (attributes >> 16) & S_IFMT;
    return type == 0 || type == S_IFREG || type == S_IFDIR;
}

// Names, kinds and declared sizes: nothing is inflated for a package that says it is too big.
std::optional<Check> listEntries(zip_t *zip, zip_int64_t count, const Limits &limits, Entries &out)
{
    const auto refuse = [](Refusal r, QString detail) { return Check { r, std::move(detail) }; };
    qint64 declaredTotal = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)
            || !(st.valid & ZIP_STAT_SIZE))
            return refuse(Refusal::Damaged, QString::fromUtf8(zip_strerror(zip)));
        const QByteArray rawName(st.name);
        const QString name = QString::fromUtf8(rawName);
        // Measured on the raw bytes, since a name with non-ASCII letters has more bytes than
        // characters.
        if (rawName.size() > limits.maxNameBytes)
            return refuse(Refusal::LongName, printableName(name));
        if (!safeEntryName(name))
            return refuse(Refusal::UnsafeName, printableName(name));
        if (!plainEntry(zip, index))
            return refuse(Refusal::SpecialEntry, printableName(name));
        // Compares with the room left instead of adding first, so a huge declared size cannot
        // overflow the sum. declaredTotal never passes the bound, so the difference is not
        // negative. With 256 MB allowed and 200 MB declared so far, an entry of more than 56 MB is
        // refused.
        if (st.size > static_cast<zip_uint64_t>(limits.maxUnpackedBytes - declaredTotal))
            return refuse(Refusal::TooMuchUnpacked,
                QStringLiteral("declared sizes over the bound at ") + printableName(name));
        declaredTotal += static_cast<qint64>(st.size);
        out.declared.append(st.size);
        // Directory entries end in "/" and are left out, so a manifest cannot name one as an image
        // file.
        if (!name.endsWith(u'/'))
            out.files.insert(name);
        if (name == QLatin1String(kManifest))
            out.manifest = index;
    }
    return std::nullopt;
}

// Every entry read back: checksums verified, and no entry may give more than it declared. The
// manifest's bytes are kept, up to its bound.
std::optional<Check> readBack(zip_t *zip, const Entries &entries, const Limits &limits, QByteArray &manifest)
{
    const auto refuse = [](Refusal r, QString detail) { return Check { r, std::move(detail) }; };
    QByteArray buffer(kChunk, Qt::Uninitialized);
    qint64 readTotal = 0;
    for (qsizetype i = 0; i < entries.declared.size(); ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        ZipFile file { zip_fopen_index(zip, index, 0) };
        if (!file.file)
            return refuse(Refusal::Damaged, QString::fromUtf8(zip_strerror(zip)));
        qint64 entryBytes = 0;
        for (;;) {
            const zip_int64_t n
                = zip_fread(file.file, buffer.data(), static_cast<zip_uint64_t>(buffer.size()));
            if (n < 0)
                return refuse(Refusal::Damaged, QString::fromUtf8(zip_file_strerror(file.file)));
            // Reading on until 0 matters even after the last byte has come: libzip compares the
            // checksum at the end of the entry and reports a mismatch as a negative result.
            if (n == 0)
                break;
            entryBytes += n;
            readTotal += n;
            // An entry that declares 10 bytes is refused as soon as it has given 11. While entries
            // keep to their declarations, the total stays in bounds too, since listEntries limited
            // the sum.
            if (static_cast<zip_uint64_t>(entryBytes) > entries.declared[i]
                || readTotal > limits.maxUnpackedBytes)
                return refuse(
                    Refusal::TooMuchUnpacked, QStringLiteral("entry %1 gives more than it declares").arg(i));
            // Appending stops once the bound has been passed, so memory stays limited while the
            // manifest still shows that it is too long. With a bound of 65536, a manifest of 65537
            // bytes is kept whole and namesItsImages rejects it by its size.
            if (entries.manifest == index && manifest.size() <= limits.maxManifestBytes)
                manifest += QByteArrayView(buffer.constData(), qsizetype(n));
        }
    }
    return std::nullopt;
}

// The images the flashing tool would look for in manifest.json: at least one, each with both
// of its files in the package.
bool namesItsImages(const QByteArray &manifest, const QSet<QString> &files, const Limits &limits)
{
    if (manifest.size() > limits.maxManifestBytes)
        return false;
    // Broken JSON, or a missing or mistyped "manifest" value, yields an empty object, so no image
    // is counted and the package is refused.
    const QJsonObject images
        = QJsonDocument::fromJson(manifest).object().value(QLatin1String("manifest")).toObject();
    int named = 0;
    for (const char *kind : { "application", "bootloader", "softdevice", "softdevice_bootloader" }) {
        const QJsonValue image = images.value(QLatin1String(kind));
        if (image.isUndefined())
            continue;
        // A missing or non-string value gives an empty name, which is never in `files` because
        // listEntries refuses empty entry names. One incomplete image refuses the package, even
        // beside a complete one.
        const QString bin = image.toObject().value(QLatin1String("bin_file")).toString();
        const QString dat = image.toObject().value(QLatin1String("dat_file")).toString();
        if (!files.contains(bin) || !files.contains(dat))
            return false;
        ++named;
    }
    return named > 0;
}

} // namespace

Check checkPackage(const QString &path, const Limits &limits)
{
    int error = 0;
    // ZIP_CHECKCONS adds libzip's stricter consistency checks, so a file may be refused as damaged
    // here before any entry is looked at.
    ZipArchive zip { zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error) };
    if (!zip.archive)
        return { error == ZIP_ER_NOZIP ? Refusal::NotZip : Refusal::Damaged, zipErrorText(error) };
    const zip_int64_t count = zip_get_num_entries(zip.archive, 0);
    if (count < 0 || count > limits.maxEntries)
        return { Refusal::TooManyEntries, QString::number(count) };
    Entries entries;
    // Must come before readBack, which takes its list of entries and their size limits from here.
    if (auto refused = listEntries(zip.archive, count, limits, entries))
        return *refused;
    if (!entries.manifest)
        return { Refusal::NoManifest, {} };
    QByteArray manifest;
    if (auto refused = readBack(zip.archive, entries, limits, manifest))
        return *refused;
    if (!namesItsImages(manifest, entries.files, limits))
        return { Refusal::NoImage, {} };
    return {};
}

LogLine refusalLine(Refusal refusal, const QString &fileName, const QString &detail, const Limits &limits)
{
    // Shifting by 20 rounds down to whole units of 1048576 bytes: a bound of 300000000 is shown as
    // 286.
    const QString mb = QString::number(limits.maxFileBytes >> 20);
    LogLine why;
    // The macro only marks the texts for translation and leaves the English pointer in place;
    // LogLine translates when it renders. `detail` reaches the user for UnsafeName and
    // SpecialEntry alone. None returns early, without the closing sentence added below.
    switch (refusal) {
    case Refusal::None:
        return {};
    case Refusal::Unreadable:
        why = LogLine(QT_TRANSLATE_NOOP("Messages", "Image refused: %1 cannot be read."), { fileName });
        break;
    case Refusal::TooLarge:
        why = LogLine(
            QT_TRANSLATE_NOOP("Messages", "Image refused: %1 is larger than %2 MB."), { fileName, mb });
        break;
    case Refusal::NotZip:
        why = LogLine(QT_TRANSLATE_NOOP("Messages",
                          "Image refused: %1 is not a zip file, so it is not a firmware package."),
            { fileName });
        break;
    case Refusal::TooManyEntries:
        why = LogLine(QT_TRANSLATE_NOOP("Messages", "Image refused: %1 holds more than %2 files."),
            { fileName, QString::number(limits.maxEntries) });
        break;
    case Refusal::UnsafeName:
        why = LogLine(QT_TRANSLATE_NOOP("Messages",
                          "Image refused: %1 holds a file that would be unpacked outside the package (%2)."),
            { fileName, detail });
        break;
    case Refusal::TooMuchUnpacked:
        why = LogLine(QT_TRANSLATE_NOOP("Messages", "Image refused: %1 would unpack to more than %2 MB."),
            { fileName, QString::number(limits.maxUnpackedBytes >> 20) });
        break;
    case Refusal::LongName:
        why = LogLine(
            QT_TRANSLATE_NOOP("Messages", "Image refused: %1 holds a file name longer than %2 bytes."),
            { fileName, QString::number(limits.maxNameBytes) });
        break;
    case Refusal::SpecialEntry:
        why = LogLine(
            QT_TRANSLATE_NOOP("Messages",
                "Image refused: %1 holds a link or special file (%2), which a firmware package never "
                "does."),
            { fileName, detail });
        break;
    case Refusal::NoImage:
        why = LogLine(QT_TRANSLATE_NOOP("Messages",
                          "Image refused: the manifest.json of %1 names no firmware image that the package "
                          "holds, so it cannot be flashed."),
            { fileName });
        break;
    case Refusal::NoManifest:
        why = LogLine(QT_TRANSLATE_NOOP("Messages",
                          "Image refused: %1 has no manifest.json, so it is not a firmware package."),
            { fileName });
        break;
    case Refusal::Damaged:
        why = LogLine(
            QT_TRANSLATE_NOOP("Messages", "Image refused: %1 is damaged and cannot be read back intact."),
            { fileName });
        break;
    }
    return why + LogLine(QT_TRANSLATE_NOOP("Messages", " The device was not changed."));
}

} // namespace localimage
