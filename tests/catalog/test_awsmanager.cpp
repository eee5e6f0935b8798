// awsManager's listing and download rules on the in-memory store.
#include "AppState.h"
#include "Diag.h"
#include "DownloadFile.h"
#include "FakeObjectStore.h"
#include "ListingTestSupport.h"
#include "awsManager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <cerrno>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

class Listing : public ::testing::Test {
protected:
    std::shared_ptr<FakeObjectStore> store = std::make_shared<FakeObjectStore>();
    awsManager manager { Settings {}, store };
    diag::Capture capture;

    void TearDown() override { AppState::shared().setDevModeEnabled(false); }
};

// A store that answers every request in time but slowly cannot hold a check forever.
TEST_F(Listing, AWholeListingEndsAtItsBound)
{
    for (int i = 0; i < 40; ++i)
        store->add(QStringLiteral("corvellian_v1.%1.zip").arg(i, 2, 10, QLatin1Char('0')),
            meta("corvellian", "release", QStringLiteral("1.%1").arg(i)));
    store->callDelay = std::chrono::milliseconds(50);
    manager.setListingBound(std::chrono::milliseconds(400));
    ListingOutcome outcome;
    QElapsedTimer timer;
    timer.start();
    const auto entries = manager.listFirmware(DeviceTypes::Corvellian, &outcome);
    EXPECT_LT(store->calls().size(), 41) << "stopped before every HEAD";
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.error.kind, StoreErrorKind::Timeout);
    EXPECT_LT(entries.size(), 40);
    EXPECT_TRUE(capture.lines().contains("Error: the listing took longer than 0 s and was stopped"));
    EXPECT_LT(timer.elapsed(), 20000); // one request past the bound at most, with room for a loaded machine
}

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
    store->add(QStringLiteral("corvellian_vnover.zip"),
        { { QStringLiteral("corvellian_device"), QStringLiteral("corvellian") },
            { QStringLiteral("release_type"), QStringLiteral("release") } });
    store->add(QStringLiteral("tessaline_update_V1.zip"), meta("tessaline", "release", "1"));

    const auto entries = manager.listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(filenames(entries),
        (QStringList { "corvellian_v2.0b.zip", "corvellian_v1.10.zip", "corvellian_v1.9.zip",
            "corvellian_vnover.zip" }));
    for (const auto &e : entries) {
        EXPECT_TRUE(e->loaded);
        EXPECT_EQ(e->type, DeviceTypes::Corvellian);
    }
    // Folder markers are not even asked for their metadata.
    EXPECT_FALSE(store->calls().contains(QStringLiteral("HEAD corvellian corvellian_v/")));
    EXPECT_EQ(store->calls().first(), QStringLiteral("LIST corvellian prefix=corvellian_v token="));
    // One line per admitted object, in the order examined (key order).
    EXPECT_EQ(capture.lines(),
        (QStringList { "Release Type: release", "Release Type: release", "Release Type: beta",
            "Release Type: release" }));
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
    store->add(QStringLiteral("b.zip"), meta("dfu", "beta", "2"));
    store->add(QStringLiteral("corvellian_v1.zip"), meta("corvellian", "release", "1"));
    store->add(QStringLiteral("z/dfu.zip"), meta("dfu", "beta", "3")); // can never be saved
    const auto entries = manager.listFirmware(DeviceTypes::DFU);
    EXPECT_EQ(filenames(entries), (QStringList { "b.zip", "a.zip" }));
    EXPECT_EQ(store->calls().first(), QStringLiteral("LIST corvellian prefix= token="));
    EXPECT_EQ(store->calls().size(), 4); // list + three heads, none for z/dfu.zip
}

TEST_F(Listing, FollowsEveryPageBeforeExamining)
{
    store->pageSize = 2;
    for (int i = 0; i < 5; ++i)
        store->add(QStringLiteral("tessaline_update_V%1.zip").arg(i),
            meta("tessaline", "release", QString::number(i)));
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
    store->failCall.insert(4, { QStringLiteral("InternalError: boom"), 500 });
    const auto entries = manager.listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(filenames(entries), (QStringList { "corvellian_v1.10.zip", "corvellian_v1.9.zip" }));
    EXPECT_EQ(store->calls().size(), 4); // no object examined after the failure
    EXPECT_EQ(capture.lines().filter(QStringLiteral("Error: ")),
        QStringList { QStringLiteral("Error: InternalError: boom") });
}

TEST_F(Listing, FailedListGivesEmptyResultAndOneErrorLine)
{
    store->add(QStringLiteral("corvellian_v1.zip"), meta("corvellian", "release", "1"));
    store->failCall.insert(1, { QStringLiteral("socket connection refused"), 0 });
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::Corvellian).isEmpty());
    EXPECT_EQ(capture.lines(), QStringList { QStringLiteral("Error: socket connection refused") });
}

TEST_F(Listing, FailedLaterPageGivesEmptyResult)
{
    store->pageSize = 1;
    store->add(QStringLiteral("corvellian_v1.zip"), meta("corvellian", "release", "1"));
    store->add(QStringLiteral("corvellian_v2.zip"), meta("corvellian", "release", "2"));
    store->failCall.insert(2, { QStringLiteral("SlowDown"), 503 });
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::Corvellian).isEmpty());
    EXPECT_EQ(capture.lines(), QStringList { QStringLiteral("Error: SlowDown") });
}

