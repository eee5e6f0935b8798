// awsManager's listing and download rules on the in-memory store.
#include "AppState.h"
#include "Diag.h"
#include "FakeObjectStore.h"
#include "awsManager.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

ObjectMetadata meta(const QString &device, const QString &release, const QString &version)
{
    return {{QStringLiteral("corvellian_device"), device},
            {QStringLiteral("release_type"), release},
            {QStringLiteral("version"), version}};
}

QStringList filenames(const QList<aws_object> &entries)
{
    QStringList out;
    for (const auto &e : entries)
        out << e->filename;
    return out;
}

class Listing : public ::testing::Test {
protected:
    std::shared_ptr<FakeObjectStore> store = std::make_shared<FakeObjectStore>();
    awsManager manager{Settings{}, store};
    diag::Capture capture;

    void TearDown() override { AppState::shared().setDevModeEnabled(false); }
};

TEST_F(Listing, NoneSendsNoRequest)
{
    store->add(QStringLiteral("corvellian_v1.zip"), meta("corvellian", "release", "1"));
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::None).isEmpty());
    EXPECT_TRUE(store->calls().isEmpty());
    EXPECT_TRUE(capture.lines().isEmpty());
}

TEST_F(Listing, AdmitsByTagAndReleaseTypeAndSortsNewestFirst)
{
    store->add(QStringLiteral("corvellian_v/"), {});
    store->add(QStringLiteral("corvellian_v1.10.zip"), meta("corvellian", "release", "1.10"));
    store->add(QStringLiteral("corvellian_v1.9.zip"), meta("corvellian", "release", "1.9"));
    store->add(QStringLiteral("corvellian_v2.0b.zip"), meta("corvellian", "beta", "2.0"));
    store->add(QStringLiteral("corvellian_v3.0i.zip"), meta("corvellian", "internal", "3.0"));
    store->add(QStringLiteral("corvellian_vX.zip"), meta("Corvellian", "release", "9.0"));
    store->add(QStringLiteral("corvellian_vnover.zip"), {{QStringLiteral("corvellian_device"), QStringLiteral("corvellian")},
                                                         {QStringLiteral("release_type"), QStringLiteral("release")}});
    store->add(QStringLiteral("tessaline_update_V1.zip"), meta("tessaline", "release", "1"));

    const auto entries = manager.listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(filenames(entries), (QStringList{"corvellian_v2.0b.zip", "corvellian_v1.10.zip",
                                               "corvellian_v1.9.zip", "corvellian_vnover.zip"}));
    for (const auto &e : entries) {
        EXPECT_TRUE(e->loaded);
        EXPECT_EQ(e->type, DeviceTypes::Corvellian);
    }
    // Folder markers are not even asked for their metadata.
    EXPECT_FALSE(store->calls().contains(QStringLiteral("HEAD corvellian corvellian_v/")));
    EXPECT_EQ(store->calls().first(), QStringLiteral("LIST corvellian prefix=corvellian_v token="));
    // One line per admitted object, in the order examined (key order).
    EXPECT_EQ(capture.lines(), (QStringList{"Release Type: release", "Release Type: release",
                                            "Release Type: beta", "Release Type: release"}));
}

TEST_F(Listing, InternalOnlyWithDevModeReadWhenExamined)
{
    store->add(QStringLiteral("corvellian_v1.zip"), meta("corvellian", "internal", "1"));
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::Corvellian).isEmpty());
    AppState::shared().setDevModeEnabled(true);
    EXPECT_EQ(manager.listFirmware(DeviceTypes::Corvellian).size(), 1);
}

TEST_F(Listing, DfuListsTheWholeBucketAndAdmitsOnlyDfu)
{
    store->add(QStringLiteral("a.zip"), meta("dfu", "release", "1"));
    store->add(QStringLiteral("corvellian_v1.zip"), meta("corvellian", "release", "1"));
    store->add(QStringLiteral("z/dfu.zip"), meta("dfu", "beta", "2"));
    const auto entries = manager.listFirmware(DeviceTypes::DFU);
    EXPECT_EQ(filenames(entries), (QStringList{"z/dfu.zip", "a.zip"}));
    EXPECT_EQ(store->calls().first(), QStringLiteral("LIST corvellian prefix= token="));
    EXPECT_EQ(store->calls().size(), 4); // list + three heads
}

