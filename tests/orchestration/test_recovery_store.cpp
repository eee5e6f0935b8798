// The records of devices sent into their bootloader: kept across instances, owner-only, and a
// damaged file is ignored rather than trusted or fatal.
#include "Diag.h"
#include "HostilePlaces.h"
#include "RecoveryStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// All records share this one time, so a test that expects the newest to be kept depends on the
// order of saving and not on the timestamp.
const QDateTime kNow = QDateTime::currentDateTimeUtc();
const BootloaderRecord kCorvellian { DeviceTypes::Corvellian, "12A", "1-2.3", "1.8", kNow };
const BootloaderRecord kTessaline { DeviceTypes::Tessaline, "77", "1-4", "1.2", kNow };

// Gives every test its own temporary directory and collects the diagnostic lines written
// meanwhile.
class Recovery : public ::testing::Test {
protected:
    // This subdirectory does not exist at first, so a successful remember() has to create it.
    QString dir() const { return tmp.path() + "/corvellian-updater"; }
    // Writes the bytes past the store, to stand for a file that it did not produce. The file is
    // closed on return, so a store created afterwards reads the full content. A failed ASSERT
    // leaves only this helper, not the calling test.
    void writeRaw(const QByteArray &bytes)
    {
        ASSERT_TRUE(QDir().mkpath(dir()));
        QFile f(RecoveryStore(dir()).filePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QTemporaryDir tmp;
    diag::Capture diagnostics;
};

TEST_F(Recovery, RemembersAcrossInstancesReplacesPerPortAndForgets)
{
    // Each call builds a new store, so the only way a record can reach the next call is through
    // the file.
    ASSERT_TRUE(RecoveryStore(dir()).remember(kCorvellian));
    ASSERT_TRUE(RecoveryStore(dir()).remember(kTessaline));
    EXPECT_EQ(RecoveryStore(dir()).find("1-2.3"), kCorvellian);
    EXPECT_EQ(RecoveryStore(dir()).find("1-4"), kTessaline);
    EXPECT_EQ(RecoveryStore(dir()).find("1-2"), std::nullopt); // a parent port is another port
    EXPECT_EQ(RecoveryStore(dir()).find(""), std::nullopt);

    // The same port with another version: the port is the key, so the old record is replaced and
    // the count stays at 2.
    BootloaderRecord again = kCorvellian;
    again.version = "2.0";
    ASSERT_TRUE(RecoveryStore(dir()).remember(again));
    EXPECT_EQ(RecoveryStore(dir()).records().size(), 2);
    EXPECT_EQ(RecoveryStore(dir()).find("1-2.3")->version, "2.0");

    RecoveryStore(dir()).forget("1-2.3");
    EXPECT_EQ(RecoveryStore(dir()).find("1-2.3"), std::nullopt);
    EXPECT_EQ(RecoveryStore(dir()).find("1-4"), kTessaline);
}

TEST_F(Recovery, FileAndDirectoryAreOwnerOnlyAndNoTemporaryIsLeft)
{
    ASSERT_TRUE(RecoveryStore(dir()).remember(kCorvellian));
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(RecoveryStore(dir()).filePath()).constData(), &st), 0);
    // The mask drops the file type bits and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(dir()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Hidden files are listed too, so a temporary left behind under a dot name would also show up.
    EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::Hidden), QStringList({ "bootloader-devices.json" }));
}

TEST_F(Recovery, KeepsOnlyTheNewestRecords)
{
    // Saves five records more than fit, on ports counted from 0, so those on ports 1-0 to 1-4 have
    // to give way.
    for (int i = 0; i < RecoveryStore::maxRecords + 5; ++i)
        ASSERT_TRUE(RecoveryStore(dir()).remember(
            { DeviceTypes::Corvellian, "1", QString("1-%1").arg(i), "1.8", kNow }));
    const auto all = RecoveryStore(dir()).records();
    ASSERT_EQ(all.size(), RecoveryStore::maxRecords);
    // Records keep the order in which they were saved, with the newest last.
    EXPECT_EQ(all.last().port, QString("1-%1").arg(RecoveryStore::maxRecords + 4));
    EXPECT_EQ(RecoveryStore(dir()).find("1-0"), std::nullopt);
}

struct DamagedRow {
    const char *name;
    QByteArray content;
    int kept; // records still trusted
};

// Joins the fixture above with a table of file contents, so each row runs in a fresh directory.
class DamagedFile : public Recovery, public ::testing::WithParamInterface<DamagedRow> { };

TEST_P(DamagedFile, IsIgnoredAndRebuiltOnTheNextSave)
{
    writeRaw(GetParam().content);
    EXPECT_EQ(RecoveryStore(dir()).records().size(), GetParam().kept);
    // The save has to succeed in spite of the content it finds, and the new record must then be
    // readable.
    ASSERT_TRUE(RecoveryStore(dir()).remember(kTessaline));
    EXPECT_EQ(RecoveryStore(dir()).find("1-4"), kTessaline);
}