TEST_F(Listing, KeylessEntriesAreSkipped)
{
    store->keylessEntries = 2;
    store->add(QStringLiteral("corvellian_v1.zip"), meta("corvellian", "release", "1"));
    EXPECT_EQ(manager.listFirmware(DeviceTypes::Corvellian).size(), 1);
    EXPECT_EQ(store->calls().size(), 2);
}

// A key that can never be a local file is left out before its HEAD, so it cannot become the
// newest release in place of the good older one.
struct KeyCase {
    const char *name;
    QString key;
    bool kept;
};

class ListingKeys : public Listing, public ::testing::WithParamInterface<KeyCase> { };

TEST_P(ListingKeys, UnsavableKeysAreSkippedBeforeHead)
{
    const KeyCase &c = GetParam();
    store->add(QStringLiteral("corvellian_v1.0.zip"), meta("corvellian", "release", "1.0"));
    store->add(c.key, meta("corvellian", "release", "9.9"));
    ListingOutcome outcome;
    const auto entries = manager.listFirmware(DeviceTypes::Corvellian, &outcome);
    EXPECT_TRUE(outcome.complete);
    const QStringList skipLines = capture.lines().filter(QStringLiteral("Skipping object"));
    if (c.kept) {
        EXPECT_EQ(filenames(entries), (QStringList { c.key, QStringLiteral("corvellian_v1.0.zip") }));
        EXPECT_TRUE(skipLines.isEmpty());
        return;
    }
    EXPECT_EQ(filenames(entries), QStringList { QStringLiteral("corvellian_v1.0.zip") });
    EXPECT_FALSE(store->calls().contains(QStringLiteral("HEAD corvellian ") + c.key));
    ASSERT_EQ(skipLines.size(), 1);
    // The line stays one line: no raw control character reaches it.
    for (const QChar ch : skipLines.first())
        EXPECT_GE(ch.unicode(), 0x20);
}

INSTANTIATE_TEST_SUITE_P(Table, ListingKeys,
    ::testing::Values(KeyCase { "ControlCharacter", QStringLiteral("corvellian_v9.9\x01.zip"), false },
        KeyCase { "Newline", QStringLiteral("corvellian_v9.9\n.zip"), false },
        KeyCase { "Delete", QStringLiteral("corvellian_v9.9\x7f.zip"), false },
        KeyCase { "Slash", QStringLiteral("corvellian_v9.9/image.zip"), false },
        KeyCase { "Over255Utf8Bytes", QStringLiteral("corvellian_v") + QString(122, QChar(0xE9)), false },
        KeyCase { "Exactly255Utf8Bytes", QStringLiteral("corvellian_v") + QString(243, u'a'), true },
        KeyCase { "NotDecodable", QStringLiteral("corvellian_v9.9") + QChar::ReplacementCharacter, false },
        KeyCase { "SpacesAndSymbols", QStringLiteral("corvellian_v9.9 R&D <x> +%.zip"), true }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Listing, ManyUnsavableKeysGiveBoundedLines)
{
    for (int i = 0; i < 40; ++i)
        store->add(QStringLiteral("corvellian_v%1\x02.zip").arg(i), meta("corvellian", "release", "9"));
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::Corvellian).isEmpty());
    EXPECT_EQ(store->calls().size(), 1);
    EXPECT_EQ(capture.lines().size(), 11); // ten named, one count
    EXPECT_TRUE(capture.lines().last().contains(QStringLiteral("30 more")));
}

// Whether the caller may conclude "nothing newer": only after a listing that saw everything.
struct OutcomeCase {
    const char *name;
    int failingCall; // 0: none
    StoreError error;
    bool truncatedWithoutToken;
    bool complete;
    StoreErrorKind kind;
    qsizetype entries;
};

class ListingOutcomes : public Listing, public ::testing::WithParamInterface<OutcomeCase> { };

TEST_P(ListingOutcomes, SayWhetherTheListIsComplete)
{
    const OutcomeCase &c = GetParam();
    store->add(QStringLiteral("corvellian_v1.zip"), meta("corvellian", "release", "1"));
    store->add(QStringLiteral("corvellian_v2.zip"), meta("corvellian", "release", "2"));
    if (c.failingCall)
        store->failCall.insert(c.failingCall, c.error);
    if (c.truncatedWithoutToken) {
        store->pageSize = 1;
        store->breakContinuation = true;
    }
    ListingOutcome outcome;
    outcome.complete = !c.complete; // must be overwritten
    const auto entries = manager.listFirmware(DeviceTypes::Corvellian, &outcome);
    EXPECT_EQ(outcome.complete, c.complete);
    if (!c.complete) {
        EXPECT_EQ(outcome.error.kind, c.kind);
    }
    EXPECT_EQ(entries.size(), c.entries);
}

INSTANTIATE_TEST_SUITE_P(Table, ListingOutcomes,
    ::testing::Values(OutcomeCase { "AllAnswered", 0, {}, false, true, StoreErrorKind::Network, 2 },
        OutcomeCase { "ListDenied", 1, { QStringLiteral("AccessDenied"), 403, StoreErrorKind::Denied }, false,
            false, StoreErrorKind::Denied, 0 },
        // The failing HEAD is the newest image's: the older one must not pass for the newest.
        OutcomeCase { "NewestHeadTimesOut", 3, { QStringLiteral("timed out"), 0, StoreErrorKind::Timeout },
            false, false, StoreErrorKind::Timeout, 1 },
        OutcomeCase { "TruncatedWithoutToken", 0, {}, true, false, StoreErrorKind::Server, 1 }),
    [](const auto &info) { return std::string(info.param.name); });