TEST_F(Listing, FollowsEveryPageBeforeExamining)
{
    store->pageSize = 2;
    for (int i = 0; i < 5; ++i)
        store->add(QStringLiteral("tessaline_update_V%1.zip").arg(i), meta("tessaline", "release", QString::number(i)));
    const auto entries = manager.listFirmware(DeviceTypes::Tessaline);
    EXPECT_EQ(entries.size(), 5);
    const QStringList calls = store->calls();
    EXPECT_TRUE(calls[0].startsWith(QStringLiteral("LIST")));
    EXPECT_TRUE(calls[1].startsWith(QStringLiteral("LIST")));
    EXPECT_TRUE(calls[2].startsWith(QStringLiteral("LIST")));
    EXPECT_TRUE(calls[3].startsWith(QStringLiteral("HEAD")));
    EXPECT_EQ(entries.first()->version, QStringLiteral("4"));
}

TEST_F(Listing, ThirdHeadFailingKeepsTheFirstTwoSorted)
{
    store->add(QStringLiteral("corvellian_v1.9.zip"), meta("corvellian", "release", "1.9"));
    store->add(QStringLiteral("corvellian_v1.10.zip"), meta("corvellian", "release", "1.10"));
    store->add(QStringLiteral("corvellian_v2.zip"), meta("corvellian", "release", "2"));
    store->add(QStringLiteral("corvellian_v3.zip"), meta("corvellian", "release", "3"));
    // Key order puts 1.10 before 1.9: call 1 list, 2 and 3 heads, 4 fails.
    store->failCall.insert(4, {QStringLiteral("InternalError: boom"), 500});
    const auto entries = manager.listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(filenames(entries), (QStringList{"corvellian_v1.10.zip", "corvellian_v1.9.zip"}));
    EXPECT_EQ(store->calls().size(), 4); // no object examined after the failure
    EXPECT_EQ(capture.lines().filter(QStringLiteral("Error: ")), QStringList{QStringLiteral("Error: InternalError: boom")});
}

TEST_F(Listing, FailedListGivesEmptyResultAndOneErrorLine)
{
    store->add(QStringLiteral("corvellian_v1.zip"), meta("corvellian", "release", "1"));
    store->failCall.insert(1, {QStringLiteral("socket connection refused"), 0});
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::Corvellian).isEmpty());
    EXPECT_EQ(capture.lines(), QStringList{QStringLiteral("Error: socket connection refused")});
}

TEST_F(Listing, FailedLaterPageGivesEmptyResult)
{
    store->pageSize = 1;
    store->add(QStringLiteral("corvellian_v1.zip"), meta("corvellian", "release", "1"));
    store->add(QStringLiteral("corvellian_v2.zip"), meta("corvellian", "release", "2"));
    store->failCall.insert(2, {QStringLiteral("SlowDown"), 503});
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::Corvellian).isEmpty());
    EXPECT_EQ(capture.lines(), QStringList{QStringLiteral("Error: SlowDown")});
}

TEST_F(Listing, KeylessEntriesAreSkipped)
{
    store->keylessEntries = 2;
    store->add(QStringLiteral("corvellian_v1.zip"), meta("corvellian", "release", "1"));
    EXPECT_EQ(manager.listFirmware(DeviceTypes::Corvellian).size(), 1);
    EXPECT_EQ(store->calls().size(), 2);
}

TEST(ListingWithoutClient, ReturnsEmptyQuietly)
{
    diag::Capture capture;
    awsManager manager(Settings{}, nullptr);
    EXPECT_FALSE(manager.connected());
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::Corvellian).isEmpty());
    EXPECT_TRUE(capture.lines().isEmpty());
}

TEST(Creation, KeepsBucketAndRegionAndRejectsBadConfigurationSilently)
{
    diag::Capture capture;
    Settings s;
    s.bucket = QStringLiteral("b");
    s.region = QStringLiteral("r");
    s.accessKeyId = QStringLiteral("AKIAIOSFODNN7EXAMPLE"); // no secret: rejected
    const awsManager half(s);
    EXPECT_FALSE(half.connected());
    EXPECT_EQ(half.client(), nullptr);
    EXPECT_EQ(half.bucket_name(), QStringLiteral("b"));
    EXPECT_EQ(half.region(), QStringLiteral("r"));
    s.accessKeyId.clear();
    s.endpoint = QStringLiteral("ftp://host");
    EXPECT_FALSE(awsManager(s).connected());
    s.endpoint = QStringLiteral("http://127.0.0.1:1");
    EXPECT_TRUE(awsManager(s).connected()); // creation needs no network
    s.caFile = QStringLiteral("/nonexistent/ca.pem");
    EXPECT_FALSE(awsManager(s).connected());
    EXPECT_TRUE(capture.lines().isEmpty());
}

