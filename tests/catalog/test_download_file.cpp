/*
 * Checks how a downloaded body becomes a file and how run directories are made and cleared away.
 * Key names are first sorted by placement, then written into temporary directories through
 * writeDownload, with the result judged by the returned path, the errno in FileError and what is
 * on disk afterwards. Write errors are produced by swapping the write entry of the system call
 * table, which is process-wide state that the fixture installs before each test and takes out
 * after it. Later tests plant links and other entries at the destinations, and age directories by
 * hand so that stale removal can be tested without waiting.
 */
#include "Diag.h"
#include "DownloadFile.h"
#include "HostilePlaces.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct PlaceCase {
    // UTF-8 bytes, decoded by the test; a row cannot hold a NUL, because the string would end
    // there.
    const char *key;
    KeyPlacement placement;
};

class KeyPlacements : public ::testing::TestWithParam<PlaceCase> { };

TEST_P(KeyPlacements, MapsKeyToPlace)
{
    EXPECT_EQ(placeKey(QString::fromUtf8(GetParam().key)), GetParam().placement) << GetParam().key;
}

// Dots matter only as a whole path component: "..zip" and "..." are ordinary file names, while "."
// and ".." are Outside. A ".." component makes the key Outside even where the path would not climb
// out, as in "a/..", but "a/./b" is still a Subdirectory. An empty key names no file and counts as
// Outside.
INSTANTIATE_TEST_SUITE_P(Table, KeyPlacements,
    ::testing::Values(PlaceCase { "corvellian_v1.8.zip", KeyPlacement::File },
        PlaceCase { "a b&c<d>.zip", KeyPlacement::File }, PlaceCase { "übér.zip", KeyPlacement::File },
        PlaceCase { "..zip", KeyPlacement::File }, PlaceCase { "...", KeyPlacement::File },
        PlaceCase { "fw/a.zip", KeyPlacement::Subdirectory }, PlaceCase { "fw/", KeyPlacement::Subdirectory },
        PlaceCase { "a/./b", KeyPlacement::Subdirectory }, PlaceCase { "/etc/passwd", KeyPlacement::Outside },
        PlaceCase { "..", KeyPlacement::Outside }, PlaceCase { ".", KeyPlacement::Outside },
        PlaceCase { "", KeyPlacement::Outside }, PlaceCase { "../x", KeyPlacement::Outside },
        PlaceCase { "a/../../x", KeyPlacement::Outside }, PlaceCase { "a/..", KeyPlacement::Outside }));

TEST(KeyPlacementNul, KeyWithNulIsOutside)
{
    // Built from three pieces so that the NUL really is inside the QString. Passed on as a C
    // string, such a key would be cut to "a" and name a different file.
    EXPECT_EQ(placeKey(QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b")), KeyPlacement::Outside);
}

class WriteDownload : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QByteArray read(const QString &name) const
    {
        QFile f(dir.filePath(name));
        // The marker keeps a file that cannot be opened apart from one that is empty.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

TEST_F(WriteDownload, ReplacesAnExistingFile)
{
    QFile old(dir.filePath(QStringLiteral("fw.zip")));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // 25 bytes against the 3 of the new body, so a write that failed to truncate or replace would
    // leave a visible tail.
    old.write("an older and longer image");
    // Closing flushes QFile's buffer; the old content has to be on disk before writeDownload runs.
    old.close();
    FileError e;
    const auto path = writeDownload(dir.path(), QStringLiteral("fw.zip"), "new", &e);
    ASSERT_TRUE(path) << e.description.toStdString();
    EXPECT_EQ(*path, dir.filePath(QStringLiteral("fw.zip")));
    EXPECT_EQ(read(QStringLiteral("fw.zip")), QByteArray("new"));
}

TEST_F(WriteDownload, NeverFollowsASymlinkAtTheDestination)
{
    // The victim lives in a separate directory, so a write that followed the link would change a
    // file outside the download directory.
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("victim"));
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    v.write("keep");
    v.close();
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(),
                  QFile::encodeName(dir.filePath(QStringLiteral("fw.zip"))).constData()),
        0);
    FileError e;
    EXPECT_FALSE(writeDownload(dir.path(), QStringLiteral("fw.zip"), "evil", &e));
    // ELOOP is what open reports for a symlink in the last component under O_NOFOLLOW, so the
    // errno shows that the link itself caused the refusal.
    EXPECT_EQ(e.errnoValue, ELOOP);
    QFile check(victim);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("keep"));
}

