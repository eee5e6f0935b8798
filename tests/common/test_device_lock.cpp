// One updater per device across processes: a second open lock, in this process or another,
// learns the device is busy and who holds it; the lock ends with its holder, even a killed one.
#include "DeviceLock.h"
#include "HostilePlaces.h"

#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The temporary directory starts empty and dir() lies two levels below it, so the first tryLock
// has to create both levels before it can lock.
class DeviceLockTest : public ::testing::Test {
protected:
    QString dir() const { return tmp.path() + "/run/corvellian-updater"; }
    QTemporaryDir tmp;
};

TEST_F(DeviceLockTest, ASecondOpenLockFindsTheDeviceBusyUntilReleased)
{
    const QString key = DeviceLock::portKey("1-2.3");
    DeviceLock first = DeviceLock::tryLock(key, dir());
    ASSERT_TRUE(first.isHeld()) << first.note().toStdString();
    hostile::expectOurDirectory(dir());
    hostile::expectOurFile(first.filePath());

    // Another open file description: flock is per description, not per process.
    const DeviceLock second = DeviceLock::tryLock(key, dir());
    EXPECT_EQ(second.state(), DeviceLock::State::Busy);
    // Both locks belong to this process, so the recorded holder is our own pid.
    EXPECT_EQ(second.holderPid(), ::getpid());
    // Another device is not held up.
    EXPECT_TRUE(DeviceLock::tryLock(DeviceLock::portKey("1-2.4"), dir()).isHeld());
    // A port and a serial number with the same text are different devices: the kind is part of the
    // key, so this succeeds while `first` still holds the port.
    EXPECT_TRUE(DeviceLock::tryLock(DeviceLock::serialKey("1-2.3"), dir()).isHeld());

    // `second` is still alive here. An object that came back Busy must hold nothing that would
    // keep the next attempt out.
    first.release();
    EXPECT_EQ(first.state(), DeviceLock::State::Released);
    EXPECT_TRUE(DeviceLock::tryLock(key, dir()).isHeld());
    // Moved: the lock goes with it and ends with the last owner.
    DeviceLock moved = DeviceLock::tryLock(key, dir());
    ASSERT_TRUE(moved.isHeld());
    // `moved` stays in scope to the end of the test, so Busy below shows that the lock now hangs
    // on `holder` alone.
    DeviceLock holder = std::move(moved);
    EXPECT_EQ(DeviceLock::tryLock(key, dir()).state(), DeviceLock::State::Busy);
}

// The real case: another process. The child holds the lock until it is killed.
TEST_F(DeviceLockTest, AnotherProcessHoldsItUntilItIsKilled)
{
    const QString key = DeviceLock::serialKey("12A");
    // The pipe orders the two processes: without it the parent could try the lock before the child
    // had taken it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const DeviceLock held = DeviceLock::tryLock(key, dir());
        // A failed attempt is reported as 'F', so the parent fails on a clear value instead of
        // waiting for a byte that never comes.
        const char state = held.isHeld() ? 'H' : 'F';
        (void)!::write(ready[1], &state, 1);
        // The child must never leave this block. Returning would run the rest of the test twice,
        // and destroy its copy of `tmp`, which would delete the directory the parent is using.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char state = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0
    // rather than blocking.
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(state, 'H');

    const DeviceLock busy = DeviceLock::tryLock(key, dir());
    EXPECT_EQ(busy.state(), DeviceLock::State::Busy);
    EXPECT_EQ(busy.holderPid(), child);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // kill() returns before the child is necessarily gone. Once waitpid has reaped it, its
    // descriptors are closed and the kernel has dropped the flock; SIGKILL let no destructor do
    // it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const DeviceLock after = DeviceLock::tryLock(key, dir());
    EXPECT_TRUE(after.isHeld()) << after.note().toStdString();
}

// `name` becomes the suffix of the test's name, so it must be unique within the table and hold
// letters, digits or underscores.
struct NameRow {
    const char *name;
    QString key;
    QString expected; // empty: only the shape is checked
};

class LockFileNames : public ::testing::TestWithParam<NameRow> { };

TEST_P(LockFileNames, AreSafeAndDistinct)
{
    const QString name = DeviceLock::fileNameFor(GetParam().key);
    if (!GetParam().expected.isEmpty()) {
        EXPECT_EQ(name, GetParam().expected);
    }
    EXPECT_TRUE(name.startsWith("device-"));
    EXPECT_TRUE(name.endsWith(".lock"));
    EXPECT_FALSE(name.contains('/'));
    // Counted in UTF-8 bytes, as file systems limit names, not in QChars. The 300-character serial
    // has to be shortened to pass.
    EXPECT_LE(name.toUtf8().size(), 120);
    for (const QChar c : name)
        EXPECT_TRUE(c.isLetterOrNumber() || c == '.' || c == '-' || c == '_') << name.toStdString();
}

