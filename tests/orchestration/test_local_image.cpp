// Developer mode's local image: a DFU package from a file is copied, checked with libzip and only
// then flashed; every bad file is refused before the device is touched.
#include "LocalImage.h"
#include "RecoveryStore.h"
#include "ViewModelHarness.h"

#include <QCryptographicHash>
#include <QFile>
#include <cstring>
#include <sys/stat.h>
#include <zip.h>

namespace {

using namespace std::chrono_literals;

const QByteArray kManifest = R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat"}}})";
const QByteArray kApp = QByteArray(4096, '\x5a');
const QByteArray kDat = QByteArray(128, '\x3c');
constexpr qint64 kMiB = qint64(1) << 20;

struct Entry {
    QByteArray name;
    QByteArray data; // ignored when zeros > 0; a link's target
    zip_uint64_t zeros = 0; // a highly compressible body of this many zero bytes, made as it is read
    bool link = false; // a symbolic link, as Info-ZIP stores one from a Unix system
};

// Zeros on demand: a bomb's body is never held in memory.
zip_int64_t zerosSource(void *state, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    // The pair was allocated in writeZip and belongs to the zip source from then on; it is deleted
    // at ZIP_SOURCE_FREE.
    auto *z = static_cast<std::pair<zip_uint64_t, zip_uint64_t> *>(state); // size, position
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        z->second = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // Hands out what is asked for or what is left, and 0 once the end is reached, which libzip
        // takes as the end of the data. With a size of 10000 and requests of 8192 the calls return
        // 8192, 1808 and 0.
        const zip_uint64_t n = std::min(len, z->first - z->second);
        std::memset(data, 0, n);
        z->second += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto *st = static_cast<zip_stat_t *>(data);
        zip_stat_init(st);
        st->size = z->first;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: {
        auto *e = static_cast<int *>(data);
        e[0] = e[1] = 0;
        return 2 * sizeof(int);
    }
    case ZIP_SOURCE_FREE:
        delete z;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // Seeking is not listed, so libzip may only read this source from front to back. The -1
        // ends the argument list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        return -1;
    }
}

// Writes the entries to path in their order, replacing what is there. It returns void because
// googletest's ASSERT macros need that; a failed ASSERT leaves only this helper, and the calling
// test goes on.
void writeZip(const QString &path, const QList<Entry> &entries)
{
    int error = 0;
    zip_t *z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr) << error;
    for (const Entry &e : entries) {
        // Neither source copies its body here: libzip reads them during zip_close. The buffers
        // stay owned by entries (the final 0), which outlives the call, while the zeros' pair
        // passes to the source.
        zip_source_t *src = e.zeros
            ? zip_source_function(z, zerosSource, new std::pair<zip_uint64_t, zip_uint64_t>(e.zeros, 0))
            : zip_source_buffer(z, e.data.constData(), static_cast<zip_uint64_t>(e.data.size()), 0);
        ASSERT_NE(src, nullptr);
        const zip_int64_t index = zip_file_add(z, e.name.constData(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << zip_strerror(z);
        // Level 1 is the fastest, and zeros still shrink so far that a 257 MiB body makes a file
        // well under the 64 MB image bound. The refusal is then about the unpacked size, not the
        // file's.
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
        if (e.link) {
            // The Unix file mode sits in the upper 16 bits of the external attributes: S_IFLNK |
            // 0777 is 0xA1FF, giving 0xA1FF0000. The cast comes before the shift because the
            // result would not fit a signed int. The entry's data then serves as the link's
            // target.
            ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                          zip_uint32_t(S_IFLNK | 0777) << 16),
                0);
        }
    }
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// Reads four bytes stored lowest first, working down from the highest address: 00 10 00 00 gives
// 0x1000. The cast to quint8 keeps bytes from 0x80 up from being sign-extended into the higher
// bits. The caller sees to it that at + 3 is inside b.
quint32 le32(const QByteArray &b, qsizetype at)
{
    quint32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<quint8>(b[at + i]);
    return v;
}