TEST_F(WriteDownload, SubdirectoryKeyFailsLikeAWriteEvenWhenTheDirectoryExists)
{
    // With "fw" present, a plain open of "fw/a.zip" would succeed. ENOENT must therefore come from
    // refusing the key, and it reads the same as if the directory were absent.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("fw")));
    FileError e;
    EXPECT_FALSE(writeDownload(dir.path(), QStringLiteral("fw/a.zip"), "x", &e));
    EXPECT_EQ(e.errnoValue, ENOENT);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("fw/a.zip"))));
}

TEST_F(WriteDownload, TraversalIsNeverWritten)
{
    QTemporaryDir parent;
    // The download directory sits one level down inside a temporary parent, so "../escaped" would
    // land where the test can look for it and where it is cleaned up.
    const QString inner = parent.filePath(QStringLiteral("dl"));
    ASSERT_TRUE(QDir().mkdir(inner));
    FileError e;
    EXPECT_FALSE(writeDownload(inner, QStringLiteral("../escaped"), "x", &e));
    EXPECT_FALSE(QFile::exists(parent.filePath(QStringLiteral("escaped"))));
    EXPECT_FALSE(e.description.isEmpty());
}

TEST_F(WriteDownload, OverlongKeyIsAnErrorNotACrash)
{
    FileError e;
    // 300 bytes is over the 255 that common file systems allow for one name.
    EXPECT_FALSE(writeDownload(dir.path(), QString(300, u'k'), "x", &e));
    EXPECT_EQ(e.errnoValue, ENAMETOOLONG);
}

TEST_F(WriteDownload, MissingDirectoryFails)
{
    FileError e;
    EXPECT_FALSE(writeDownload(dir.filePath(QStringLiteral("gone")), QStringLiteral("a"), "x", &e));
    EXPECT_EQ(e.errnoValue, ENOENT);
}

// The system calls under the write, scripted.
struct ScriptedWrites {
    // Static because the system call table holds plain function pointers, which carry no object.
    // The values outlive a test, so the fixture's SetUp resets them.
    static inline int calls = 0;
    static inline int failWith = 0; // errno of the failing call
    // Zero means no failure: calls is raised before the comparison, so it is at least 1 and cannot
    // match. That is also why failWith needs no reset.
    static inline int failOnCall = 0; // 1-based
    static inline long maxChunk = 1 << 30;

    static long write(int fd, const void *buf, unsigned long count)
    {
        ++calls;
        if (calls == failOnCall) {
            errno = failWith;
            return -1;
        }
        // Hands at most maxChunk bytes to the real write and returns its count, so the caller sees
        // a genuine short write and has to continue from there.
        return defaultFileSyscalls().write(
            fd, buf, std::min<unsigned long>(count, static_cast<unsigned long>(maxChunk)));
    }
};

class WriteDownloadSyscalls : public WriteDownload {
protected:
    // Starts as a copy of the real calls, so that replacing write leaves the other entries
    // working.
    FileSyscalls scripted = defaultFileSyscalls();
    void SetUp() override
    {
        ScriptedWrites::calls = 0;
        ScriptedWrites::failOnCall = 0;
        ScriptedWrites::maxChunk = 1 << 30;
        scripted.write = ScriptedWrites::write;
        setFileSyscallsForTesting(&scripted);
    }
    // Runs before the fixture's members are destroyed, so the installed pointer does not outlive
    // the table it points to.
    void TearDown() override { setFileSyscallsForTesting(nullptr); }
};

TEST_F(WriteDownloadSyscalls, ShortWritesAndEintrStillWriteEverything)
{
    // Call 1 writes 7 bytes, call 2 fails with EINTR and writes nothing, and call 3 must resume at
    // offset 7. A body of 1000 bytes takes at least 143 successful writes, so a count above 100
    // proves that the chunk limit was in force.
    ScriptedWrites::maxChunk = 7;
    ScriptedWrites::failOnCall = 2;
    ScriptedWrites::failWith = EINTR;
    const QByteArray body(1000, 'z');
    FileError e;
    ASSERT_TRUE(writeDownload(dir.path(), QStringLiteral("fw.bin"), body, &e)) << e.description.toStdString();
    EXPECT_EQ(read(QStringLiteral("fw.bin")), body);
    EXPECT_GT(ScriptedWrites::calls, 100);
}

