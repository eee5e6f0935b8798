// Our own files and directories: never reached through a link, never trusted when someone else
// could have put them there, never a hang on a FIFO, never read past their bound.
#include "HostilePlaces.h"
#include "OwnFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using ownfiles::ReadResult;
using Status = ownfiles::ReadResult::Status;

// Differs from the "ours" that the tests write, so a read that let these bytes through or a write
// that failed to replace them would show in the comparisons.
const QByteArray forged = R"({"version":"9.9"})";

// Each test gets a fresh fixture object and so its own temporary directory, removed with it. Only
// the outside place is made by SetUp(): neither state nor the directory below it is there yet, so
// a test makes just the levels it needs.
class OwnFilesTest : public ::testing::Test {
protected:
    void SetUp() override { hostile::makeOutside(outside()); }
    QString outside() const { return tmp.path() + "/outside"; }
    QString dir() const { return tmp.path() + "/state/corvellian-updater"; }
    QString file() const { return dir() + "/records.json"; }
    QTemporaryDir tmp;
};

// A bad file is refused (with a note), moved out of the way, and the next write makes ours.
class HostileFile : public OwnFilesTest, public ::testing::WithParamInterface<hostile::Place> { };

TEST_P(HostileFile, IsRefusedOnReadAndReplacedByTheNextWrite)
{
    HOSTILE_SKIP_UNLESS_POSSIBLE(GetParam());
    ASSERT_TRUE(QDir().mkpath(dir()));
    // The directory must give no reason for refusal, whatever the umask left it with; at 0700 the
    // verdict below has to come from the file.
    ASSERT_EQ(::chmod(hostile::encoded(dir()).constData(), 0700), 0);
    GetParam().plant(file(), forged, outside());

    const ReadResult read = ownfiles::readOwnFile(dir(), "records.json", 1024);
    EXPECT_EQ(read.status, Status::Refused);
    EXPECT_TRUE(read.bytes.isEmpty());
    EXPECT_TRUE(read.note.contains("records.json")) << read.note.toStdString();
    // Out of the way: read again, it is simply missing.
    EXPECT_EQ(ownfiles::readOwnFile(dir(), "records.json", 1024).status, Status::Missing);

    // The refused read has freed the name, so this write just has to make a file;
    // IsNeverWrittenThrough covers a write that still finds the bad one there.
    const auto written = ownfiles::writeOwnFileAtomically(dir(), "records.json", "ours");
    EXPECT_TRUE(written.ok) << written.note.toStdString();
    hostile::expectOurFile(file());
    const ReadResult again = ownfiles::readOwnFile(dir(), "records.json", 1024);
    EXPECT_EQ(again.status, Status::Read);
    EXPECT_EQ(again.bytes, "ours");
    hostile::expectVictimsUntouched(outside());
}

// Written without reading first: the rename replaces whatever is at the name, never its target.
TEST_P(HostileFile, IsNeverWrittenThrough)
{
    HOSTILE_SKIP_UNLESS_POSSIBLE(GetParam());
    ASSERT_TRUE(QDir().mkpath(dir()));
    GetParam().plant(file(), forged, outside());
    const auto written = ownfiles::writeOwnFileAtomically(dir(), "records.json", "ours");
    EXPECT_TRUE(written.ok) << written.note.toStdString();
    hostile::expectOurFile(file());
    hostile::expectVictimsUntouched(outside());
}

// Opened for appending (the diagnostics file) or locking: refused, moved aside, made afresh.
TEST_P(HostileFile, IsNeverOpenedForWriting)
{
    HOSTILE_SKIP_UNLESS_POSSIBLE(GetParam());
    ASSERT_TRUE(QDir().mkpath(dir()));
    GetParam().plant(file(), forged, outside());
    const ownfiles::DirResult d = ownfiles::ownDirectory(dir());
    ASSERT_TRUE(d.fd.isValid()) << d.note.toStdString();
    // With these flags the open itself would do the damage: O_TRUNC empties the file a link leads
    // to and O_CREAT makes the target of a dangling one, before a byte is written. The call takes
    // the directory's descriptor, so d must stay alive until it returns.
    ownfiles::FileResult f
        = ownfiles::openOwnFile(d.fd.get(), "records.json", O_WRONLY | O_CREAT | O_APPEND | O_TRUNC);
    ASSERT_TRUE(f.fd.isValid()) << f.note.toStdString();
    // A valid descriptor together with a note means success after moving something aside, so
    // success is judged by the descriptor and not by an empty note.
    EXPECT_FALSE(f.note.isEmpty());
    ASSERT_EQ(::write(f.fd.get(), "x", 1), 1);
    f.fd.reset();
    hostile::expectOurFile(file());
    hostile::expectVictimsUntouched(outside());
}

INSTANTIATE_TEST_SUITE_P(Places, HostileFile, ::testing::ValuesIn(hostile::filePlaces()), hostile::rowName);

class HostileDirectory : public OwnFilesTest, public ::testing::WithParamInterface<hostile::Place> { };