class Download : public ::testing::Test {
protected:
    std::shared_ptr<FakeObjectStore> store = std::make_shared<FakeObjectStore>();
    awsManager manager{Settings{}, store};
    QTemporaryDir dir;
    void SetUp() override { manager.setDownloadDirectory(dir.path()); }
};

TEST_F(Download, WritesTheBodyUnderTheKey)
{
    store->add(QStringLiteral("corvellian_v1.zip"), {}, "IMAGE");
    const auto result = manager.downloadFirmware(QStringLiteral("corvellian_v1.zip"));
    ASSERT_TRUE(result.location) << (result.error ? result.error->description.toStdString() : "");
    EXPECT_EQ(*result.location, dir.filePath(QStringLiteral("corvellian_v1.zip")));
    QFile f(*result.location);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("IMAGE"));
}

TEST_F(Download, TraversalFailsWithoutARequest)
{
    for (const char *key : {"../x", "/etc/passwd", "..", "a/../../x"}) {
        const auto result = manager.downloadFirmware(QString::fromLatin1(key));
        EXPECT_TRUE(result.failed()) << key;
        EXPECT_FALSE(result.location) << key;
    }
    EXPECT_TRUE(store->calls().isEmpty());
}

TEST_F(Download, SlashKeyFailsAfterTheRequestLikeAWrite)
{
    store->add(QStringLiteral("fw/a.zip"), {}, "IMAGE");
    const auto result = manager.downloadFirmware(QStringLiteral("fw/a.zip"));
    EXPECT_TRUE(result.failed());
    EXPECT_EQ(store->calls().size(), 1);
}

TEST_F(Download, StoreErrorReachesTheCaller)
{
    const auto result = manager.downloadFirmware(QStringLiteral("missing.zip"));
    ASSERT_TRUE(result.failed());
    EXPECT_EQ(result.error->httpStatus, 404);
    EXPECT_FALSE(result.location);
}

struct GetCase {
    const char *name;
    GetResult answer;
    bool location;
    bool failed;
};

class DownloadAnswers : public Download, public ::testing::WithParamInterface<GetCase> {};

TEST_P(DownloadAnswers, DecideOutcome)
{
    const GetResult answer = GetParam().answer;
    store->getOverride = [answer](const QString &) { return std::optional<GetResult>(answer); };
    const auto result = manager.downloadFirmware(QStringLiteral("fw.zip"));
    EXPECT_EQ(result.location.has_value(), GetParam().location);
    EXPECT_EQ(result.failed(), GetParam().failed);
    if (!GetParam().location) {
        EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("fw.zip"))));
    }
}

QByteArray md5(const QByteArray &body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Md5);
}

QString md5Tag(const QByteArray &body)
{
    return u'"' + QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex()) + u'"';
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadAnswers,
    ::testing::Values(GetCase{"NoBody", {false, {}, std::nullopt, {}, {}}, false, false},
                      GetCase{"EmptyBody", {true, {}, 0, {}, {}}, false, false},
                      GetCase{"Complete", {true, "abc", 3, md5Tag("abc"), {}}, true, false},
                      GetCase{"Truncated", {true, "ab", 3, md5Tag("abc"), {}}, false, true},
                      GetCase{"Overlong", {true, "abcd", 3, {}, {}}, false, true},
                      GetCase{"Corrupted", {true, "abd", 3, md5Tag("abc"), {}}, false, true},
                      GetCase{"MultipartTagNotHashed", {true, "abd", 3, "\"0123456789abcdef0123456789abcdef-2\"", {}}, true, false},
                      GetCase{"NoLengthHeader", {true, "abc", std::nullopt, {}, {}}, true, false},
                      // The digest the store took on the way in is the one compared.
                      GetCase{"StoreDigestMatches", {true, "abc", 3, md5Tag("abc"), md5("abc")}, true, false},
                      GetCase{"StoreDigestDiffers", {true, "abc", 3, md5Tag("abc"), md5("abd")}, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DownloadWithoutClient, NoLocationNoError)
{
    awsManager manager(Settings{}, nullptr);
    const auto result = manager.downloadFirmware(QStringLiteral("fw.zip"));
    EXPECT_FALSE(result.location);
    EXPECT_FALSE(result.failed());
}

} // namespace
