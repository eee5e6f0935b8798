// Signed images on the in-memory store: what a check asks for and believes, and what a download
// hands out, with keys and signatures made by Debian's minisign.
#include "AppState.h"
#include "Diag.h"
#include "FakeObjectStore.h"
#include "ListingTestSupport.h"
#include "MinisignTool.h"
#include "Publish.h"
#include "awsManager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

using corvellian::test::MinisignTool;
using corvellian::test::SuiteKeys;

namespace {

QByteArray image(int seed)
{
    QByteArray bytes(64 * 1024 + seed, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) % 251);
    return bytes;
}

QByteArray comment(const QString &file, const char *device, const QString &version, const char *release)
{
    return trustedCommentFor({ file, QLatin1String(device), version, QLatin1String(release) });
}

class SignedCatalog : public ::testing::Test {
public:
    static void SetUpTestSuite() { SuiteKeys::make(); }
    static void TearDownTestSuite() { SuiteKeys::drop(); }
    void SetUp() override
    {
        if (!MinisignTool::unavailableReason().isEmpty())
            GTEST_SKIP() << MinisignTool::unavailableReason().toStdString();
        ASSERT_TRUE(SuiteKeys::problem().isEmpty()) << SuiteKeys::problem().toStdString();
    }
    void TearDown() override { AppState::shared().setDevModeEnabled(false); }

