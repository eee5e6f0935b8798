#include "DirectoryResources.h"
#include "QProcessRunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(QProcessRunnerTest, JoinsOutputAndErrorAndReportsExitStatus)
{
    QProcessRunner runner;
    // The tests may use a shell as the program under test; the runner itself never does.
    const auto r
        = runner.run("/bin/sh", { "-c", "echo out; echo err >&2; exit 3" }, OutputMode::Captured, 10s);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.output, "out\nerr\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.crashed);
    EXPECT_FALSE(r.exitedCleanly());
}

TEST(QProcessRunnerTest, ArgumentsReachTheProgramUnsplitAndUninterpreted)
{
    QProcessRunner runner;
    const QStringList args { "a b", "$(touch /tmp/never)", "'q'", "*" };
    const auto r = runner.run("/usr/bin/printf", QStringList { "[%s]" } + args, OutputMode::Captured, 10s);
    EXPECT_EQ(r.output, "[a b][$(touch /tmp/never)]['q'][*]");
}

TEST(QProcessRunnerTest, AChattyProgramIsReadToTheEnd)
{
    QProcessRunner runner;
    // Far more than a pipe buffer: a runner that only reads at exit would deadlock here.
    const auto r = runner.run("/usr/bin/head", { "-c", "8000000", "/dev/zero" }, OutputMode::Captured, 60s);
    ASSERT_TRUE(r.exitedCleanly());
    EXPECT_EQ(r.output.size(), 8000000);
}

TEST(QProcessRunnerTest, StartFailureCarriesTheReason)
{
    QProcessRunner runner;
    const auto r = runner.run("/nonexistent/nrfutil", { "dfu" }, OutputMode::Captured, 10s);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.startError.isEmpty());
}

TEST(QProcessRunnerTest, CrashIsNotACleanExit)
{
    QProcessRunner runner;
    const auto r = runner.run("/bin/sh", { "-c", "kill -SEGV $$" }, OutputMode::Captured, 10s);
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.crashed);
    EXPECT_FALSE(r.exitedCleanly());
}

TEST(QProcessRunnerTest, AHungProgramIsKilledWhenTheBoundRunsOut)
{
    QProcessRunner runner;
    QElapsedTimer timer;
    timer.start();
    const auto r = runner.run("/bin/sleep", { "60" }, OutputMode::Inherited, 300ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.exitedCleanly());
    EXPECT_LT(timer.elapsed(), 30000); // killed, not waited for
}

TEST(QProcessRunnerTest, InheritedOutputIsNotCaptured)
{
    QProcessRunner runner;
    const auto r = runner.run("/bin/echo", { "to our own stdout" }, OutputMode::Inherited, 10s);
    EXPECT_TRUE(r.exitedCleanly());
    EXPECT_TRUE(r.output.isEmpty());
}

TEST(DirectoryResourcesTest, LooksUpOneNameInsideTheDirectoryOnly)
{
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkdir("share"));
    const QString dir = root.filePath("share");
    QFile tool(dir + "/nrfutil");
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    tool.close();
    QFile outside(root.filePath("secret"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();

    const DirectoryResources res(dir);
    EXPECT_EQ(res.pathForResource("nrfutil"), QFileInfo(dir + "/nrfutil").absoluteFilePath());
    for (const char *name : { "missing", "../secret", "..", ".", "", "/etc/passwd" })
        EXPECT_TRUE(res.pathForResource(name).isEmpty()) << name;
    EXPECT_TRUE(DirectoryResources("").pathForResource("nrfutil").isEmpty());
}

TEST(DirectoryResourcesTest, EnvironmentOverridesTheInstalledLocation)
{
    qputenv("CORVELLIAN_RESOURCES_DIR", "/opt/somewhere");
    EXPECT_EQ(DirectoryResources::forThisExecutable().directory(), "/opt/somewhere");
    qunsetenv("CORVELLIAN_RESOURCES_DIR");
    // Installed layout: bin/ and lib/corvellian-updater/ side by side.
    EXPECT_TRUE(DirectoryResources::forThisExecutable().directory().endsWith("/lib/corvellian-updater"));
}

} // namespace