// The reverse of le32, overwriting four bytes in place: 4096 is stored as 00 10 00 00. The array's
// length does not change, so offsets found before stay valid.
void putLe32(QByteArray &b, qsizetype at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Makes the zip at `path` declare `size` uncompressed bytes for `name`, in its central directory
// and its local header alike (so it stays consistent to a checker): a package that lies.
void declareSize(const QString &path, const QByteArray &name, quint32 size)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray b = f.readAll();
    f.close();
    bool patched = false;
    // Each match is taken as a central directory header. From there, the uncompressed size is at
    // 24, the name's length at 28, the local header's offset at 42 and the name itself at 46.
    for (qsizetype i = b.indexOf("PK\x01\x02"); i >= 0; i = b.indexOf("PK\x01\x02", i + 4)) {
        // The length has only 16 bits; le32 also picks up the extra field's length behind it,
        // which the mask removes.
        const quint32 nameLength = le32(b, i + 28) & 0xffff;
        if (b.mid(i + 46, nameLength) != name)
            continue;
        // All ones means that the true size is held in a zip64 extra field, which a patch here
        // would leave unchanged.
        ASSERT_NE(le32(b, i + 24), 0xffffffffu) << "zip64 sizes are not patched here";
        putLe32(b, i + 24, size);
        // The local header is found through the offset stored in the directory, then checked by
        // its signature. Its uncompressed size sits at 22, not 24.
        const qsizetype local = le32(b, i + 42);
        ASSERT_EQ(b.mid(local, 4), QByteArray("PK\x03\x04"));
        putLe32(b, local + 22, size);
        patched = true;
    }
    ASSERT_TRUE(patched);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(b);
}

QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each test gets its own two directories: images holds the files a developer would pick, copies is
// where the engine puts what it flashes. Keeping them apart lets a test check that the copy was
// used and then removed.
class LocalImage : public ViewModelHarness {
protected:
    void SetUp() override
    {
        ViewModelHarness::SetUp();
        ASSERT_TRUE(images.isValid());
        ASSERT_TRUE(copies.isValid());
        AppState::shared().setDevModeEnabled(true);
    }

    // maxImageBytes is read once, here, so a test has to set it before the call. Above 0, the
    // harness's awsManager is replaced by one with that bound over the same store.
    void startModel()
    {
        Engine::Environment env = environment();
        env.imageDir = copies.path();
        if (maxImageBytes > 0) {
            Settings settings;
            settings.maxImageBytes = maxImageBytes;
            env.aws = std::make_unique<awsManager>(settings, store);
        }
        startWith(std::move(env), fakeMonitor());
    }

    QString file(const QString &name) const { return images.path() + u'/' + name; }
    const RunOutcome &outcome() const { return model->lastUpdate.get().outcome; }

    bool flashed() const
    {
        const auto calls = runner->calls();
        return std::any_of(calls.cbegin(), calls.cend(),
            [](const FakeProcessRunner::Call &c) { return c.arguments.contains(QStringLiteral("-pkg")); });
    }

    // What the flashing tool was handed with -pkg in its last call.
    QString packageFlashed() const
    {
        // The calls have to include a flash and end with it: back() needs at least one call, and
        // without -pkg the index would come out as 0, the first argument.
        const auto calls = runner->calls();
        const QStringList &args = calls.back().arguments;
        return args.value(args.indexOf(QStringLiteral("-pkg")) + 1);
    }

    // The flash: while the tool "runs", `during` looks at things; then the device comes back on
    // firmware 1.`minor` at ACM0, port 1-1.
    void flashThenComeBack(quint16 minor, std::function<void()> during = {})
    {
        runner->queue(kTool, FakeProcessRunner::output(kHelp));
        toolFlashesAndDeviceComesBack(minor, std::move(during));
    }

    QTemporaryDir images;
    QTemporaryDir copies;
    qint64 maxImageBytes = 0; // the settings' bound; 0: the default
};

