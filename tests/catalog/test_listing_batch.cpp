// Concurrent examination and the metadata cache: a listing whose HEADs overlap, or are partly
// answered from the cache, gives what a strictly one-by-one examination would.
#include "AppState.h"
#include "Diag.h"
#include "FakeObjectStore.h"
#include "ListingTestSupport.h"
#include "MetadataCache.h"
#include "awsManager.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

StoreError serverError(int status)
{
    return { QStringLiteral("InternalError: injected %1").arg(status), status, StoreErrorKind::Server };
}

// --- runHeadBatch on its own: answers arrive out of order, failures anywhere. ---

struct BatchCase {
    const char *name;
    int count;
    int inFlight;
    std::set<int> failing; // indexes whose fetch fails
    std::map<int, int> delayMs; // indexes that answer late
    int expectedHeads; // answers before the first failure in index order
    int expectedErrorAt; // -1: no error
};

class HeadBatches : public ::testing::TestWithParam<BatchCase> { };

TEST_P(HeadBatches, AssembleAsASequentialRunWould)
{
    const BatchCase &c = GetParam();
    const HeadBatch batch = runHeadBatch(c.count, c.inFlight, QDeadlineTimer(std::chrono::seconds(30)),
        [&](int i, const std::function<bool()> &) {
            if (auto it = c.delayMs.find(i); it != c.delayMs.end())
                std::this_thread::sleep_for(std::chrono::milliseconds(it->second));
            if (c.failing.count(i))
                return StoreResult<HeadResult>::failure(serverError(500 + i));
            return StoreResult<HeadResult>::success({ { { QStringLiteral("index"), QString::number(i) } } });
        });
    ASSERT_EQ(batch.heads.size(), c.expectedHeads);
    for (int i = 0; i < c.expectedHeads; ++i)
        EXPECT_EQ(batch.heads[i].metadata.value(QStringLiteral("index")), QString::number(i))
            << "in key order";
    EXPECT_EQ(batch.error.has_value(), c.expectedErrorAt >= 0);
    if (batch.error) {
        EXPECT_EQ(batch.error->httpStatus, 500 + c.expectedErrorAt) << "the first failure in key order";
    }
    EXPECT_FALSE(batch.outOfTime);
}

INSTANTIATE_TEST_SUITE_P(Table, HeadBatches,
    ::testing::Values(BatchCase { "AllAnswer", 40, 8, {}, { { 0, 30 }, { 5, 20 } }, 40, -1 },
        BatchCase { "NothingToAsk", 0, 8, {}, {}, 0, -1 }, BatchCase { "OneByOne", 10, 1, { 6 }, {}, 6, 6 },
        // The later failure answers first; the earlier one is still the one reported.
        BatchCase { "EarlierFailureAnswersLast", 12, 8, { 3, 6 }, { { 3, 150 } }, 3, 3 },
        // A slow success before the failure is still waited for and kept.
        BatchCase { "SlowSuccessBeforeTheFailure", 12, 8, { 5 }, { { 2, 150 } }, 5, 5 },
        BatchCase { "FirstKeyFails", 12, 4, { 0 }, {}, 0, 0 },
        BatchCase { "LastKeyFails", 12, 4, { 11 }, { { 0, 50 } }, 11, 11 }),
    [](const auto &info) { return std::string(info.param.name); });