// A store that hands out a continuation token again would serve the same pages again: the listing
// stops at the repeat, each key is asked about once, and the list does not count as complete.
struct RepeatedTokenCase {
    const char *name;
    QMap<QString, std::pair<QStringList, QString>> pages; // token -> keys, next token
    int listCalls;
};

class RepeatedTokens : public Listing, public ::testing::WithParamInterface<RepeatedTokenCase> { };

TEST_P(RepeatedTokens, StopTheListingAtTheRepeat)
{
    const RepeatedTokenCase &c = GetParam();
    for (const auto &[keys, next] : c.pages) {
        for (const QString &key : keys)
            store->add(key, meta(QStringLiteral("corvellian"), QStringLiteral("release"), key.mid(12, 1)));
    }
    store->listOverride = [&c](const QString &token) -> std::optional<ListPage> {
        const auto [keys, next] = c.pages.value(token);
        ListPage page;
        for (const QString &key : keys)
            page.objects.append(ListedObject { key, QStringLiteral("\"e\""), 5, {} });
        page.isTruncated = true;
        page.nextContinuationToken = next;
        return page;
    };
    ListingOutcome outcome;
    const auto entries = manager.listFirmware(DeviceTypes::Corvellian, &outcome);
    const QStringList calls = store->calls();
    EXPECT_EQ(calls.filter(QStringLiteral("LIST ")).size(), c.listCalls) << calls.join(u'\n').toStdString();
    const QStringList heads = calls.filter(QStringLiteral("HEAD "));
    EXPECT_EQ(heads.size(), QSet<QString>(heads.cbegin(), heads.cend()).size())
        << calls.join(u'\n').toStdString();
    EXPECT_EQ(entries.size(), store->objects.size());
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.error.kind, StoreErrorKind::Server);
    EXPECT_EQ(capture.lines().filter(QStringLiteral("continuation token again")).size(), 1)
        << capture.lines().join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, RepeatedTokens,
    ::testing::Values(
        // The store ignores the token and serves the first page again.
        RepeatedTokenCase { "SameTokenAgain",
            { { QString(), { { "corvellian_v1.zip", "corvellian_v2.zip" }, "T" } },
                { "T", { { "corvellian_v1.zip", "corvellian_v2.zip" }, "T" } } },
            2 },
        // A token from two pages back: following it would go round for ever.
        RepeatedTokenCase { "TokensGoRound",
            { { QString(), { { "corvellian_v1.zip" }, "A" } }, { "A", { { "corvellian_v2.zip" }, "B" } },
                { "B", { { "corvellian_v3.zip", "corvellian_v1.zip" }, "A" } } },
            3 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ListingWithoutClient, ReturnsEmptyQuietlyButIncomplete)
{
    diag::Capture capture;
    awsManager manager(Settings {}, nullptr);
    EXPECT_FALSE(manager.connected());
    ListingOutcome outcome;
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::Corvellian, &outcome).isEmpty());
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.error.kind, StoreErrorKind::Configuration);
    EXPECT_TRUE(capture.lines().isEmpty());
    // None asks for nothing, so nothing is missing.
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::None, &outcome).isEmpty());
    EXPECT_TRUE(outcome.complete);
}

const char *const kKeyId = "AKIAIOSFODNN7EXAMPLE";
const char *const kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

struct ConfigCase {
    const char *name;
    std::function<void(Settings &)> change;
    const char *problem; // empty: accepted
};

class Configuration : public ::testing::TestWithParam<ConfigCase> { };