TEST_F(LocalImage, ANamedImageIsFlashedFromItsCopyAndVerified)
{
    script->present = { corvellian() };
    startModel();
    settle();
    const QString path = file("corvellian_v1.8.zip");
    writeZip(path, { { "manifest.json", kManifest }, { "app.bin", kApp }, { "app.dat", kDat } });
    const QByteArray chosen = readAll(path);

    // The developer rebuilds the file while it is being flashed: what is flashed stays what was copied.
    QByteArray seenByTool;
    // The lambda runs while the tool is at work. It overwrites the chosen file with another
    // app.bin of the same 4096 bytes, then reads the path the tool was given, so a flash from the
    // original file would show.
    flashThenComeBack(8, [&] {
        writeZip(path,
            { { "manifest.json", kManifest }, { "app.bin", QByteArray(4096, '\x11') }, { "app.dat", kDat } });
        seenByTool = readAll(packageFlashed());
    });
    model->startLocalUpdate(path);
    settle();

    EXPECT_EQ(outcome().end, RunEnd::Verified) << log().join('\n').toStdString();
    EXPECT_TRUE(outcome().localImage);
    EXPECT_EQ(outcome().imageKey, "corvellian_v1.8.zip");
    EXPECT_EQ(outcome().target, "1.8");
    EXPECT_EQ(outcome().imageSha256, sha256(chosen));
    EXPECT_NE(readAll(path), chosen);
    EXPECT_EQ(seenByTool, chosen);
    EXPECT_NE(packageFlashed(), path);
    EXPECT_TRUE(packageFlashed().startsWith(copies.path() + u'/'));
    EXPECT_TRUE(log().contains("Local image corvellian_v1.8.zip, SHA-256 " + sha256(chosen) + "."));
    EXPECT_EQ(log().last(), "Verified: the Corvellian now runs firmware 1.8.");
    // The copy goes with the run.
    EXPECT_TRUE(QDir(copies.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    settle();
    const auto records = model->engine().history().newestFirst();
    ASSERT_FALSE(records.isEmpty());
    EXPECT_TRUE(records.first().localImage);
    EXPECT_EQ(records.first().imageKey, "corvellian_v1.8.zip");
    EXPECT_EQ(records.first().imageSha256, sha256(chosen));
}

TEST_F(LocalImage, AnUnnamedImageOfTheChosenTypeSaysWhatCameBack)
{
    script->present = { corvellian() };
    startModel();
    settle();
    const QString path = file("app_dfu_package.zip");
    writeZip(path, { { "manifest.json", kManifest }, { "app.bin", kApp }, { "app.dat", kDat } });
    flashThenComeBack(9);
    // The file name does not follow the store's pattern, so the type comes from the argument and
    // no version is known. The device does return with 1.9, but with no target to compare, the run
    // ends Unverified, not Failed.
    model->startLocalUpdate(path, DeviceTypes::Corvellian);
    settle();

    EXPECT_EQ(outcome().end, RunEnd::Unverified) << log().join('\n').toStdString();
    EXPECT_EQ(outcome().versionBack, "1.9");
    EXPECT_TRUE(outcome().target.isEmpty());
    EXPECT_EQ(log().last(),
        "The Corvellian came back with firmware 1.9. The local image's version is not known, so the update "
        "could not be verified.");
}

// A local image's version is not a store version: a restart must not offer the store's image of
// that number as the one to finish with.
TEST_F(LocalImage, AFailedFlashLeavesARecordWithoutVersion)
{
    script->present = { corvellian() };
    startModel();
    settle();
    const QString path = file("corvellian_v1.8.zip");
    writeZip(path, { { "manifest.json", kManifest }, { "app.bin", kApp }, { "app.dat", kDat } });
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    // Exit code 1 makes the run fail in the flash itself, which is when a recovery record has to
    // stay behind.
    runner->queue(kTool, FakeProcessRunner::output("flash failed", 1));
    model->startLocalUpdate(path);
    settle();

    EXPECT_EQ(outcome().cause, RunCause::ToolFailed) << log().join(QLatin1Char(10)).toStdString();
    // A new RecoveryStore over the same path sees what a restarted app would. The record keeps the
    // type but no version, though the file name gives 1.8.
    const auto records = RecoveryStore(state.path()).records();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().type, DeviceTypes::Corvellian);
    EXPECT_TRUE(records.first().version.isEmpty());
}

TEST_F(LocalImage, OutsideDeveloperModeNothingRuns)
{
    script->present = { corvellian() };
    startModel();
    settle();
    // Switched off after the model has started, and with a package that would otherwise be
    // flashed, so the mode has to be looked at when the update is asked for.
    AppState::shared().setDevModeEnabled(false);
    const QString path = file("corvellian_v1.8.zip");
    writeZip(path, { { "manifest.json", kManifest }, { "app.bin", kApp }, { "app.dat", kDat } });
    model->startLocalUpdate(path);
    settle();
    EXPECT_EQ(model->lastUpdate.get().run, 0);
    EXPECT_TRUE(runner->calls().empty());
}

// make writes the file at the path it gets, or does nothing to have a missing one. Each line is
// matched whole, so where a file breaks several rules the row also fixes which one is reported.
struct RefusalRow {
    const char *name;
    const char *fileName;
    std::function<void(const QString &path)> make;
    RunCause cause;
    const char *line; // the refusal as logged, %1 the file name
    qint64 maxImageBytes = 0; // store/maxImageBytes in the user's settings; 0: the default
};

void PrintTo(const RefusalRow &row, std::ostream *os)
{
    *os << row.name;
}

class Refusals : public LocalImage, public ::testing::WithParamInterface<RefusalRow> { };

TEST_P(Refusals, ABadFileIsRefusedBeforeTheDeviceIsTouched)
{
    const RefusalRow &row = GetParam();
    script->present = { corvellian() };
    maxImageBytes = row.maxImageBytes;
    startModel();
    settle();
    const QString path = file(QString::fromLatin1(row.fileName));
    row.make(path);
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    model->startLocalUpdate(path, DeviceTypes::Corvellian);
    settle();

    EXPECT_EQ(outcome().end, RunEnd::Failed);
    EXPECT_EQ(outcome().cause, row.cause) << toString(outcome().cause);
    EXPECT_FALSE(flashed());
    QString line = QString::fromUtf8(row.line);
    line.replace(QStringLiteral("%1"), QString::fromLatin1(row.fileName));
    EXPECT_TRUE(log().contains(line)) << log().join('\n').toStdString();
    // Still the device it was: never sent into its bootloader.
    EXPECT_EQ(model->usb().device_type.load(), DeviceTypes::Corvellian);
    EXPECT_FALSE(ports->line(bootNode));
    EXPECT_TRUE(QDir(copies.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// Shared by three rows: a small body declared as 300 MiB, a 257 MiB one declared as it is, and a
// 257 MiB one declared as 4096 bytes. The bound must hold for what is declared and for what comes
// out.
const char *const kUnpacksTooMuch
    = "Image refused: %1 would unpack to more than 256 MB. The device was not changed.";
const char *const kNamesNoImage = "Image refused: the manifest.json of %1 names no firmware image that the "
                                  "package holds, so it cannot be flashed. The device was not changed.";

INSTANTIATE_TEST_SUITE_P(Files, Refusals,
    ::testing::Values(
        RefusalRow { "no_manifest", "corvellian_v1.8.zip",
            [](const QString &p) {
                writeZip(p, { { "app.bin", kApp }, { "dir/manifest.json", kManifest } });
            },
            RunCause::ImageRefused,
            "Image refused: %1 has no manifest.json, so it is not a firmware package. The device was not "
            "changed." },
        RefusalRow { "dot_dot", "corvellian_v1.8.zip",
            [](const QString &p) {
                // Neither this package nor the next holds app.bin, yet the path is what gets
                // reported, so entry names are judged before the manifest's content.
                writeZip(p, { { "manifest.json", kManifest }, { "../x", kApp } });
            },
            RunCause::ImageRefused,
            "Image refused: %1 holds a file that would be unpacked outside the package (../x). The device "
            "was "
            "not changed." },
        RefusalRow { "absolute", "corvellian_v1.8.zip",
            [](const QString &p) {
                writeZip(p, { { "manifest.json", kManifest }, { "/etc/x", kApp } });
            },
            RunCause::ImageRefused,
            "Image refused: %1 holds a file that would be unpacked outside the package (/etc/x). The device "
            "was not changed." },
        RefusalRow { "declares_too_much", "corvellian_v1.8.zip",
            [](const QString &p) {
                writeZip(p, { { "manifest.json", kManifest }, { "app.bin", kApp }, { "app.dat", kDat } });
                declareSize(p, "app.bin", quint32(300 * kMiB));
            },
            RunCause::ImageRefused, kUnpacksTooMuch },
        RefusalRow { "unpacks_too_much", "corvellian_v1.8.zip",
            [](const QString &p) {
                writeZip(p,
                    { { "manifest.json", kManifest }, { "app.bin", {}, zip_uint64_t(257 * kMiB) },
                        { "app.dat", kDat } });
            },
            RunCause::ImageRefused, kUnpacksTooMuch },
        RefusalRow { "unpacks_more_than_declared", "corvellian_v1.8.zip",
            [](const QString &p) {
                writeZip(p,
                    { { "manifest.json", kManifest }, { "app.bin", {}, zip_uint64_t(257 * kMiB) },
                        { "app.dat", kDat } });
                // Brings the declared size down to 4096 after the real body is written, so the
                // headers look ordinary and only counting the unpacked bytes can tell.
                declareSize(p, "app.bin", 4096);
            },
            RunCause::ImageRefused, kUnpacksTooMuch },
        RefusalRow { "too_many_entries", "corvellian_v1.8.zip",
            [](const QString &p) {
                QList<Entry> entries { { "manifest.json", kManifest } };
                // With the manifest, this makes 101 entries, one over the bound.
                for (int i = 0; i < 100; ++i)
                    entries.append({ QByteArray("part") + QByteArray::number(i), "x" });
                writeZip(p, entries);
            },
            RunCause::ImageRefused,
            "Image refused: %1 holds more than 100 files. The device was not changed." },
        RefusalRow { "not_a_zip", "corvellian_v1.8.zip",
            [](const QString &p) {
                QFile f(p);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write("#!/bin/sh\necho this is no package\n");
            },
            RunCause::ImageRefused,
            "Image refused: %1 is not a zip file, so it is not a firmware package. The device was not "
            "changed." },
        RefusalRow { "larger_than_an_image", "corvellian_v1.8.zip",
            [](const QString &p) {
                QFile f(p);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                // 67108865 bytes, one over the bound. The file is no zip either, so the size has
                // to be checked before the content.
                ASSERT_TRUE(f.resize(64 * kMiB + 1)); // sparse: no disk needed
            },
            RunCause::ImageRefused, "Image refused: %1 is larger than 64 MB. The device was not changed." },
        RefusalRow { "larger_than_the_users_bound", "corvellian_v1.8.zip",
            [](const QString &p) {
                QFile f(p);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                // 1048577 bytes against a bound of 1048576 from the row's last field; the default
                // of 64 MB would let it through to the zip check.
                ASSERT_TRUE(f.resize(kMiB + 1));
            },
            RunCause::ImageRefused, "Image refused: %1 is larger than 1 MB. The device was not changed.",
            kMiB },
        // The two packages a link slips into: beside a manifest that names nothing, and beside a
        // valid package.
        RefusalRow { "link_and_an_empty_manifest", "corvellian_v1.8.zip",
            [](const QString &p) {
                // An empty manifest alone would be refused as well; the expected line names
                // app.bin, so links are looked for first.
                writeZip(p, { { "manifest.json", "{}" }, { "app.bin", "/etc/passwd", 0, true } });
            },
            RunCause::ImageRefused,
            "Image refused: %1 holds a link or special file (app.bin), which a firmware package never does. "
            "The device was not changed." },
        RefusalRow { "link_in_a_valid_package", "corvellian_v1.8.zip",
            [](const QString &p) {
                // The manifest and the files it names are in order, and it does not mention notes.
                // One link anywhere is enough to refuse the package.
                writeZip(p,
                    { { "manifest.json", kManifest }, { "app.bin", kApp }, { "app.dat", kDat },
                        { "notes", "../../.bashrc", 0, true } });
            },
            RunCause::ImageRefused,
            "Image refused: %1 holds a link or special file (notes), which a firmware package never does. "
            "The device was not changed." },
        RefusalRow { "empty_manifest", "corvellian_v1.8.zip",
            [](const QString &p) {
                writeZip(p, { { "manifest.json", "{}" }, { "app.bin", kApp }, { "app.dat", kDat } });
            },
            RunCause::ImageRefused, kNamesNoImage },
        RefusalRow { "manifest_not_json", "corvellian_v1.8.zip",
            [](const QString &p) {
                writeZip(p,
                    { { "manifest.json", "application: app.bin" }, { "app.bin", kApp },
                        { "app.dat", kDat } });
            },
            RunCause::ImageRefused, kNamesNoImage },
        RefusalRow { "manifest_names_a_missing_file", "corvellian_v1.8.zip",
            [](const QString &p) {
                writeZip(p, { { "manifest.json", kManifest }, { "app.bin", kApp } });
            },
            RunCause::ImageRefused, kNamesNoImage },
        RefusalRow { "manifest_names_a_directory", "corvellian_v1.8.zip",
            [](const QString &p) {
                // d/ is in the package, but a name ending in a slash is a directory, with nothing
                // to flash.
                writeZip(p,
                    { { "manifest.json",
                          R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"d/"}}})" },
                        { "app.bin", kApp }, { "d/", {} } });
            },
            RunCause::ImageRefused, kNamesNoImage },
        RefusalRow { "long_entry_name", "corvellian_v1.8.zip",
            [](const QString &p) {
                writeZip(p,
                    { { "manifest.json", kManifest }, { "app.bin", kApp }, { "app.dat", kDat },
                        { QByteArray(256, 'n'), "x" } });
            },
            RunCause::ImageRefused,
            "Image refused: %1 holds a file name longer than 255 bytes. The device was not changed." },
        RefusalRow { "missing", "corvellian_v1.8.zip", [](const QString &) {}, RunCause::ImageRefused,
            "Image refused: %1 cannot be read. The device was not changed." },
        RefusalRow { "named_for_the_other_type", "tessaline_update_V1.2.zip",
            [](const QString &p) {
                // The content is a complete package; the name says Tessaline while the call says
                // Corvellian.
                writeZip(p, { { "manifest.json", kManifest }, { "app.bin", kApp }, { "app.dat", kDat } });
            },
            RunCause::TypeMismatch, "Selected firmware and plugged in device type do not match!" }),
    [](const auto &info) { return std::string(info.param.name); });

struct NameRow {
    const char *fileName;
    DeviceTypes type; // None: the name says nothing
    const char *version;
};

class Names : public ::testing::TestWithParam<NameRow> { };

TEST_P(Names, OnlyTheStoresPatternGivesTypeAndVersion)
{
    const NameRow &row = GetParam();
    const auto named = localimage::fromFileName(QString::fromUtf8(row.fileName));
    EXPECT_EQ(named ? named->type : DeviceTypes::None, row.type);
    EXPECT_EQ(named ? named->version : QString(), QString::fromUtf8(row.version));
}

// The whole name has to match, without regard to case: my_ in front or (1) before .zip is enough
// to fail. The version needs digits first, so v1.3-rc1 passes and vbeta does not.
INSTANTIATE_TEST_SUITE_P(Files, Names,
    ::testing::Values(NameRow { "corvellian_v1.8.zip", DeviceTypes::Corvellian, "1.8" },
        NameRow { "Corvellian_V2.0.1.zip", DeviceTypes::Corvellian, "2.0.1" },
        NameRow { "tessaline_update_V1.2.zip", DeviceTypes::Tessaline, "1.2" },
        NameRow { "tessaline_v1.3-rc1.zip", DeviceTypes::Tessaline, "1.3-rc1" },
        NameRow { "corvellian_v.zip", DeviceTypes::None, "" },
        NameRow { "corvellian_vbeta.zip", DeviceTypes::None, "" },
        NameRow { "corvellian_v1.8.tar", DeviceTypes::None, "" },
        NameRow { "corvellian_v1.8 (1).zip", DeviceTypes::None, "" },
        NameRow { "my_corvellian_v1.8.zip", DeviceTypes::None, "" },
        NameRow { "app_dfu_package.zip", DeviceTypes::None, "" }));

TEST(EntryNames, OnlyNamesInsideThePackagePass)
{
    // Two dots are refused only as a whole path component, so a..b and ..x/y pass.
    for (const char *good : { "manifest.json", "app.bin", "dir/app.dat", "a..b", "..x/y" })
        EXPECT_TRUE(localimage::safeEntryName(QString::fromUtf8(good))) << good;
    // Backslashes count as separators and a drive prefix as absolute. a/.. is refused although it
    // stays inside the package: one .. component is enough.
    for (const char *bad : { "", "/etc/passwd", "\\x", "C:x", "..", "../x", "a/../../x", "a\\..\\x", "a/.." })
        EXPECT_FALSE(localimage::safeEntryName(QString::fromUtf8(bad))) << bad;
}

} // namespace
