// The metadata cache's file and directory are ours: a link there is never written through, a
// file someone else could have written is never believed, a FIFO does not hang the check.
#include "Diag.h"
#include "HostilePlaces.h"
#include "MetadataCache.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString store = QStringLiteral("http://a");
const QString bucket = QStringLiteral("b");
const ListedObject forgedObject { QStringLiteral("corvellian_v9.9.zip"), QStringLiteral("\"e\""), 3,
    QStringLiteral("d") };
// A well-formed cache offering a release that does not exist.
const QByteArray forged
    = R"({"version":1,"entries":[{"store":"http://a","bucket":"b","key":"corvellian_v9.9.zip",)"
      R"("etag":"\"e\"","size":3,"lastModified":"d","usedAt":1,)"
      R"("metadata":{"product":"corvellian","release-type":"release","version":"9.9"}}]})";

class CacheFiles : public ::testing::TestWithParam<std::pair<hostile::Place, bool>> {
protected:
    void SetUp() override { hostile::makeOutside(outside()); }
    QString outside() const { return tmp.path() + "/outside"; }
    QString dir() const { return tmp.path() + "/cache/corvellian-updater"; }
    QTemporaryDir tmp;
    diag::Capture capture;
};

TEST_P(CacheFiles, ForgedOrPlantedIsIgnoredWithOneLineAndNeverWrittenThrough)
{
    const auto &[place, atFile] = GetParam();
    HOSTILE_SKIP_UNLESS_POSSIBLE(place);
    ASSERT_TRUE(QDir().mkpath(atFile ? dir() : tmp.path() + "/cache"));
    place.plant(atFile ? dir() + "/metadata-v1.json" : dir(), forged, outside());

    MetadataCache cache(dir(), store, bucket);
    EXPECT_FALSE(cache.load());
    EXPECT_FALSE(cache.find(forgedObject)) << "a forged entry was believed";
    EXPECT_EQ(capture.lines().filter(QRegularExpression("^Metadata cache ")).size(), 1)
        << capture.lines().join('\n').toStdString();

    const ListedObject real { QStringLiteral("corvellian_v1.0.zip"), QStringLiteral("\"f\""), 4,
        QStringLiteral("d") };
    cache.put(real, { { QStringLiteral("version"), QStringLiteral("1.0") } });
    ASSERT_TRUE(cache.save()) << capture.lines().join('\n').toStdString();
    hostile::expectOurDirectory(dir());
    hostile::expectOurFile(cache.filePath());
    hostile::expectVictimsUntouched(outside());
    // Nothing more to say about it, and the next check reads what was saved.
    EXPECT_EQ(capture.lines().filter(QRegularExpression("^Metadata cache ")).size(), 1);
    MetadataCache next(dir(), store, bucket);
    EXPECT_TRUE(next.load());
    EXPECT_TRUE(next.find(real));
    EXPECT_FALSE(next.find(forgedObject));
}

std::vector<std::pair<hostile::Place, bool>> places()
{
    std::vector<std::pair<hostile::Place, bool>> rows;
    for (const auto &p : hostile::filePlaces())
        rows.emplace_back(p, true);
    for (const auto &p : hostile::directoryPlaces())
        rows.emplace_back(p, false);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Places, CacheFiles, ::testing::ValuesIn(places()),
    [](const auto &info) { return std::string(info.param.first.name); });

TEST(CacheFileBound, AnOversizedFileIsNotReadAtAll)
{
    QTemporaryDir tmp;
    diag::Capture capture;
    const QString dir = tmp.path() + "/corvellian-updater";
    ASSERT_TRUE(QDir().mkpath(dir));
    QByteArray big = forged;
    big.append(QByteArray(MetadataCache::maxFileBytes + 1 - big.size(), ' '));
    hostile::writeFile(dir + "/metadata-v1.json", big, 0600);
    MetadataCache cache(dir, store, bucket);
    EXPECT_FALSE(cache.load());
    EXPECT_FALSE(cache.find(forgedObject));
    const QStringList lines = capture.lines().filter(QRegularExpression("^Metadata cache "));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("larger than")) << lines[0].toStdString();
}

} // namespace