TEST_F(WriteDownloadSyscalls, FullDiskIsAnError)
{
    ScriptedWrites::failOnCall = 1;
    ScriptedWrites::failWith = ENOSPC;
    FileError e;
    EXPECT_FALSE(writeDownload(dir.path(), QStringLiteral("fw.bin"), "body", &e));
    EXPECT_EQ(e.errnoValue, ENOSPC);
    EXPECT_TRUE(e.description.startsWith(QStringLiteral("cannot write")));
}

TEST(PrivateDirectory, IsOwnedAndClosedToOthers)
{
    const auto dir = privateDownloadDirectory();
    ASSERT_TRUE(dir);
    struct stat st { };
    // lstat, not stat: a symlink to a good directory would otherwise pass as the directory itself.
    ASSERT_EQ(::lstat(QFile::encodeName(*dir).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(PrivateDirectory, CheckRejectsSymlinksAndOpenModes)
{
    QTemporaryDir base;
    const QString real = base.filePath(QStringLiteral("real"));
    ASSERT_EQ(::mkdir(QFile::encodeName(real).constData(), 0700), 0);
    EXPECT_TRUE(isPrivateDirectory(real));
    const QString link = base.filePath(QStringLiteral("link"));
    ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(link).constData()), 0);
    QString why;
    // The link's target has just been accepted, so this refusal can only be about the link.
    EXPECT_FALSE(isPrivateDirectory(link, &why));
    EXPECT_EQ(why, QStringLiteral("a symlink"));
    ::chmod(QFile::encodeName(real).constData(), 0755);
    EXPECT_FALSE(isPrivateDirectory(real, &why));
    EXPECT_EQ(why, QStringLiteral("open to other users"));
}

// Another user's squat on the usual name must not be used: TMPDIR points the usual name at a
// symlink we plant, and a fresh private directory comes back instead.
TEST(PrivateDirectory, SquattedNameGetsAFreshDirectory)
{
    QTemporaryDir tmp;
    QTemporaryDir target;
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    const QString usual = tmp.filePath(QStringLiteral("corvellian-updater-%1").arg(::geteuid()));
    ASSERT_EQ(
        ::symlink(QFile::encodeName(target.path()).constData(), QFile::encodeName(usual).constData()), 0);
    const auto dir = privateDownloadDirectory();
    // Restored before the assertions below, since a failed ASSERT returns from the test at once
    // and would leave TMPDIR changed for later tests. A null value means the variable was unset,
    // which differs from set but empty.
    if (oldTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", oldTmp);
    ASSERT_TRUE(dir);
    EXPECT_NE(*dir, usual);
    // The fresh directory keeps the usual name as its prefix, followed by a dash and a suffix.
    EXPECT_TRUE(dir->startsWith(usual + u'-'));
    EXPECT_TRUE(isPrivateDirectory(*dir));
}

// Whatever is planted at the destination (a link, another name of a victim, a FIFO, a stranger's
// file): the write fails rather than reach through it, and never hangs.
class PlantedDestination : public ::testing::TestWithParam<hostile::Place> { };

TEST_P(PlantedDestination, IsNeverWrittenThrough)
{
    HOSTILE_SKIP_UNLESS_POSSIBLE(GetParam());
    QTemporaryDir tmp;
    const QString outside = tmp.path() + "/outside";
    const QString run = tmp.path() + "/run-abcdef";
    hostile::makeOutside(outside);
    ASSERT_TRUE(QDir().mkpath(run));
    GetParam().plant(run + "/fw.bin", "planted", outside);
    // Planted under both names, so that each row tries the direct write and PartialFile, whose
    // open below must fail as well.
    GetParam().plant(run + "/.partial", "planted", outside);
    FileError e;
    EXPECT_FALSE(writeDownload(run, QStringLiteral("fw.bin"), "body", &e));
    EXPECT_TRUE(e.description.startsWith("cannot write")) << e.description.toStdString();
    PartialFile partial;
    EXPECT_FALSE(partial.open(run, &e));
    hostile::expectVictimsUntouched(outside);
}

INSTANTIATE_TEST_SUITE_P(
    Places, PlantedDestination, ::testing::ValuesIn(hostile::filePlaces()), hostile::rowName);

// Removing a download says so for the image and its run directory; a removal that fails is said
// too, never silent.
TEST(RemoveRunDirectory, SaysWhatWasDeletedAndWhatWasNot)
{
    QTemporaryDir base;
    FileError e;
    const auto runDir = makeRunDirectory(base.path(), &e);
    ASSERT_TRUE(runDir) << e.description.toStdString();
    const auto image = writeDownloadComplete(*runDir, QStringLiteral("corvellian_v1.8.zip"), "image", &e);
    ASSERT_TRUE(image);
    {
        // Scoped so that this capture ends before the second one starts.
        diag::Capture capture;
        EXPECT_TRUE(removeRunDirectory(*runDir, RemovalLines::Every));
        // The order is part of the check: the image goes first, because a directory can be removed
        // only once it is empty.
        EXPECT_EQ(capture.lines(),
            QStringList({ "File successfully deleted: " + *image, "File successfully deleted: " + *runDir }));
        EXPECT_FALSE(QFileInfo::exists(*runDir));
    }

    // Something that cannot go: a directory with a file in it, which unlinkat will not remove.
    const auto stuck = makeRunDirectory(base.path(), &e);
    ASSERT_TRUE(stuck);
    ASSERT_TRUE(QDir().mkpath(*stuck + "/sub"));
    hostile::writeFile(*stuck + "/sub/f", "x", 0600);
    diag::Capture capture;
    // Failures are said even where removals are not (a failed download's cleanup).
    EXPECT_FALSE(removeRunDirectory(*stuck, RemovalLines::FailuresOnly));
    const QStringList errors = capture.lines().filter(QRegularExpression("^Error deleting file: "));
    // Two failures from one cause: "sub" cannot be removed, and so the run directory holding it is
    // not empty either. Fatal, because the lines below index both entries.
    ASSERT_EQ(errors.size(), 2) << capture.lines().join('\n').toStdString();
    EXPECT_TRUE(errors[0].contains(*stuck + "/sub")) << errors[0].toStdString();
    EXPECT_TRUE(errors[1].contains(*stuck)) << errors[1].toStdString();
    EXPECT_TRUE(errors[1].contains(QString::fromLocal8Bit(std::strerror(ENOTEMPTY))));
}

// What a crashed or killed run left in the download directory: only our own, old, run
// directories go; links are not followed and other names are left alone.
struct StaleRow {
    const char *name;
    // Whether the entry must be gone afterwards; it also sets the expected count, 1 or 0.
    bool removed;
    bool needsRoot;
    // Makes the entry `name` in `base`; `outside` holds the victims.
    void (*make)(const QString &base, const QString &outside);
};

// In seconds, as age takes them. The rows use two days for old and day - 600, ten minutes short of
// a day, for recent, so the removal limit must lie between 85800 and 172800 seconds.
constexpr qint64 day = 24 * 3600;

// Sets access and modification time back by the given seconds. With AT_SYMLINK_NOFOLLOW a link is
// aged itself, not its target.
void age(const QString &path, qint64 seconds)
{
    const timespec when { time_t(QDateTime::currentSecsSinceEpoch() - seconds), 0 };
    const timespec times[2] = { when, when };
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void oldRun(const QString &path, qint64 seconds = 2 * day)
{
    ASSERT_TRUE(QDir().mkpath(path));
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0700), 0);
    hostile::writeFile(path + "/corvellian_v1.8.zip", "image", 0600);
    // Must come last: creating the file inside updates the directory's modification time to now.
    age(path, seconds);
}

class StaleRunDirectories : public ::testing::TestWithParam<StaleRow> { };

TEST_P(StaleRunDirectories, OnlyOurOldRunDirectoriesGo)
{
    // Wraps the row in a Place with no plant function, so that it goes through the same skip check
    // as the planted places. The extra parentheses keep the commas inside the braces from
    // splitting the macro argument.
    HOSTILE_SKIP_UNLESS_POSSIBLE((hostile::Place { GetParam().name, GetParam().needsRoot, nullptr }));
    QTemporaryDir tmp;
    const QString base = tmp.path() + "/downloads";
    const QString outside = tmp.path() + "/outside";
    hostile::makeOutside(outside);
    ASSERT_TRUE(QDir().mkpath(base));
    GetParam().make(base, outside);
    const QStringList before = QDir(base).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    // Guards before[0] below, and catches a row that made nothing: a failed ASSERT inside make
    // returns only from that function, not from this test.
    ASSERT_EQ(before.size(), 1);

    diag::Capture capture;
    EXPECT_EQ(removeStaleRunDirectories(base), GetParam().removed ? 1 : 0);
    const QStringList after = QDir(base).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    EXPECT_EQ(after, GetParam().removed ? QStringList() : before);
    if (GetParam().removed) {
        // Counts just the directory's own line. The pattern is anchored at the end, so lines for
        // files inside it, such as the zip, do not match. The name goes in unescaped, so rows that
        // expect removal need names without regex characters.
        EXPECT_EQ(capture.lines()
                      .filter(QRegularExpression("^File successfully deleted: .*" + before[0] + "$"))
                      .size(),
            1)
            << capture.lines().join('\n').toStdString();
    } else {
        // Entries left alone are passed over silently, not reported as failures.
        EXPECT_TRUE(capture.lines().isEmpty()) << capture.lines().join('\n').toStdString();
    }
    hostile::expectVictimsUntouched(outside);
}

// The rows that must stay each differ from a removable run in one respect: age, type, owner or
// name. A run name is "run-" and the six characters mkdtemp fills in, so "run-aB3xY" is one short
// and "run-aB3.Y9" has a dot mkdtemp does not use.
INSTANTIATE_TEST_SUITE_P(Table, StaleRunDirectories,
    ::testing::Values(StaleRow { "OldRun", true, false,
                          [](const QString &b, const QString &) { oldRun(b + "/run-aB3xY9"); } },
        StaleRow { "OldRunHoldingALink", true, false,
            [](const QString &b, const QString &outside) {
                oldRun(b + "/run-aB3xY9");
                // Links inside an old run are removed as entries; the victims check at the end of
                // the test shows that their targets were not touched.
                ASSERT_EQ(::symlink(QFile::encodeName(outside + "/victim").constData(),
                              QFile::encodeName(b + "/run-aB3xY9/.partial").constData()),
                    0);
                ASSERT_EQ(::symlink(QFile::encodeName(outside + "/victimdir").constData(),
                              QFile::encodeName(b + "/run-aB3xY9/dir").constData()),
                    0);
                // Adding the links made the directory's modification time current again; without
                // this second aging the run would count as recent and be kept.
                age(b + "/run-aB3xY9", 2 * day);
            } },
        StaleRow { "RecentRun", false, false,
            [](const QString &b, const QString &) { oldRun(b + "/run-aB3xY9", day - 600); } },
        StaleRow { "LinkToADirectory", false, false,
            [](const QString &b, const QString &outside) {
                ASSERT_EQ(::symlink(QFile::encodeName(outside + "/victimdir").constData(),
                              QFile::encodeName(b + "/run-aB3xY9").constData()),
                    0);
                age(b + "/run-aB3xY9", 2 * day);
            } },
        StaleRow { "SomeoneElses", false, true,
            [](const QString &b, const QString &) {
                oldRun(b + "/run-aB3xY9");
                // Changing the owner leaves the modification time alone, so the directory stays
                // old and ownership is what must save it. Giving a file away takes root, hence
                // needsRoot.
                ASSERT_EQ(::chown(QFile::encodeName(b + "/run-aB3xY9").constData(), hostile::otherUid,
                              hostile::otherUid),
                    0);
            } },
        StaleRow { "AFileNamedLikeOne", false, false,
            [](const QString &b, const QString &) {
                // Name, age and owner all fit, so being a regular file is the one thing that keeps
                // it.
                hostile::writeFile(b + "/run-aB3xY9", "x", 0600);
                age(b + "/run-aB3xY9", 2 * day);
            } },
        StaleRow {
            "ShortName", false, false, [](const QString &b, const QString &) { oldRun(b + "/run-aB3xY"); } },
        StaleRow { "OtherPrefix", false, false,
            [](const QString &b, const QString &) { oldRun(b + "/tmp-aB3xY9"); } },
        StaleRow { "NotMkdtempCharacters", false, false,
            [](const QString &b, const QString &) { oldRun(b + "/run-aB3.Y9"); } }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