// Requests past a failure are told to give up, and none is started after it is known.
TEST(HeadBatchCancellation, KeysPastAFailureGiveUpAndAreNotStarted)
{
    std::mutex mutex;
    std::set<int> started;
    std::atomic<int> gaveUp { 0 };
    const HeadBatch batch = runHeadBatch(
        100, 4, QDeadlineTimer(std::chrono::seconds(30)), [&](int i, const std::function<bool()> &cancelled) {
            {
                std::lock_guard lock(mutex);
                started.insert(i);
            }
            if (i == 1) {
                std::this_thread::sleep_for(50ms); // the others are in flight by now
                return StoreResult<HeadResult>::failure(serverError(500));
            }
            if (i == 0)
                return StoreResult<HeadResult>::success({});
            // Waits as a stalled request would, until told the answer is not needed.
            const auto bound = std::chrono::steady_clock::now() + 20s;
            while (!cancelled() && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(1ms);
            if (cancelled())
                ++gaveUp;
            return StoreResult<HeadResult>::failure(serverError(599));
        });
    EXPECT_EQ(batch.heads.size(), 1);
    ASSERT_TRUE(batch.error);
    EXPECT_EQ(batch.error->httpStatus, 500);
    // Key 0 answers at once, so its thread takes one more: four in flight, and no key started
    // once the failure is known.
    EXPECT_EQ(gaveUp.load(), static_cast<int>(started.size()) - 2) << "every one in flight past the failure";
    EXPECT_LE(started.size(), 5u);
}

TEST(HeadBatchDeadline, NothingStartsAfterTheDeadline)
{
    std::atomic<int> calls { 0 };
    const HeadBatch batch
        = runHeadBatch(50, 4, QDeadlineTimer(100ms), [&](int, const std::function<bool()> &) {
              ++calls;
              std::this_thread::sleep_for(40ms);
              return StoreResult<HeadResult>::success({});
          });
    EXPECT_TRUE(batch.outOfTime);
    EXPECT_FALSE(batch.error);
    EXPECT_LT(batch.heads.size(), 50);
    EXPECT_LT(calls.load(), 50);
    EXPECT_EQ(batch.heads.size(), calls.load()) << "every started HEAD answered and all lie before the gap";
}

// --- awsManager over a store that answers HEADs concurrently and out of order. ---

class ConcurrentListing : public ::testing::Test {
protected:
    std::shared_ptr<FakeObjectStore> store = std::make_shared<FakeObjectStore>();
    diag::Capture capture;

    void SetUp() override
    {
        store->concurrentHeads = 8;
        for (int i = 0; i < 12; ++i) {
            const QString v = QStringLiteral("1.%1").arg(i, 2, 10, QLatin1Char('0'));
            store->add(QStringLiteral("corvellian_v%1.zip").arg(v), meta("corvellian", "release", v));
        }
    }
    void TearDown() override { AppState::shared().setDevModeEnabled(false); }

    QStringList lines(const char *pattern) const
    {
        return capture.lines().filter(QRegularExpression(QLatin1String(pattern)));
    }
};

TEST_F(ConcurrentListing, AFailureKeepsWhatCameBeforeItInKeyOrder)
{
    // The fifth key fails late, the eighth at once; the slow ones before are still kept.
    store->failHead.insert(QStringLiteral("corvellian_v1.04.zip"), serverError(503));
    store->headDelayMs.insert(QStringLiteral("corvellian_v1.04.zip"), 120);
    store->failHead.insert(QStringLiteral("corvellian_v1.07.zip"), serverError(500));
    store->headDelayMs.insert(QStringLiteral("corvellian_v1.01.zip"), 200);
    awsManager manager(Settings {}, store);
    ListingOutcome outcome;
    const auto entries = manager.listFirmware(DeviceTypes::Corvellian, &outcome);
    EXPECT_EQ(filenames(entries),
        (QStringList { "corvellian_v1.03.zip", "corvellian_v1.02.zip", "corvellian_v1.01.zip",
            "corvellian_v1.00.zip" }));
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.error.httpStatus, 503);
    const QStringList errors = lines("^Error: ");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().contains(QStringLiteral("503")));
    EXPECT_EQ(lines("^Release Type: ").size(), 4) << "only admitted entries write the line";
    EXPECT_GT(
        capture.lines().indexOf(errors.first()), capture.lines().indexOf(lines("^Release Type: ").last()))
        << "the error line comes after the entries' lines, as in a one-by-one run";
}

// --- The metadata cache. ---

class CachedListing : public ConcurrentListing {
protected:
    QTemporaryDir cacheDir;

    std::unique_ptr<awsManager> manager()
    {
        Settings s;
        s.cacheDirectory = cacheDir.path();
        return std::make_unique<awsManager>(s, store);
    }
    int heads() const { return static_cast<int>(store->calls().filter(QRegularExpression("^HEAD ")).size()); }
    QString cacheFile() const { return cacheDir.filePath(QStringLiteral("metadata-v1.json")); }
};

TEST_F(CachedListing, AWarmCheckSendsOnlyTheListingAndChangedObjectsAreAskedAgain)
{
    store->add(QStringLiteral("corvellian_vX.zip"), meta("corvellian", "internal", "9.9"));
    const auto cold = manager()->listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(heads(), 13);
    ASSERT_TRUE(QFileInfo::exists(cacheFile()));
    EXPECT_EQ(QFile(cacheFile()).permissions()
            & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
        QFile::Permissions {});

    const int before = static_cast<int>(store->calls().size());
    const auto warm = manager()->listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(store->calls().mid(before), QStringList { "LIST corvellian prefix=corvellian_v token=" });
    EXPECT_EQ(filenames(warm), filenames(cold));
    EXPECT_EQ(lines("^Release Type: ").size(), 24) << "cached entries still write their line";

    // Developer mode is applied to cached metadata, not baked into it.
    AppState::shared().setDevModeEnabled(true);
    const auto dev = manager()->listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(heads(), 13);
    EXPECT_EQ(dev.size(), 13);
    EXPECT_EQ(dev.first()->filename, QStringLiteral("corvellian_vX.zip"));
    AppState::shared().setDevModeEnabled(false);

    // A changed object (new body: new ETag and size) and a new one are asked for; no other.
    store->add(QStringLiteral("corvellian_v1.03.zip"), meta("corvellian", "beta", "1.03"), "replaced");
    store->add(QStringLiteral("corvellian_v1.99.zip"), meta("corvellian", "release", "1.99"));
    const int headsBefore = heads();
    const auto changed = manager()->listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(store->calls().filter(QRegularExpression("^HEAD ")).mid(headsBefore),
        (QStringList { "HEAD corvellian corvellian_v1.03.zip", "HEAD corvellian corvellian_v1.99.zip" }));
    EXPECT_EQ(changed.first()->filename, QStringLiteral("corvellian_v1.99.zip"));
    bool sawBeta = false;
    for (const auto &e : changed)
        sawBeta |= e->filename == QLatin1String("corvellian_v1.03.zip")
            && e->releaseType == QLatin1String("beta");
    EXPECT_TRUE(sawBeta) << "the new metadata, not the cached";

    // A changed date alone is a change too.
    store->objects[QStringLiteral("corvellian_v1.05.zip")].lastModified
        = QStringLiteral("2026-02-02T00:00:00.000Z");
    const int headsAgain = heads();
    manager()->listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(heads(), headsAgain + 1);
}