// A rejected configuration is said once on standard output and kept for the user, never
// swallowed; nothing said contains a credential.
TEST_P(Configuration, RejectedSettingsAreSaid)
{
    const ConfigCase &c = GetParam();
    Settings s;
    s.bucket = QStringLiteral("b");
    s.region = QStringLiteral("r");
    s.accessKeyId = QLatin1String(kKeyId);
    s.secretAccessKey = QLatin1String(kSecret);
    s.endpoint = QStringLiteral("http://127.0.0.1:1");
    c.change(s);
    diag::Capture capture;
    const awsManager manager(s);
    EXPECT_EQ(manager.bucket_name(), s.bucket);
    EXPECT_EQ(manager.configurationProblem(), QLatin1String(c.problem));
    EXPECT_EQ(manager.connected(), QByteArray(c.problem).isEmpty());
    EXPECT_EQ(manager.client() != nullptr, manager.connected());
    EXPECT_EQ(capture.lines().size(), manager.connected() ? 0 : 1)
        << capture.lines().join(u'|').toStdString();
    for (const QString &line : capture.lines() + QStringList { manager.configurationProblem() }) {
        EXPECT_FALSE(line.contains(QLatin1String(kKeyId)));
        EXPECT_FALSE(line.contains(QLatin1String(kSecret)));
        EXPECT_FALSE(line.contains(QStringLiteral("K7MDENG")));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Configuration,
    ::testing::Values(ConfigCase { "Fine", [](Settings &) {}, "" },
        ConfigCase { "NoNetworkNeeded", [](Settings &s) { s.endpoint.clear(); }, "" },
        ConfigCase { "HugeTimeoutsAreClamped",
            [](Settings &s) {
                s.connectTimeoutMs = 2147483647;
                s.stallTimeoutMs = 2147483647;
            },
            "" },
        ConfigCase { "FtpEndpoint", [](Settings &s) { s.endpoint = QStringLiteral("ftp://host"); },
            "the store endpoint in the settings is not a valid http(s) URL" },
        ConfigCase { "PortOutOfRange",
            [](Settings &s) { s.endpoint = QStringLiteral("http://127.0.0.1:99999"); },
            "the store endpoint in the settings is not a valid http(s) URL" },
        ConfigCase { "CredentialsInEndpoint",
            [](Settings &s) {
                s.endpoint = QStringLiteral("http://%1:%2@host")
                                 .arg(QLatin1String(kKeyId), QStringLiteral("K7MDENG"));
            },
            "the store endpoint in the settings is not a valid http(s) URL" },
        ConfigCase { "OnlyKeyId", [](Settings &s) { s.secretAccessKey.clear(); },
            "only one of the two store credentials is set; set both or neither" },
        ConfigCase { "OnlySecret", [](Settings &s) { s.accessKeyId.clear(); },
            "only one of the two store credentials is set; set both or neither" },
        ConfigCase { "UnreadableCaFile",
            [](Settings &s) { s.caFile = QStringLiteral("/nonexistent/ca.pem"); },
            "the CA file named in the settings cannot be read" },
        ConfigCase { "HeaderInBucket", [](Settings &s) { s.bucket = QStringLiteral("b\r\nX-Evil: 1"); },
            "the store bucket in the settings is missing or not a bucket name" },
        ConfigCase { "NoRegion", [](Settings &s) { s.region.clear(); },
            "the store region in the settings is missing or not a region name" }),
    [](const auto &info) { return std::string(info.param.name); });

class Download : public ::testing::Test {
protected:
    std::shared_ptr<FakeObjectStore> store = std::make_shared<FakeObjectStore>();
    Settings settings = [] {
        Settings s;
        s.maxImageBytes = 1 << 20;
        return s;
    }();
    awsManager manager { settings, store };
    QTemporaryDir dir;
    diag::Capture capture;
    void SetUp() override { manager.setDownloadDirectory(dir.path()); }

    // Everything under the download directory, recursively, hidden files included.
    QStringList leftovers() const
    {
        QStringList out;
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(dir.path()).relativeFilePath(it.next());
        return out;
    }
};

TEST_F(Download, WritesTheBodyIntoARunDirectoryOfItsOwn)
{
    store->add(QStringLiteral("corvellian_v1.zip"), {}, "IMAGE");
    const auto first = manager.downloadFirmware(QStringLiteral("corvellian_v1.zip"));
    ASSERT_TRUE(first.location) << (first.error ? first.error->description.toStdString() : "");
    const QFileInfo file(*first.location);
    EXPECT_EQ(file.fileName(), QStringLiteral("corvellian_v1.zip"));
    EXPECT_EQ(QFileInfo(file.path()).path(), dir.path());
    EXPECT_TRUE(QFileInfo(file.path()).fileName().startsWith(QStringLiteral("run-")));
    EXPECT_EQ(QFile(file.path()).permissions()
            & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser | QFile::ReadOwner | QFile::WriteOwner
                | QFile::ExeOwner),
        QFile::Permissions {});
    QFile f(*first.location);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("IMAGE"));

    // A second download of the same key (another instance, a retry) never touches the first.
    store->add(QStringLiteral("corvellian_v1.zip"), {}, "OTHER");
    const auto second = manager.downloadFirmware(QStringLiteral("corvellian_v1.zip"));
    ASSERT_TRUE(second.location);
    EXPECT_NE(QFileInfo(*second.location).path(), file.path());
    ASSERT_TRUE(f.seek(0));
    EXPECT_EQ(f.readAll(), QByteArray("IMAGE"));

    manager.discardDownload(*first.location);
    manager.discardDownload(*second.location);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();
    // The image, then its run directory, each said.
    EXPECT_EQ(capture.lines(),
        QStringList({ "File successfully deleted: " + *first.location,
            "File successfully deleted: " + file.path(), "File successfully deleted: " + *second.location,
            "File successfully deleted: " + QFileInfo(*second.location).path() }));
}

TEST_F(Download, UnsavableKeysFailWithoutARequest)
{
    for (const char *key : { "../x", "/etc/passwd", "..", ".", "a/../../x", "fw/a.zip", "a\x01.zip", "" }) {
        const auto result = manager.downloadFirmware(QString::fromLatin1(key));
        ASSERT_TRUE(result.failed()) << key;
        EXPECT_EQ(result.error->kind, StoreErrorKind::Refused) << key;
        EXPECT_FALSE(result.location) << key;
    }
    EXPECT_TRUE(store->calls().isEmpty());
    EXPECT_TRUE(leftovers().isEmpty());
    // One line per failure, each a single line.
    EXPECT_EQ(capture.lines().size(), 8);
}

// Every way a download can fail leaves nothing behind and names its cause.
struct FailureCase {
    const char *name;
    std::function<void(FakeObjectStore &)> arrange;
    int failingWriteErrno; // 0: writes work
    int failingOpenErrno;
    StoreErrorKind kind;
    const char *cause;
};

class DownloadFailures : public Download, public ::testing::WithParamInterface<FailureCase> {
protected:
    static inline int writeErrno = 0;
    static inline int openErrno = 0;
    FileSyscalls scripted = defaultFileSyscalls();
    void TearDown() override { setFileSyscallsForTesting(nullptr); }
};

QString md5Tag(const QByteArray &body)
{
    return u'"' + QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex()) + u'"';
}