// The keys are built during static initialisation, before main. The NUL is appended as a QChar
// because a string literal would end at it, and the last row is a bare empty key without a port or
// serial prefix.
INSTANTIATE_TEST_SUITE_P(Keys, LockFileNames,
    ::testing::Values(NameRow { "Port", DeviceLock::portKey("1-2.3"), "device-port-1-2.3.lock" },
        NameRow { "Serial", DeviceLock::serialKey("12AB"), "device-serial-12AB.lock" },
        NameRow { "Traversal", DeviceLock::serialKey("../../etc/passwd"), {} },
        NameRow { "ControlAndNul", DeviceLock::serialKey(QString("a\nb") + QChar(u'\0') + "c"), {} },
        NameRow { "NonAscii", DeviceLock::serialKey("Ünïcødé"), {} },
        NameRow { "Overlong", DeviceLock::serialKey(QString(300, 'x')), {} },
        NameRow { "Empty", QString(), {} }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LockFileNamesDistinct, KeysThatSanitiseAlikeGetDifferentFiles)
{
    // The first three differ in one character that a file name may not keep as it is; the last two
    // agree in their first 70 characters, so plain truncation could merge them. Five keys must
    // leave five names in the set.
    const QStringList keys { "port-1-2:3", "port-1-2_3", "port-1-2/3", QString(70, 'x') + "a",
        QString(70, 'x') + "b" };
    QSet<QString> names;
    for (const QString &k : keys)
        names.insert(DeviceLock::fileNameFor(k));
    EXPECT_EQ(names.size(), keys.size());
}

struct RuntimeRow {
    const char *name;
    // nullptr and "" are separate rows: a variable that is missing and one that is set but empty
    // must both lead to the fallback.
    const char *xdg; // nullptr: unset
    bool underXdg;
};

class LockDirectory : public ::testing::TestWithParam<RuntimeRow> { };

TEST_P(LockDirectory, FollowsXdgRuntimeDirWithAPrivateFallback)
{
    QProcessEnvironment env;
    if (GetParam().xdg)
        env.insert("XDG_RUNTIME_DIR", GetParam().xdg);
    const QString dir = DeviceLock::defaultDirectory(env);
    if (GetParam().underXdg) {
        EXPECT_EQ(dir, QString(GetParam().xdg) + "/corvellian-updater");
    } else {
        // The state directory, never the shared temporary one.
        EXPECT_EQ(dir, QDir::homePath() + "/.local/state/corvellian-updater/locks");
    }
}

INSTANTIATE_TEST_SUITE_P(Env, LockDirectory,
    ::testing::Values(RuntimeRow { "Set", "/run/user/1000", true }, RuntimeRow { "Unset", nullptr, false },
        RuntimeRow { "Relative", "run/user", false }, RuntimeRow { "Empty", "", false }),
    [](const auto &info) { return std::string(info.param.name); });

// The lock directory and file follow the rules of our own files: a planted link is never followed.
class HostileLockPlace : public ::testing::TestWithParam<hostile::Place> {
protected:
    void SetUp() override { hostile::makeOutside(outside()); }
    QString outside() const { return tmp.path() + "/outside"; }
    QString dir() const { return tmp.path() + "/run/corvellian-updater"; }
    QTemporaryDir tmp;
};

TEST_P(HostileLockPlace, IsMovedAsideAndTheLockStillWorks)
{
    HOSTILE_SKIP_UNLESS_POSSIBLE(GetParam());
    const QString key = DeviceLock::portKey("1-1");
    const auto filePlaces = hostile::filePlaces();
    // The row's name tells whether the place belongs at the lock file or at its directory, so
    // names must not repeat between the two lists.
    const bool fileRow = std::any_of(filePlaces.begin(), filePlaces.end(),
        [&](const hostile::Place &p) { return QLatin1String(p.name) == QLatin1String(GetParam().name); });
    // plant() needs the parent to exist and the path itself to be free: for a directory row,
    // creating dir() here would make symlink() fail with EEXIST.
    ASSERT_TRUE(QDir().mkpath(fileRow ? dir() : tmp.path() + "/run"));
    // The forged text looks like a holder's pid. The holderPid check further down expects ours, so
    // a 4242 left in the file would show.
    GetParam().plant(fileRow ? dir() + "/" + DeviceLock::fileNameFor(key) : dir(), "4242\n", outside());

    DeviceLock lock = DeviceLock::tryLock(key, dir());
    ASSERT_TRUE(lock.isHeld()) << lock.note().toStdString();
    // Held, yet with a note: moving something aside must not pass silently.
    EXPECT_FALSE(lock.note().isEmpty());
    EXPECT_EQ(DeviceLock::tryLock(key, dir()).holderPid(), ::getpid());
    hostile::expectOurDirectory(dir());
    hostile::expectOurFile(lock.filePath());
    hostile::expectVictimsUntouched(outside());
}

std::vector<hostile::Place> allPlaces()
{
    auto places = hostile::filePlaces();
    for (const auto &p : hostile::directoryPlaces())
        places.push_back(p);
    return places;
}

INSTANTIATE_TEST_SUITE_P(Places, HostileLockPlace, ::testing::ValuesIn(allPlaces()), hostile::rowName);

} // namespace