TEST_P(HostileDirectory, IsRefusedOnReadAndRebuiltByTheNextWrite)
{
    HOSTILE_SKIP_UNLESS_POSSIBLE(GetParam());
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/state"));
    GetParam().plant(dir(), forged, outside());

    const ReadResult read = ownfiles::readOwnFile(dir(), "records.json", 1024);
    EXPECT_EQ(read.status, Status::Refused);
    EXPECT_TRUE(read.note.contains("corvellian-updater")) << read.note.toStdString();

    // Passes whether or not the read above already moved the bad directory aside; the next test
    // skips the read and so needs the write to do it.
    const auto written = ownfiles::writeOwnFileAtomically(dir(), "records.json", "ours");
    EXPECT_TRUE(written.ok) << written.note.toStdString();
    hostile::expectOurDirectory(dir());
    hostile::expectOurFile(file());
    hostile::expectVictimsUntouched(outside());
}

TEST_P(HostileDirectory, IsNeverWrittenInto)
{
    HOSTILE_SKIP_UNLESS_POSSIBLE(GetParam());
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/state"));
    GetParam().plant(dir(), forged, outside());
    const auto written = ownfiles::writeOwnFileAtomically(dir(), "records.json", "ours");
    EXPECT_TRUE(written.ok) << written.note.toStdString();
    EXPECT_FALSE(written.note.isEmpty()) << "what was moved aside is said";
    hostile::expectOurDirectory(dir());
    hostile::expectOurFile(file());
    hostile::expectVictimsUntouched(outside());
}

INSTANTIATE_TEST_SUITE_P(
    Places, HostileDirectory, ::testing::ValuesIn(hostile::directoryPlaces()), hostile::rowName);

TEST_F(OwnFilesTest, ReadsAreBounded)
{
    // Neither state nor the directory below it exists yet, so this write also has to create both
    // levels.
    ASSERT_TRUE(ownfiles::writeOwnFileAtomically(dir(), "records.json", QByteArray(100, 'x')).ok);
    EXPECT_EQ(ownfiles::readOwnFile(dir(), "records.json", 100).status, Status::Read);
    EXPECT_EQ(ownfiles::readOwnFile(dir(), "records.json", 100).bytes.size(), 100);
    // The bound is inclusive: 100 bytes pass with a bound of 100 and are refused with 99, and then
    // nothing is returned rather than the first 99 bytes.
    const ReadResult over = ownfiles::readOwnFile(dir(), "records.json", 99);
    EXPECT_EQ(over.status, Status::Refused);
    EXPECT_TRUE(over.bytes.isEmpty());
    EXPECT_TRUE(over.note.contains("larger than 99 bytes")) << over.note.toStdString();
    // Ours, only too big: left for the next write to replace.
    EXPECT_TRUE(QFile::exists(file()));
}

TEST_F(OwnFilesTest, NothingThereIsMissingAndReadingMakesNothing)
{
    EXPECT_EQ(ownfiles::readOwnFile(dir(), "records.json", 100).status, Status::Missing);
    EXPECT_TRUE(ownfiles::readOwnFile(dir(), "records.json", 100).note.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/state"));
    ASSERT_TRUE(QDir().mkpath(dir()));
    EXPECT_EQ(ownfiles::readOwnFile(dir(), "records.json", 100).status, Status::Missing);
}

TEST_F(OwnFilesTest, LooseRightsOfOursAreTightenedAndNoTemporaryIsLeft)
{
    ASSERT_TRUE(QDir().mkpath(dir()));
    // With 0755 here and 0644 on the file, other users can look but not write, so the content is
    // still accepted; the next write then narrows both.
    ASSERT_EQ(::chmod(hostile::encoded(dir()).constData(), 0755), 0);
    hostile::writeFile(file(), "old", 0644);
    // Readable by others is not a reason to distrust it.
    EXPECT_EQ(ownfiles::readOwnFile(dir(), "records.json", 100).bytes, "old");
    ASSERT_TRUE(ownfiles::writeOwnFileAtomically(dir(), "records.json", "new").ok);
    hostile::expectOurDirectory(dir());
    hostile::expectOurFile(file());
    // Hidden entries are listed too, so a leftover temporary whose name starts with a dot would
    // also be caught.
    EXPECT_EQ(QDir(dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { "records.json" });
}

TEST_F(OwnFilesTest, AFileWhereAParentShouldBeFailsWithANote)
{
    hostile::writeFile(tmp.path() + "/state", "x", 0600);
    const auto written = ownfiles::writeOwnFileAtomically(dir(), "records.json", "ours");
    EXPECT_FALSE(written.ok);
    EXPECT_FALSE(written.note.isEmpty());
    // A regular file in the middle of the path makes lookups fail with ENOTDIR instead of ENOENT,
    // and the read has to tell that apart from Missing.
    EXPECT_EQ(ownfiles::readOwnFile(dir(), "records.json", 100).status, Status::Failed);
}

} // namespace