void answerGet(FakeObjectStore &store, GetResult answer)
{
    store.getOverride = [answer](const QString &) { return std::optional<GetResult>(answer); };
}

// "abc" under KMS (so no MD5 to fall back on) with one checksum header as given.
GetResult unreadableChecksum(const char *algorithm, const QByteArray &value)
{
    return { true, "abc", 3, md5Tag("kms"), { { QLatin1String(algorithm), value } }, "FULL_OBJECT", "aws:kms",
        false };
}

constexpr const char *kChecksumUnreadable
    = "the store sent a checksum that cannot be read, so the image cannot be checked";

TEST_P(DownloadFailures, LeaveNothingAndSayWhy)
{
    const FailureCase &c = GetParam();
    store->add(QStringLiteral("fw.zip"), {}, "IMAGE");
    c.arrange(*store);
    writeErrno = c.failingWriteErrno;
    openErrno = c.failingOpenErrno;
    scripted.write = [](int fd, const void *buf, unsigned long n) -> long {
        if (writeErrno) {
            errno = writeErrno;
            return -1;
        }
        return defaultFileSyscalls().write(fd, buf, n);
    };
    scripted.openat = [](int dirfd, const char *path, int flags, unsigned mode) {
        if (openErrno) {
            errno = openErrno;
            return -1;
        }
        return defaultFileSyscalls().openat(dirfd, path, flags, mode);
    };
    setFileSyscallsForTesting(&scripted);

    const auto result = manager.downloadFirmware(QStringLiteral("fw.zip"));
    EXPECT_FALSE(result.location);
    ASSERT_TRUE(result.failed());
    EXPECT_EQ(result.error->kind, c.kind);
    EXPECT_EQ(plainCause(*result.error), QLatin1String(c.cause));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();
    const QStringList lines = capture.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Download of \"fw.zip\" failed: ")))
        << lines.first().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadFailures,
    ::testing::Values(
        FailureCase { "NotFound",
            [](FakeObjectStore &s) {
                s.failCall.insert(1, { QStringLiteral("NoSuchKey: gone"), 404, StoreErrorKind::NotFound });
            },
            0, 0, StoreErrorKind::NotFound, "the store does not have that file (HTTP 404)" },
        FailureCase { "Denied",
            [](FakeObjectStore &s) {
                s.failCall.insert(1, { QStringLiteral("AccessDenied: no"), 403, StoreErrorKind::Denied });
            },
            0, 0, StoreErrorKind::Denied, "the store refused access (HTTP 403)" },
        FailureCase { "ServerError",
            [](FakeObjectStore &s) {
                s.failCall.insert(1, { QStringLiteral("InternalError"), 500, StoreErrorKind::Server });
            },
            0, 0, StoreErrorKind::Server, "the store had an internal error (HTTP 500)" },
        FailureCase { "ServerBusy",
            [](FakeObjectStore &s) {
                s.failCall.insert(1, { QStringLiteral("HTTP status 503"), 503, StoreErrorKind::Server });
            },
            0, 0, StoreErrorKind::Server, "the store is busy; try again later (HTTP 503)" },
        FailureCase { "Reset",
            [](FakeObjectStore &s) {
                s.failCall.insert(1, { QStringLiteral("socket closed"), 0, StoreErrorKind::Network });
            },
            0, 0, StoreErrorKind::Network, "cannot reach the store" },
        FailureCase { "Checksum",
            [](FakeObjectStore &s) {
                answerGet(s, { true, "abd", 3, md5Tag("abc"), {} });
            },
            0, 0, StoreErrorKind::Corrupt, "the download was corrupted (checksum mismatch)" },
        // A checksum header that cannot be read is no licence to skip the check.
        FailureCase { "ChecksumHeaderEmpty",
            [](FakeObjectStore &s) { answerGet(s, unreadableChecksum("crc64nvme", "")); }, 0, 0,
            StoreErrorKind::Server, kChecksumUnreadable },
        FailureCase { "ChecksumHeaderNotBase64",
            [](FakeObjectStore &s) { answerGet(s, unreadableChecksum("crc64nvme", "not*base64!")); }, 0, 0,
            StoreErrorKind::Server, kChecksumUnreadable },
        FailureCase { "ChecksumHeaderTooShort",
            [](FakeObjectStore &s) { answerGet(s, unreadableChecksum("crc64nvme", "NSRBwg==")); }, 0, 0,
            StoreErrorKind::Server, kChecksumUnreadable },
        FailureCase { "ChecksumHeaderTooLong",
            [](FakeObjectStore &s) { answerGet(s, unreadableChecksum("crc32", "BeXKuz/B+us=")); }, 0, 0,
            StoreErrorKind::Server, kChecksumUnreadable },
        FailureCase { "ChecksumHeaderUnpadded",
            [](FakeObjectStore &s) {
                answerGet(s, unreadableChecksum("sha256", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0"));
            },
            0, 0, StoreErrorKind::Server, kChecksumUnreadable },
        FailureCase { "ShortBody",
            [](FakeObjectStore &s) {
                answerGet(s, { true, "ab", 3, {}, {} });
            },
            0, 0, StoreErrorKind::Corrupt, "the download was corrupted (wrong length)" },
        // A client that does not bound bodies itself is still held to maxImageBytes.
        FailureCase { "TooLarge",
            [](FakeObjectStore &s) {
                const QByteArray big((1 << 20) + 1, 'x');
                answerGet(s, { true, big, big.size(), {}, {} });
            },
            0, 0, StoreErrorKind::TooLarge, "the image is larger than 1 MiB" },
        FailureCase {
            "DiskFull", [](FakeObjectStore &) {}, ENOSPC, 0, StoreErrorKind::LocalDisk, "the disk is full" },
        FailureCase { "ReadOnlyDisk", [](FakeObjectStore &) {}, EROFS, 0, StoreErrorKind::LocalDisk,
            "the image cannot be saved on this computer" },
        FailureCase { "SymlinkRefused", [](FakeObjectStore &) {}, 0, ELOOP, StoreErrorKind::Refused,
            "a link is in the way in the download folder" }),
    [](const auto &info) { return std::string(info.param.name); });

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
    bool checked = false; // with a location: the body was held to a checksum or MD5 of the store's
};