    // An image as a publisher puts it there: its metadata and, unless told otherwise, its signature.
    QByteArray sign(const QByteArray &bytes, const QByteArray &trustedComment, bool legacy = false,
        bool byStranger = false)
    {
        const QByteArray text = SuiteKeys::current->tool.sign(
            byStranger ? *SuiteKeys::current->stranger : *SuiteKeys::current->trusted, bytes, trustedComment,
            legacy);
        EXPECT_FALSE(text.isEmpty()) << SuiteKeys::current->tool.errorString().toStdString();
        return text;
    }
    void publish(const QString &version, const char *release = "release", bool signedToo = true)
    {
        const QString key = QStringLiteral("corvellian_v%1.zip").arg(version);
        const QByteArray bytes = image(version.size());
        store->add(key, meta("corvellian", QLatin1String(release), version), bytes);
        if (signedToo)
            store->add(key + QStringLiteral(".minisig"), {},
                sign(bytes, comment(key, "corvellian", version, release)));
    }
    std::unique_ptr<awsManager> manager(bool withKey = true, const QString &cacheDir = {})
    {
        Settings s;
        if (withKey)
            s.trustedKeys = QStringList { QString::fromLatin1(SuiteKeys::current->trusted->publicBase64) };
        s.cacheDirectory = cacheDir;
        auto m = std::make_unique<awsManager>(s, store);
        m->setDownloadDirectory(downloads.path());
        return m;
    }
    QStringList leftInDownloads() const
    {
        return QDir(downloads.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    std::shared_ptr<FakeObjectStore> store = std::make_shared<FakeObjectStore>();
    QTemporaryDir downloads;
    diag::Capture capture;
};

// One small GET stands in for a signed image's HEAD; the signature object itself is no entry and
// is never HEADed; an image without a signature is examined by its HEAD as before.
TEST_F(SignedCatalog, ASignatureStandsInForTheImagesHead)
{
    publish(QStringLiteral("1.7"));
    publish(QStringLiteral("1.8"));
    publish(QStringLiteral("1.9"), "release", false);
    const auto entries = manager()->listFirmware(DeviceTypes::Corvellian);
    ASSERT_EQ(filenames(entries),
        (QStringList { "corvellian_v1.9.zip", "corvellian_v1.8.zip", "corvellian_v1.7.zip" }));
    EXPECT_EQ(entries[0]->signedBy, QString());
    EXPECT_EQ(entries[1]->signedBy, SuiteKeys::current->trusted->id);
    EXPECT_EQ(entries[2]->signedBy, SuiteKeys::current->trusted->id);
    EXPECT_EQ(entries[1]->version, QStringLiteral("1.8"));
    EXPECT_EQ(store->callsOf(QStringLiteral("HEAD ")), QStringList { "HEAD corvellian corvellian_v1.9.zip" });
    EXPECT_EQ(store->callsOf(QStringLiteral("GET ")),
        (QStringList {
            "GET corvellian corvellian_v1.7.zip.minisig", "GET corvellian corvellian_v1.8.zip.minisig" }));
}

// Without a trusted key nothing is signature-checked, but a signature is still no entry.
TEST_F(SignedCatalog, WithoutKeysSignaturesAreNeitherEntriesNorAskedAbout)
{
    publish(QStringLiteral("1.8"));
    const auto m = manager(false);
    EXPECT_FALSE(m->checksSignatures());
    const auto entries = m->listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(filenames(entries), QStringList { "corvellian_v1.8.zip" });
    EXPECT_EQ(entries[0]->signedBy, QString());
    EXPECT_EQ(store->callsOf(QStringLiteral("HEAD ")), QStringList { "HEAD corvellian corvellian_v1.8.zip" });
    EXPECT_TRUE(store->callsOf(QStringLiteral("GET ")).isEmpty());
}

// A signature that does not vouch for its image leaves the image unsigned: its HEAD decides
// what the catalog shows, and a line says why.
TEST_F(SignedCatalog, ASignatureNotVouchedForLeavesTheImageUnsigned)
{
    const QByteArray old = image(1);
    store->add(QStringLiteral("corvellian_v1.7.zip"), meta("corvellian", "release", "1.7"), old);
    // An old image and its signature copied under a newer name.
    store->add(QStringLiteral("corvellian_v9.9.zip"), meta("corvellian", "release", "9.9"), old);
    store->add(QStringLiteral("corvellian_v9.9.zip.minisig"), {},
        sign(old,
            comment(QStringLiteral("corvellian_v1.7.zip"), "corvellian", QStringLiteral("1.7"), "release")));
    store->add(QStringLiteral("corvellian_v8.0.zip"), meta("corvellian", "release", "8.0"), image(2));
    store->add(QStringLiteral("corvellian_v8.0.zip.minisig"), {},
        sign(image(2),
            comment(QStringLiteral("corvellian_v8.0.zip"), "corvellian", QStringLiteral("8.0"), "release"),
            false, true));
    store->failGet.insert(QStringLiteral("corvellian_v1.7.zip.minisig"),
        { QStringLiteral("AccessDenied"), 403, StoreErrorKind::Denied });
    store->add(QStringLiteral("corvellian_v1.7.zip.minisig"), {}, "denied anyway");
    const auto entries = manager()->listFirmware(DeviceTypes::Corvellian);
    ASSERT_EQ(filenames(entries),
        (QStringList { "corvellian_v9.9.zip", "corvellian_v8.0.zip", "corvellian_v1.7.zip" }));
    for (const auto &e : entries)
        EXPECT_TRUE(e->signedBy.isEmpty()) << e->filename.toStdString();
    EXPECT_EQ(store->callsOf(QStringLiteral("HEAD ")).size(), 3);
    const QStringList said = capture.lines().filter(QStringLiteral("Signature"));
    EXPECT_EQ(said.filter(QStringLiteral("(other-file)")).size(), 1) << said.join(u'\n').toStdString();
    EXPECT_EQ(said.filter(QStringLiteral("(unknown-key)")).size(), 1) << said.join(u'\n').toStdString();
    EXPECT_EQ(said.filter(QStringLiteral("could not be read: AccessDenied")).size(), 1)
        << said.join(u'\n').toStdString();
}

// An internal build whose metadata was edited to "release" stays internal: the signature says so.
TEST_F(SignedCatalog, EditedMetadataDoesNotPromoteASignedBuild)
{
    const QString key = QStringLiteral("corvellian_v3.0.zip");
    store->add(key, meta("corvellian", "release", "3.0"), image(3));
    store->add(
        key + QStringLiteral(".minisig"), {}, sign(image(3), comment(key, "corvellian", "3.0", "internal")));
    publish(QStringLiteral("1.8"));
    EXPECT_EQ(
        filenames(manager()->listFirmware(DeviceTypes::Corvellian)), QStringList { "corvellian_v1.8.zip" });
    AppState::shared().setDevModeEnabled(true);
    const auto inDevMode = manager()->listFirmware(DeviceTypes::Corvellian);
    ASSERT_EQ(inDevMode.size(), 2);
    EXPECT_EQ(inDevMode[0]->releaseType, QStringLiteral("internal"));
}

// A second check of an unchanged catalog asks for nothing but the listing: the signatures are
// kept in the metadata cache by their ETag, and checked again each time.
TEST_F(SignedCatalog, SignaturesAreCachedByTheirETag)
{
    QTemporaryDir cache;
    publish(QStringLiteral("1.7"));
    publish(QStringLiteral("1.8"));
    EXPECT_EQ(manager(true, cache.path())->listFirmware(DeviceTypes::Corvellian).size(), 2);
    const qsizetype first = store->calls().size();
    const auto again = manager(true, cache.path())->listFirmware(DeviceTypes::Corvellian);
    ASSERT_EQ(again.size(), 2);
    EXPECT_EQ(again[0]->signedBy, SuiteKeys::current->trusted->id);
    EXPECT_EQ(store->calls().mid(first), QStringList { "LIST corvellian prefix=corvellian_v token=" });
    // The same cache read with a key that no longer vouches for them: nothing is signed.
    Settings other;
    other.trustedKeys = QStringList { QString::fromLatin1(SuiteKeys::current->stranger->publicBase64) };
    other.cacheDirectory = cache.path();
    for (const auto &e : awsManager(other, store).listFirmware(DeviceTypes::Corvellian))
        EXPECT_TRUE(e->signedBy.isEmpty());
}

TEST_F(SignedCatalog, AVouchedImageDownloadsWithItsKeyAndSha256)
{
    for (const bool legacy : { false, true }) {
        store->objects.clear();
        const QString key = QStringLiteral("corvellian_v1.8.zip");
        store->add(key, meta("corvellian", "release", "1.8"), image(8));
        store->add(key + QStringLiteral(".minisig"), {},
            sign(image(8), comment(key, "corvellian", "1.8", "release"), legacy));
        const auto m = manager();
        const auto entries = m->listFirmware(DeviceTypes::Corvellian);
        ASSERT_EQ(entries.size(), 1);
        const FirmwareDownload got = m->downloadFirmware(entries[0], {});
        ASSERT_TRUE(got.location) << (got.refused ? got.refused->detail.toStdString() : "no location");
        EXPECT_EQ(got.signedBy, SuiteKeys::current->trusted->id);
        EXPECT_EQ(got.sha256,
            QString::fromLatin1(QCryptographicHash::hash(image(8), QCryptographicHash::Sha256).toHex()));
        EXPECT_EQ(capture.lines()
                      .filter(QStringLiteral("Signature of \"corvellian_v1.8.zip\" checked: key ")
                          + SuiteKeys::current->trusted->id)
                      .size(),
            legacy ? 2 : 1);
        m->discardDownload(*got.location);
    }
}

// Without a key a download goes as before, and still knows its SHA-256 without reading the file again.
TEST_F(SignedCatalog, WithoutKeysADownloadAsksForNoSignature)
{
    publish(QStringLiteral("1.8"), "release", false);
    const auto m = manager(false);
    const FirmwareDownload got = m->downloadFirmware(QStringLiteral("corvellian_v1.8.zip"), {});
    ASSERT_TRUE(got.location);
    EXPECT_TRUE(got.signedBy.isEmpty());
    EXPECT_EQ(got.sha256,
        QString::fromLatin1(QCryptographicHash::hash(image(3), QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(store->callsOf(QStringLiteral("GET ")), QStringList { "GET corvellian corvellian_v1.8.zip" });
    m->discardDownload(*got.location);
}

struct Refusal {
    const char *name;
    // Puts corvellian_v1.8.zip (and whatever signature) into the store.
    std::function<void(SignedCatalog &)> arrange;
    SignatureProblem expected;
    bool imageAskedFor; // whether the image's own GET went out before the refusal
};

void PrintTo(const Refusal &row, std::ostream *os)
{
    *os << row.name;
}

const QString imageKey = QStringLiteral("corvellian_v1.8.zip");
const QString signatureKey = QStringLiteral("corvellian_v1.8.zip.minisig");

void put(
    SignedCatalog &t, const QByteArray &bytes, const QByteArray &signature, const char *release = "release")
{
    t.store->add(imageKey, meta("corvellian", QLatin1String(release), QStringLiteral("1.8")), bytes);
    if (!signature.isNull())
        t.store->add(signatureKey, {}, signature);
}

QByteArray good(SignedCatalog &t, bool legacy = false)
{
    return t.sign(image(8), comment(imageKey, "corvellian", "1.8", "release"), legacy);
}

class Refusals : public SignedCatalog, public ::testing::WithParamInterface<Refusal> { };

// Each refusal hands out no image, leaves nothing on disk and says why in one line.
TEST_P(Refusals, HandOutNothing)
{
    GetParam().arrange(*this);
    aws_object entry;
    entry->type = DeviceTypes::Corvellian;
    entry->filename = imageKey;
    entry->version = QStringLiteral("1.8");
    entry->releaseType = QStringLiteral("release");
    const FirmwareDownload got = manager()->downloadFirmware(entry, {});
    EXPECT_FALSE(got.location);
    ASSERT_TRUE(got.refused);
    EXPECT_EQ(got.refused->problem, GetParam().expected) << toString(got.refused->problem);
    EXPECT_TRUE(leftInDownloads().isEmpty()) << leftInDownloads().join(u' ').toStdString();
    EXPECT_EQ(capture.lines().filter(QStringLiteral("refused")).size(), 1)
        << capture.lines().join(u'\n').toStdString();
    EXPECT_EQ(
        store->calls().contains(QStringLiteral("GET corvellian ") + imageKey), GetParam().imageAskedFor);
}

const Refusal refusals[] = {
    { "no_signature", [](SignedCatalog &t) { put(t, image(8), QByteArray()); }, SignatureProblem::Missing,
        false },
    { "signature_denied",
        [](SignedCatalog &t) {
            put(t, image(8), good(t));
            t.store->failGet.insert(
                signatureKey, { QStringLiteral("AccessDenied"), 403, StoreErrorKind::Denied });
        },
        SignatureProblem::Unreadable, false },
    { "signature_store_error",
        [](SignedCatalog &t) {
            put(t, image(8), good(t));
            t.store->failGet.insert(
                signatureKey, { QStringLiteral("InternalError"), 500, StoreErrorKind::Server });
        },
        SignatureProblem::Unreadable, false },
    { "signature_oversized", [](SignedCatalog &t) { put(t, image(8), good(t) + QByteArray(5000, '\n')); },
        SignatureProblem::Unreadable, false },
    { "signature_truncated", [](SignedCatalog &t) { put(t, image(8), good(t).left(120)); },
        SignatureProblem::Malformed, false },
    { "signature_garbage", [](SignedCatalog &t) { put(t, image(8), QByteArray(700, '\xa5')); },
        SignatureProblem::Malformed, false },
    { "other_key",
        [](SignedCatalog &t) {
            put(t, image(8),
                t.sign(image(8), comment(imageKey, "corvellian", "1.8", "release"), false, true));
        },
        SignatureProblem::UnknownKey, false },
    { "trusted_comment_edited",
        [](SignedCatalog &t) { put(t, image(8), good(t).replace("version:1.8", "version:1.9")); },
        SignatureProblem::CommentForged, false },
    { "signed_for_another_version",
        [](SignedCatalog &t) {
            put(t, image(8), t.sign(image(8), comment(imageKey, "corvellian", "1.7", "release")));
        },
        SignatureProblem::OtherVersion, false },
    { "signed_for_the_other_device",
        [](SignedCatalog &t) {
            put(t, image(8), t.sign(image(8), comment(imageKey, "tessaline", "1.8", "release")));
        },
        SignatureProblem::OtherDevice, false },
    { "signed_for_another_file",
        [](SignedCatalog &t) {
            put(t, image(8),
                t.sign(image(8),
                    comment(QStringLiteral("corvellian_v1.7.zip"), "corvellian", "1.8", "release")));
        },
        SignatureProblem::OtherFile, false },
    { "signed_as_internal",
        [](SignedCatalog &t) {
            put(t, image(8), t.sign(image(8), comment(imageKey, "corvellian", "1.8", "internal")));
        },
        SignatureProblem::OtherReleaseType, false },
    { "image_byte_flipped",
        [](SignedCatalog &t) {
            QByteArray bytes = image(8);
            bytes[100] = static_cast<char>(bytes[100] ^ 1);
            put(t, bytes, good(t));
        },
        SignatureProblem::ImageDiffers, true },
    { "legacy_image_byte_flipped",
        [](SignedCatalog &t) {
            QByteArray bytes = image(8);
            bytes[bytes.size() - 1] = static_cast<char>(bytes[bytes.size() - 1] ^ 1);
            put(t, bytes, good(t, true));
        },
        SignatureProblem::ImageDiffers, true },
    { "metadata_edited_after_signing",
        [](SignedCatalog &t) {
            put(t, image(8), good(t));
            t.store->objects[imageKey].metadata.insert(
                QStringLiteral("corvellian_device"), QStringLiteral("tessaline"));
        },
        SignatureProblem::MetadataDiffers, true },
};

INSTANTIATE_TEST_SUITE_P(
    Signed, Refusals, ::testing::ValuesIn(refusals), [](const auto &info) { return info.param.name; });

// --- Publishing. ---

struct PublishCase {
    const char *name;
    // The request and its files; the signature made for the image given.
    std::function<PublishRequest(SignedCatalog &, const QString &dir)> request;
    PublishEnd expected;
};

void PrintTo(const PublishCase &row, std::ostream *os)
{
    *os << row.name;
}

QString writeFile(const QString &dir, const QString &name, const QByteArray &bytes)
{
    QFile file(dir + u'/' + name);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    return file.fileName();
}

PublishRequest signedRequest(SignedCatalog &t, const QString &dir, const QByteArray &trustedComment,
    bool legacy = false, bool byStranger = false, const QByteArray &bytes = image(5))
{
    return { DeviceTypes::Corvellian, QStringLiteral("1.8"), QStringLiteral("beta"),
        writeFile(dir, QStringLiteral("image.zip"), bytes),
        writeFile(
            dir, QStringLiteral("image.zip.minisig"), t.sign(image(5), trustedComment, legacy, byStranger)) };
}

const QByteArray rightComment
    = "timestamp:1 file:corvellian_v1.8.zip device:corvellian version:1.8 release_type:beta";

class Publishing : public SignedCatalog, public ::testing::WithParamInterface<PublishCase> { };

// Only an image whose signature the updater would accept goes into the store; then the image with
// its metadata and checksum, and its signature, in that order.
TEST_P(Publishing, PutsOnlyWhatTheUpdaterWouldFlash)
{
    QTemporaryDir dir;
    const PublishRequest request = GetParam().request(*this, dir.path());
    TrustedKeys trusted;
    if (QString(QLatin1String(GetParam().name)) != QLatin1String("no_trusted_key"))
        trusted.add(*minisign::parsePublicKey(SuiteKeys::current->trusted->publicBase64));
    const PublishResult result = publishImage(*store, QStringLiteral("corvellian"), trusted, request,
        Settings().maxImageBytes, QDeadlineTimer(std::chrono::seconds(30)));
    EXPECT_EQ(result.end, GetParam().expected) << result.detail.toStdString();
    if (GetParam().expected != PublishEnd::Published) {
        EXPECT_FALSE(result.detail.isEmpty());
        EXPECT_TRUE(store->callsOf(QStringLiteral("PUT ")).isEmpty());
        return;
    }
    EXPECT_EQ(result.keyId, SuiteKeys::current->trusted->id);
    EXPECT_EQ(store->callsOf(QStringLiteral("PUT ")),
        (QStringList { "PUT corvellian corvellian_v1.8.zip", "PUT corvellian corvellian_v1.8.zip.minisig" }));
    EXPECT_EQ(store->objects.value(QStringLiteral("corvellian_v1.8.zip")).metadata,
        meta("corvellian", "beta", "1.8"));
    EXPECT_EQ(store->putChecksums.value(QStringLiteral("corvellian_v1.8.zip")),
        QCryptographicHash::hash(image(5), QCryptographicHash::Sha256));
    // What was published is what a customer's updater lists as signed and downloads.
    AppState::shared().setDevModeEnabled(true);
    const auto m = manager();
    const auto entries = m->listFirmware(DeviceTypes::Corvellian);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0]->signedBy, SuiteKeys::current->trusted->id);
    const FirmwareDownload got = m->downloadFirmware(entries[0], {});
    ASSERT_TRUE(got.location);
    m->discardDownload(*got.location);
}

const PublishCase publishCases[] = {
    { "prehashed", [](SignedCatalog &t, const QString &d) { return signedRequest(t, d, rightComment); },
        PublishEnd::Published },
    { "legacy", [](SignedCatalog &t, const QString &d) { return signedRequest(t, d, rightComment, true); },
        PublishEnd::Published },
    { "signed_for_another_version",
        [](SignedCatalog &t, const QString &d) {
            return signedRequest(
                t, d, "file:corvellian_v1.8.zip device:corvellian version:1.7 release_type:beta");
        },
        PublishEnd::Refused },
    { "signed_as_release",
        [](SignedCatalog &t, const QString &d) {
            return signedRequest(
                t, d, "file:corvellian_v1.8.zip device:corvellian version:1.8 release_type:release");
        },
        PublishEnd::Refused },
    { "other_image",
        [](SignedCatalog &t, const QString &d) {
            return signedRequest(t, d, rightComment, false, false, image(6));
        },
        PublishEnd::Refused },
    { "other_key",
        [](SignedCatalog &t, const QString &d) { return signedRequest(t, d, rightComment, false, true); },
        PublishEnd::Refused },
    { "no_trusted_key", [](SignedCatalog &t, const QString &d) { return signedRequest(t, d, rightComment); },
        PublishEnd::NoTrustedKey },
    { "nightly",
        [](SignedCatalog &t, const QString &d) {
            PublishRequest r = signedRequest(t, d, rightComment);
            r.releaseType = QStringLiteral("nightly");
            return r;
        },
        PublishEnd::BadRequest },
    { "version_with_a_slash",
        [](SignedCatalog &t, const QString &d) {
            PublishRequest r = signedRequest(t, d, rightComment);
            r.version = QStringLiteral("1.8/../2");
            return r;
        },
        PublishEnd::BadRequest },
    { "signature_missing",
        [](SignedCatalog &t, const QString &d) {
            PublishRequest r = signedRequest(t, d, rightComment);
            r.signaturePath = d + QStringLiteral("/none.minisig");
            return r;
        },
        PublishEnd::Unreadable },
};

INSTANTIATE_TEST_SUITE_P(
    Signed, Publishing, ::testing::ValuesIn(publishCases), [](const auto &info) { return info.param.name; });

TEST_F(SignedCatalog, APublishTheStoreRefusesSaysSo)
{
    QTemporaryDir dir;
    store->refusePut = StoreError { QStringLiteral("AccessDenied"), 403, StoreErrorKind::Denied };
    TrustedKeys trusted;
    trusted.add(*minisign::parsePublicKey(SuiteKeys::current->trusted->publicBase64));
    const PublishResult result = publishImage(*store, QStringLiteral("corvellian"), trusted,
        signedRequest(*this, dir.path(), rightComment), Settings().maxImageBytes, QDeadlineTimer(30000));
    EXPECT_EQ(result.end, PublishEnd::StoreFailed);
    EXPECT_EQ(result.detail, QStringLiteral("the store refused access (HTTP 403)"));
    EXPECT_EQ(store->callsOf(QStringLiteral("PUT ")), QStringList { "PUT corvellian corvellian_v1.8.zip" });
}

// --- A developer's local image. ---

struct LocalCase {
    const char *name;
    // Writes dir/corvellian_v1.8.zip (the developer's file) and whatever lies beside it.
    std::function<void(SignedCatalog &, const QString &dir)> arrange;
    LocalSigning expected;
};

void PrintTo(const LocalCase &row, std::ostream *os)
{
    *os << row.name;
}

const QByteArray localComment
    = "file:corvellian_v1.8.zip device:corvellian version:1.8 release_type:internal";

void local(
    SignedCatalog &t, const QString &dir, const QByteArray &signature, const QByteArray &bytes = image(4))
{
    writeFile(dir, QStringLiteral("corvellian_v1.8.zip"), bytes);
    if (!signature.isNull())
        writeFile(dir, QStringLiteral("corvellian_v1.8.zip.minisig"), signature);
    Q_UNUSED(t);
}

class LocalImages : public SignedCatalog, public ::testing::WithParamInterface<LocalCase> { };

// Checked when FILE.minisig lies beside it; its bytes are checked on the run's copy.
TEST_P(LocalImages, AreCheckedByTheSignatureBesideThem)
{
    QTemporaryDir dir;
    QTemporaryDir run;
    GetParam().arrange(*this, dir.path());
    const QString source = dir.filePath(QStringLiteral("corvellian_v1.8.zip"));
    const QString copy = run.filePath(QStringLiteral("corvellian_v1.8.zip"));
    ASSERT_TRUE(QFile::copy(source, copy));
    TrustedKeys trusted;
    if (GetParam().expected != LocalSigning::NoKeys)
        trusted.add(*minisign::parsePublicKey(SuiteKeys::current->trusted->publicBase64));
    const SignedClaims expected { QStringLiteral("corvellian_v1.8.zip"), QStringLiteral("corvellian"),
        QStringLiteral("1.8"), {} };
    const LocalImageSignature got = checkLocalImageSignature(source, copy, trusted, expected);
    EXPECT_EQ(got.state, GetParam().expected) << toString(got.problem) << " " << got.detail.toStdString();
    EXPECT_EQ(got.keyId,
        got.state == LocalSigning::Vouched          ? SuiteKeys::current->trusted->id
            : got.state == LocalSigning::UnknownKey ? SuiteKeys::current->stranger->id
                                                    : QString());
}

const LocalCase localCases[] = {
    { "signed", [](SignedCatalog &t, const QString &d) { local(t, d, t.sign(image(4), localComment)); },
        LocalSigning::Vouched },
    { "legacy", [](SignedCatalog &t, const QString &d) { local(t, d, t.sign(image(4), localComment, true)); },
        LocalSigning::Vouched },
    { "no_keys", [](SignedCatalog &t, const QString &d) { local(t, d, QByteArray()); },
        LocalSigning::NoKeys },
    { "unsigned", [](SignedCatalog &t, const QString &d) { local(t, d, QByteArray()); },
        LocalSigning::Unsigned },
    { "other_key",
        [](SignedCatalog &t, const QString &d) { local(t, d, t.sign(image(4), localComment, false, true)); },
        LocalSigning::UnknownKey },
    { "damaged", [](SignedCatalog &t, const QString &d) { local(t, d, QByteArray(300, 'z')); },
        LocalSigning::Refused },
    { "other_bytes",
        [](SignedCatalog &t, const QString &d) { local(t, d, t.sign(image(4), localComment), image(5)); },
        LocalSigning::Refused },
    { "for_the_other_device",
        [](SignedCatalog &t, const QString &d) {
            local(t, d,
                t.sign(
                    image(4), "file:corvellian_v1.8.zip device:tessaline version:1.8 release_type:internal"));
        },
        LocalSigning::Refused },
    { "for_another_version",
        [](SignedCatalog &t, const QString &d) {
            local(t, d,
                t.sign(image(4),
                    "file:corvellian_v1.8.zip device:corvellian version:1.9 release_type:internal"));
        },
        LocalSigning::Refused },
};

INSTANTIATE_TEST_SUITE_P(
    Signed, LocalImages, ::testing::ValuesIn(localCases), [](const auto &info) { return info.param.name; });

} // namespace