TEST_F(CachedListing, AFailureStillCachesWhatWasAnswered)
{
    store->failHead.insert(QStringLiteral("corvellian_v1.06.zip"), serverError(500));
    EXPECT_EQ(manager()->listFirmware(DeviceTypes::Corvellian).size(), 6);
    store->failHead.clear();
    const int before = heads();
    EXPECT_EQ(manager()->listFirmware(DeviceTypes::Corvellian).size(), 12);
    // Those answered the first time are not asked again; how many that is depends on timing.
    EXPECT_LE(heads() - before, 6);
    EXPECT_GE(heads() - before, 1);
}

TEST_F(CachedListing, ADeletedObjectLeavesTheCache)
{
    manager()->listFirmware(DeviceTypes::Corvellian);
    store->objects.remove(QStringLiteral("corvellian_v1.00.zip"));
    manager()->listFirmware(DeviceTypes::Corvellian);
    QFile file(cacheFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray json = file.readAll();
    EXPECT_FALSE(json.contains("corvellian_v1.00.zip"));
    EXPECT_TRUE(json.contains("corvellian_v1.01.zip"));
}

struct CorruptCase {
    const char *name;
    QByteArray content;
};

class CorruptCache : public CachedListing, public ::testing::WithParamInterface<CorruptCase> { };

TEST_P(CorruptCache, IsIgnoredWithOneLineAndRebuilt)
{
    {
        QFile file(cacheFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(GetParam().content);
    }
    EXPECT_EQ(manager()->listFirmware(DeviceTypes::Corvellian).size(), 12);
    EXPECT_EQ(heads(), 12);
    EXPECT_EQ(lines("^Metadata cache ").size(), 1) << capture.lines().join(u'\n').toStdString();
    // Rebuilt: the next check is warm and quiet.
    manager()->listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(heads(), 12);
    EXPECT_EQ(lines("^Metadata cache ").size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, CorruptCache,
    ::testing::Values(CorruptCase { "Garbage", "\x01\x02not json" },
        CorruptCase { "Truncated", "{\"version\":1,\"entr" },
        CorruptCase { "OtherVersion", "{\"version\":7,\"entries\":[]}" },
        CorruptCase { "EntryWithoutKey", "{\"version\":1,\"entries\":[{\"etag\":\"x\"}]}" },
        CorruptCase { "MetadataNotText",
            "{\"version\":1,\"entries\":[{\"store\":\"\",\"bucket\":\"corvellian\",\"key\":\"k\",\"etag\":"
            "\"e\","
            "\"size\":1,\"lastModified\":\"d\",\"metadata\":{\"version\":7}}]}" }),
    [](const auto &info) { return std::string(info.param.name); });

// The cache is keyed by store and bucket too: another endpoint's entries do not answer.
TEST(MetadataCacheKeys, AnotherStoreOrBucketMisses)
{
    QTemporaryDir dir;
    const ListedObject object { QStringLiteral("k.zip"), QStringLiteral("\"e\""), 3, QStringLiteral("d") };
    {
        MetadataCache cache(dir.path(), QStringLiteral("http://a"), QStringLiteral("b"));
        cache.load();
        cache.put(object, meta("corvellian", "release", "1.0"));
        ASSERT_TRUE(cache.save());
    }
    MetadataCache same(dir.path(), QStringLiteral("http://a"), QStringLiteral("b"));
    MetadataCache otherStore(dir.path(), QStringLiteral("http://c"), QStringLiteral("b"));
    MetadataCache otherBucket(dir.path(), QStringLiteral("http://a"), QStringLiteral("x"));
    for (MetadataCache *c : { &same, &otherStore, &otherBucket })
        ASSERT_TRUE(c->load());
    EXPECT_TRUE(same.find(object));
    EXPECT_FALSE(otherStore.find(object));
    EXPECT_FALSE(otherBucket.find(object));
    // Without an ETag or date the listing cannot vouch for the entry.
    EXPECT_FALSE(same.find(ListedObject { object.key, {}, 3, object.lastModified }));
    EXPECT_FALSE(same.find(ListedObject { object.key, object.etag, 4, object.lastModified }));
    // Oversized metadata is not kept.
    MetadataCache big(dir.path(), QStringLiteral("http://a"), QStringLiteral("b"));
    ASSERT_TRUE(big.load());
    const ListedObject other { QStringLiteral("big.zip"), QStringLiteral("\"e\""), 3, QStringLiteral("d") };
    big.put(other, { { QStringLiteral("blob"), QString(MetadataCache::maxMetadataBytes, u'x') } });
    EXPECT_FALSE(big.find(other));
}

} // namespace