class DownloadAnswers : public Download, public ::testing::WithParamInterface<GetCase> { };

TEST_P(DownloadAnswers, DecideOutcome)
{
    answerGet(*store, GetParam().answer);
    const auto result = manager.downloadFirmware(QStringLiteral("fw.zip"));
    EXPECT_EQ(result.location.has_value(), GetParam().location);
    EXPECT_EQ(result.failed(), GetParam().failed);
    // Flashed either way; whoever records the run must know which.
    if (result.location) {
        EXPECT_EQ(result.contentChecked, GetParam().checked);
    }
    if (!GetParam().location) {
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadAnswers,
    ::testing::Values(GetCase { "NoBody", { false, {}, std::nullopt, {}, {} }, false, false },
        GetCase { "EmptyBody", { true, {}, 0, {}, {} }, false, false },
        GetCase { "Complete", { true, "abc", 3, md5Tag("abc"), {} }, true, false, true },
        GetCase { "Truncated", { true, "ab", 3, md5Tag("abc"), {} }, false, true },
        GetCase { "Overlong", { true, "abcd", 3, {}, {} }, false, true },
        GetCase { "Corrupted", { true, "abd", 3, md5Tag("abc"), {} }, false, true },
        GetCase { "MultipartTagNotHashed", { true, "abd", 3, "\"0123456789abcdef0123456789abcdef-2\"", {} },
            true, false },
        GetCase { "NoLengthHeader", { true, "abc", std::nullopt, {}, {} }, true, false },
        GetCase { "ExactlyAtTheBound", { true, QByteArray(1 << 20, 'x'), 1 << 20, {}, {} }, true, false }),
    [](const auto &info) { return std::string(info.param.name); });

// What S3 says about an object's integrity, and whether "abc" passes it. Checksums are S3's
// base64 of the digest (CRCs big-endian); "abd" values stand for a body that changed.
INSTANTIATE_TEST_SUITE_P(Integrity, DownloadAnswers,
    ::testing::Values(
        // With SSE-KMS or a customer key (SSE-C) the ETag is no MD5 of the body.
        GetCase {
            "KmsEtagIsNotTheMd5", { true, "abc", 3, md5Tag("kms"), {}, {}, "aws:kms", false }, true, false },
        GetCase { "DsseKmsEtagIsNotTheMd5", { true, "abc", 3, md5Tag("kms"), {}, {}, "aws:kms:dsse", false },
            true, false },
        GetCase { "CustomerKeyEtagIsNotTheMd5", { true, "abc", 3, md5Tag("ssec"), {}, {}, "AES256", true },
            true, false },
        // SSE-S3 keeps the MD5 ETag, so it is still checked.
        GetCase { "SseS3EtagStillChecked", { true, "abc", 3, md5Tag("abd"), {}, {}, "AES256", false }, false,
            true },
        GetCase { "Sha256Right",
            { true, "abc", 3, md5Tag("kms"), { { "sha256", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=" } },
                "FULL_OBJECT", "aws:kms", false },
            true, false, true },
        GetCase { "Sha256Wrong",
            { true, "abc", 3, md5Tag("kms"), { { "sha256", "pS0VnyYrLG3bckphhAvvw26zDIiHekAwtly+himESck=" } },
                "FULL_OBJECT", "aws:kms", false },
            false, true },
        GetCase { "Sha1Right",
            { true, "abc", 3, {}, { { "sha1", "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=" } }, {}, {}, false }, true,
            false, true },
        GetCase { "Sha1Wrong",
            { true, "abc", 3, {}, { { "sha1", "y0zCjfD9vg7PnZZi4pSxGAkqVzU=" } }, {}, {}, false }, false,
            true },
        // S3's default for new uploads, also with KMS, where it is the only check there is.
        GetCase { "Crc64NvmeRightUnderKms",
            { true, "abc", 3, md5Tag("kms"), { { "crc64nvme", "BeXKuz/B+us=" } }, "FULL_OBJECT", "aws:kms",
                false },
            true, false, true },
        GetCase { "Crc64NvmeWrongUnderKms",
            { true, "abc", 3, md5Tag("kms"), { { "crc64nvme", "TTQ+kPfe1+8=" } }, "FULL_OBJECT", "aws:kms",
                false },
            false, true },
        // The strongest checksum sent is the one compared.
        GetCase { "Sha256AboveCrc64Nvme",
            { true, "abc", 3, {},
                { { "sha256", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=" },
                    { "crc64nvme", "BeXKuz/B+us=" } },
                {}, {}, false },
            true, false, true },
        GetCase { "Crc32Right", { true, "abc", 3, {}, { { "crc32", "NSRBwg==" } }, {}, {}, false }, true,
            false, true },
        GetCase {
            "Crc32Wrong", { true, "abc", 3, {}, { { "crc32", "q0DUYQ==" } }, {}, {}, false }, false, true },
        GetCase { "Crc32cRight", { true, "abc", 3, {}, { { "crc32c", "Nks/tw==" } }, {}, {}, false }, true,
            false, true },
        GetCase {
            "Crc32cWrong", { true, "abc", 3, {}, { { "crc32c", "4oFbXA==" } }, {}, {}, false }, false, true },
        // A checksum stands above the ETag: the wrong one is not excused by a matching MD5.
        GetCase { "ChecksumWrongEtagRight",
            { true, "abc", 3, md5Tag("abc"), { { "crc32", "q0DUYQ==" } }, {}, {}, false }, false, true },
        // A multipart upload's checksum covers its parts' checksums, not the bytes: not compared.
        GetCase { "CompositeChecksumNotCompared",
            { true, "abc", 3, "\"0123456789abcdef0123456789abcdef-3\"", { { "crc32", "q0DUYQ==-3" } },
                "COMPOSITE", {}, false },
            true, false },
        GetCase { "MultipartEtagWithoutChecksumPasses",
            { true, "abd", 3, "\"0123456789abcdef0123456789abcdef-12\"", {}, {}, {}, false }, true, false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Download, ProgressIsThrottledAndEndsWithTheWhole)
{
    const QByteArray body(1 << 20, 'p');
    store->add(QStringLiteral("fw.zip"), {}, body);
    store->progressChunk = 256; // 4096 reports from the store
    QList<std::pair<qint64, qint64>> reports;
    const auto caller = std::this_thread::get_id();
    bool sameThread = true;
    QElapsedTimer timer;
    timer.start();
    const auto result
        = manager.downloadFirmware(QStringLiteral("fw.zip"), [&](qint64 received, qint64 total) {
              sameThread = sameThread && std::this_thread::get_id() == caller;
              reports.append({ received, total });
          });
    const qint64 elapsed = timer.elapsed();
    ASSERT_TRUE(result.location);
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_TRUE(sameThread);
    EXPECT_LE(reports.size(), elapsed / 50 + 3) << reports.size() << " reports in " << elapsed << " ms";
    EXPECT_EQ(reports.last(), (std::pair<qint64, qint64> { body.size(), body.size() }));
    for (qsizetype i = 1; i < reports.size(); ++i)
        EXPECT_GT(reports[i].first, reports[i - 1].first);
    manager.discardDownload(*result.location);
}

// discardDownload deletes only what a download made: anything else stays, with one line.
struct DiscardCase {
    const char *name;
    std::function<QString(const QString &downloads, const QString &elsewhere, const QString &made)> location;
};

class Discard : public Download, public ::testing::WithParamInterface<DiscardCase> { };

TEST_P(Discard, RefusesAnythingButADownload)
{
    store->add(QStringLiteral("fw.zip"), {}, "IMAGE");
    const auto made = manager.downloadFirmware(QStringLiteral("fw.zip"));
    ASSERT_TRUE(made.location);
    QTemporaryDir elsewhere;
    // A file that looks like a download, outside the download directory.
    ASSERT_TRUE(QDir(elsewhere.path()).mkdir(QStringLiteral("run-abcdef")));
    QFile victim(elsewhere.filePath(QStringLiteral("run-abcdef/fw.zip")));
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("keep");
    victim.close();
    QFile plain(dir.filePath(QStringLiteral("keep.txt")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.filePath(QStringLiteral("run-abcdef"))).constData(),
                  QFile::encodeName(dir.filePath(QStringLiteral("run-zzzzzz"))).constData()),
        0);

    capture.take();
    manager.discardDownload(GetParam().location(dir.path(), elsewhere.path(), *made.location));
    EXPECT_EQ(capture.lines().size(), 1);
    EXPECT_TRUE(QFile::exists(victim.fileName()));
    EXPECT_TRUE(QFile::exists(plain.fileName()));
    EXPECT_TRUE(QFile::exists(*made.location));
}

INSTANTIATE_TEST_SUITE_P(Table, Discard,
    ::testing::Values(DiscardCase { "OutsideTheDirectory",
                          [](const QString &, const QString &elsewhere, const QString &) {
                              return elsewhere + "/run-abcdef/fw.zip";
                          } },
        DiscardCase { "DirectlyInTheDirectory",
            [](const QString &downloads, const QString &, const QString &) {
                return downloads + "/keep.txt";
            } },
        DiscardCase { "ThroughASymlinkedRunDirectory",
            [](const QString &downloads, const QString &, const QString &) {
                return downloads + "/run-zzzzzz/fw.zip";
            } },
        DiscardCase { "ClimbingOut",
            [](const QString &, const QString &elsewhere, const QString &made) {
                return QFileInfo(made).path() + "/../../" + QFileInfo(elsewhere).fileName()
                    + "/run-abcdef/fw.zip";
            } },
        DiscardCase { "TheDirectoryItself",
            [](const QString &downloads, const QString &, const QString &) { return downloads; } }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DownloadWithoutClient, NoLocationNoError)
{
    awsManager manager(Settings {}, nullptr);
    const auto result = manager.downloadFirmware(QStringLiteral("fw.zip"));
    EXPECT_FALSE(result.location);
    EXPECT_FALSE(result.failed());
}

struct CauseCase {
    const char *name;
    StoreError error;
    const char *cause;
};

class PlainCauses : public ::testing::TestWithParam<CauseCase> { };

TEST_P(PlainCauses, SayItPlainly)
{
    EXPECT_EQ(plainCause(GetParam().error), QLatin1String(GetParam().cause));
}

StoreError detailed(StoreErrorKind kind, StoreErrorDetail detail, int status = 0, int timeoutMs = 0)
{
    StoreError e { QStringLiteral("x"), status, kind };
    e.detail = detail;
    e.timeoutMs = timeoutMs;
    return e;
}

StoreError tooLarge(qint64 limit)
{
    StoreError e { QStringLiteral("x"), 200, StoreErrorKind::TooLarge };
    e.sizeLimit = limit;
    return e;
}

INSTANTIATE_TEST_SUITE_P(Table, PlainCauses,
    ::testing::Values(
        CauseCase { "Refused", { QStringLiteral("socket connection refused"), 0, StoreErrorKind::Network },
            "cannot reach the store" },
        CauseCase { "Timeout", { QStringLiteral("x"), 0, StoreErrorKind::Timeout },
            "the store did not answer in time" },
        CauseCase { "Forbidden", { QStringLiteral("AccessDenied: x"), 403, StoreErrorKind::Denied },
            "the store refused access (HTTP 403)" },
        CauseCase { "Unauthorized", { QStringLiteral("x"), 401, StoreErrorKind::Denied },
            "the store refused access (HTTP 401)" },
        // Credentials the store does not take, told apart from a policy that says no.
        CauseCase { "UnknownKey",
            { QStringLiteral("InvalidAccessKeyId: x"), 403, StoreErrorKind::Denied, 0, 0, -1,
                "InvalidAccessKeyId" },
            "the store rejected the credentials (HTTP 403)" },
        CauseCase { "WrongSecret",
            { QStringLiteral("x"), 403, StoreErrorKind::Denied, 0, 0, -1, "SignatureDoesNotMatch" },
            "the store rejected the credentials (HTTP 403)" },
        CauseCase { "SessionEnded",
            { QStringLiteral("x"), 400, StoreErrorKind::Server, 0, 0, -1, "ExpiredToken" },
            "the store rejected the credentials (HTTP 400)" },
        CauseCase { "PolicySaysNo",
            { QStringLiteral("x"), 403, StoreErrorKind::Denied, 0, 0, -1, "AccessDenied" },
            "the store refused access (HTTP 403)" },
        CauseCase { "Missing", { QStringLiteral("x"), 404, StoreErrorKind::NotFound },
            "the store does not have that file (HTTP 404)" },
        CauseCase { "BadRequest", { QStringLiteral("x"), 400, StoreErrorKind::Server },
            "the store rejected the request (HTTP 400)" },
        CauseCase { "Unreadable", { QStringLiteral("malformed listing"), 200, StoreErrorKind::Server },
            "the store sent an answer that cannot be used" },
        CauseCase { "ImageBound", tooLarge(qint64(64) << 20), "the image is larger than 64 MiB" },
        CauseCase { "OddBound", tooLarge(1000), "the image is larger than 1000 bytes" },
        CauseCase { "Configuration", { QStringLiteral("x"), 0, StoreErrorKind::Configuration },
            "the store settings are not usable; check the settings file" },
        // A store that keeps sending, too slowly, ran out the request's whole time.
        CauseCase { "Deadline", detailed(StoreErrorKind::Timeout, StoreErrorDetail::Deadline, 0, 300000),
            "the transfer timed out after 300 s" },
        CauseCase { "ShortDeadline", detailed(StoreErrorKind::Timeout, StoreErrorDetail::Deadline, 200, 2500),
            "the transfer timed out after 2.5 s" },
        CauseCase { "Busy", { QStringLiteral("HTTP status 503"), 503, StoreErrorKind::Server },
            "the store is busy; try again later (HTTP 503)" },
        CauseCase { "SlowDown",
            { QStringLiteral("SlowDown: x"), 503, StoreErrorKind::Server, 0, 0, -1, "SlowDown" },
            "the store is busy; try again later (HTTP 503)" },
        CauseCase { "TooManyRequests", { QStringLiteral("x"), 429, StoreErrorKind::Server },
            "the store is busy; try again later (HTTP 429)" },
        CauseCase { "InternalError", { QStringLiteral("x"), 500, StoreErrorKind::Server },
            "the store had an internal error (HTTP 500)" },
        CauseCase { "CredentialProcessFailed",
            detailed(StoreErrorKind::Credentials, StoreErrorDetail::CredentialsProcessFailed),
            "the credentials could not be obtained: the credential_process of the AWS profile failed; check "
            "that it runs on its own" },
        CauseCase { "CredentialProcessHung",
            detailed(StoreErrorKind::Credentials, StoreErrorDetail::CredentialsProcessTimedOut),
            "the credentials could not be obtained: the credential_process of the AWS profile did not finish "
            "in time; check that it runs on its own" },
        CauseCase { "CredentialProcessGarbage",
            detailed(StoreErrorKind::Credentials, StoreErrorDetail::CredentialsProcessOutput),
            "the credentials could not be obtained: the credential_process of the AWS profile printed no "
            "usable credentials; check its output" },
        CauseCase { "CredentialsExpired",
            detailed(StoreErrorKind::Credentials, StoreErrorDetail::CredentialsExpired),
            "the credentials could not be obtained: those from the credential_process of the AWS profile "
            "have expired; sign in again" }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