// Content that cannot be used as a whole gives no records; the oversized file is just one byte
// over the limit. A bad entry costs only itself: of three devices, the unknown type and the empty
// port go and the third stays. The control character is written as a JSON escape, so it appears
// only after parsing.
INSTANTIATE_TEST_SUITE_P(Files, DamagedFile,
    ::testing::Values(DamagedRow { "Garbage", "\x01\x02not json", 0 },
        DamagedRow { "Truncated", "{\"devices\":[{", 0 }, DamagedRow { "NotAnObject", "[1,2,3]", 0 },
        DamagedRow { "Oversized", QByteArray(RecoveryStore::maxFileBytes + 1, ' '), 0 },
        DamagedRow { "UnknownTypeAndEmptyPortDropped",
            R"({"devices":[{"type":"DFU","port":"1-1","version":"1"},{"type":"Corvellian","port":"","version":"1"},)"
            R"({"type":"Tessaline","port":"1-9","serial":"5","version":"1.2"}]})",
            1 },
        DamagedRow { "ControlCharactersDropped",
            "{\"devices\":[{\"type\":\"Corvellian\",\"port\":\"1-1\\u001b\"}]}", 0 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Recovery, AnUnwritableDirectoryFailsWithALineNotACrash)
{
    QFile blocker(tmp.path() + "/blocked");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the directory should be
    blocker.close();
    // A regular file in the middle of the path makes creating the directory fail even for root,
    // whom missing write permission would not stop.
    RecoveryStore store(tmp.path() + "/blocked/corvellian-updater");
    EXPECT_FALSE(store.remember(kCorvellian));
    EXPECT_TRUE(store.records().isEmpty());
    EXPECT_FALSE(diagnostics.lines().isEmpty());
}

// Planted where the records or their directory belong: a forged record is never believed, one
// line says so, and the next save writes our own file without following any link.
class HostileRecords : public ::testing::TestWithParam<std::pair<hostile::Place, bool>> {
protected:
    // The files outside must be there before anything is planted, since a planted link may point
    // at them.
    void SetUp() override { hostile::makeOutside(outside()); }
    QString outside() const { return tmp.path() + "/outside"; }
    // Lies one level deeper than in the fixture above, so that the directory itself can be planted
    // while its parent is real.
    QString dir() const { return tmp.path() + "/state/corvellian-updater"; }
    QTemporaryDir tmp;
    diag::Capture diagnostics;
};

TEST_P(HostileRecords, AreNotBelievedAndNeverWrittenThrough)
{
    const auto &[place, atFile] = GetParam();
    HOSTILE_SKIP_UNLESS_POSSIBLE(place);
    // For a planted file the directory is created properly first. For a planted directory only the
    // parent is made, because the path itself must still be free.
    ASSERT_TRUE(QDir().mkpath(atFile ? dir() : tmp.path() + "/state"));
    // A record that would send a flash to the wrong product on port 1-2.3.
    place.plant(atFile ? RecoveryStore(dir()).filePath() : dir(),
        R"({"devices":[{"type":"Tessaline","port":"1-2.3","serial":"66","version":"9.9"}]})", outside());

    EXPECT_EQ(RecoveryStore(dir()).find("1-2.3"), std::nullopt);
    // Exactly one line, though the test has looked only once. The count is still 1 after the save
    // and second lookup below, so neither of them may complain.
    EXPECT_EQ(diagnostics.lines().size(), 1) << diagnostics.lines().join('|').toStdString();
    ASSERT_TRUE(RecoveryStore(dir()).remember(kCorvellian));
    EXPECT_EQ(RecoveryStore(dir()).find("1-2.3"), kCorvellian);
    EXPECT_EQ(diagnostics.lines().size(), 1) << diagnostics.lines().join('|').toStdString();
    hostile::expectOurDirectory(dir());
    hostile::expectOurFile(RecoveryStore(dir()).filePath());
    hostile::expectVictimsUntouched(outside());
}

// Pairs each place with a flag: true plants it at the record file, false at the directory that
// holds it.
std::vector<std::pair<hostile::Place, bool>> recordPlaces()
{
    std::vector<std::pair<hostile::Place, bool>> rows;
    for (const auto &p : hostile::filePlaces())
        rows.emplace_back(p, true);
    for (const auto &p : hostile::directoryPlaces())
        rows.emplace_back(p, false);
    return rows;
}

// The test name uses only the name of the place and not the flag, so names must differ across both
// lists.
INSTANTIATE_TEST_SUITE_P(Places, HostileRecords, ::testing::ValuesIn(recordPlaces()),
    [](const auto &info) { return std::string(info.param.first.name); });

} // namespace
