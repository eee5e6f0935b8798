/*
 * Starts real programs such as sh, seq and cat through QProcessRunner and checks the result it
 * returns: exit state, joined output, line callbacks, time bound, stop requests and leftover
 * children. LineSplitter and OutputKeeper are also fed directly, with the same bytes cut at
 * different places, because a pipe may split a stream anywhere. The process tree tests pass pids
 * back through a file and look them up in /proc, so they need Linux. Some tests change state of
 * the test process itself (standard input, SIGPIPE, an environment variable) and undo it before
 * they end. The last tests cover file lookup through DirectoryResources.
 */
#include "DirectoryResources.h"
#include "QProcessRunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

TEST(QProcessRunnerTest, JoinsOutputAndErrorAndReportsExitStatus)
{
    QProcessRunner runner;
    // The tests may use a shell as the program under test; the runner itself never does.
    const auto r
        = runner.run("/bin/sh", { "-c", "echo out; echo err >&2; exit 3" }, OutputMode::Captured, 10s);
    ASSERT_TRUE(r.started);
    // The shell writes the two words one after the other, so this exact order holds only if both
    // streams end up in one sequence.
    EXPECT_EQ(r.output, "out\nerr\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.crashed);
    // A normal exit with a code other than 0 is neither a crash nor a clean exit.
    EXPECT_FALSE(r.exitedCleanly());
}

TEST(QProcessRunnerTest, ArgumentsReachTheProgramUnsplitAndUninterpreted)
{
    QProcessRunner runner;
    // Each argument holds something a shell would change: a space, a command substitution, quotes
    // and a wildcard.
    const QStringList args { "a b", "$(touch /tmp/never)", "'q'", "*" };
    const auto r = runner.run("/usr/bin/printf", QStringList { "[%s]" } + args, OutputMode::Captured, 10s);
    // printf repeats its format until the arguments run out, so every argument gets its own
    // brackets. Had "a b" been split on the way, it would show up as [a][b].
    EXPECT_EQ(r.output, "[a b][$(touch /tmp/never)]['q'][*]");
}

TEST(QProcessRunnerTest, AChattyProgramIsReadToTheEndAndKeptBounded)
{
    QProcessRunner runner;
    // About 20 MB, far more than a pipe buffer: a runner that only reads at exit would deadlock here,
    // and one that keeps everything would hold it all in memory.
    qint64 count = 0;
    QByteArray first, last;
    const auto r = runner.run(
        "/usr/bin/seq", { "1", "3000000" }, OutputMode::Captured, 120s, [&](const QByteArray &line) {
            // The count is raised after the comparison, so only the very first line is stored as
            // first, while last is overwritten on each call.
            if (count++ == 0)
                first = line;
            last = line;
        });
    ASSERT_TRUE(r.exitedCleanly());
    // The callback must see every line, even those that the bounded output drops from its middle.
    EXPECT_EQ(count, 3000000);
    EXPECT_EQ(first, "1");
    EXPECT_EQ(last, "3000000");
    // The bound is one kept part from the start, one from the end, and up to 100 bytes for the
    // marker between them.
    EXPECT_LE(r.output.size(), 2 * processes::kOutputKeptBytes + 100);
    EXPECT_TRUE(r.output.startsWith("1\n2\n3\n"));
    EXPECT_TRUE(r.output.endsWith("\n2999999\n3000000\n"));
    EXPECT_TRUE(r.output.contains(" bytes of output left out "));
}

TEST(QProcessRunnerTest, LinesArriveWhileTheProgramRuns)
{
    QProcessRunner runner;
    QTemporaryDir dir;
    const QString go = dir.filePath("go");
    // The fixture goes on only once the first line has been handed over: a runner that gives lines
    // only at the end never creates the file and runs into the bound.
    QByteArrayList lines;
    // After the script, sh takes the next argument as $0. The extra "sh" fills that place, so the
    // path arrives as $1.
    const auto r = runner.run("/bin/sh",
        { "-c", "echo ready; while [ ! -e \"$1\" ]; do sleep 0.05; done; echo done", "sh", go },
        OutputMode::Captured, 120s, [&](const QByteArray &line) {
            lines.append(line);
            // Opening for writing creates the file, and the temporary object closes it again at
            // once. The call for "done" repeats this without any effect on the result.
            QFile(go).open(QIODevice::WriteOnly);
        });
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(lines, QByteArrayList({ "ready", "done" }));
}

TEST(QProcessRunnerTest, ProgressRedrawsArriveAsSeparateLines)
{
    QProcessRunner runner;
    QByteArrayList lines;
    const auto r = runner.run("/usr/bin/printf", { "\r 10%%\r 55%%\r100%%\r\nDevice programmed.\n\nlast" },
        OutputMode::Captured, 10s, [&](const QByteArray &line) { lines.append(line); });
    ASSERT_TRUE(r.exitedCleanly());
    // A carriage return ends a line just as a newline does, but the leading one yields no empty
    // line and "\r\n" counts once. The blank line after "Device programmed." is kept, and "last"
    // is delivered although no break follows it.
    EXPECT_EQ(lines, QByteArrayList({ " 10%", " 55%", "100%", "Device programmed.", "", "last" }));
    // Splitting affects only the callback: the captured output keeps its carriage returns. The
    // doubled percent signs became single ones in printf.
    EXPECT_EQ(r.output, "\r 10%\r 55%\r100%\r\nDevice programmed.\n\nlast");
}

TEST(QProcessRunnerTest, StartFailureCarriesTheReason)
{
    QProcessRunner runner;
    const auto r = runner.run("/nonexistent/nrfutil", { "dfu" }, OutputMode::Captured, 10s);
    // With no process there is no exit state to look at, so only the start flag and the reason are
    // checked.
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.startError.isEmpty());
}

TEST(QProcessRunnerTest, CrashIsNotACleanExit)
{
    QProcessRunner runner;
    // $$ is the shell's own pid, so the process the runner started dies from the signal itself. If
    // a child of the shell died instead, the shell would turn that into an ordinary exit code.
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
    // Inherited output leaves nothing to capture, so this shows that the bound also works without
    // any output to read.
    const auto r = runner.run("/bin/sleep", { "60" }, OutputMode::Inherited, 300ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.exitedCleanly());
    // 30 s lies far above the 300 ms bound and well below the 60 s sleep, so a slow machine passes
    // but waiting for the program does not.
    EXPECT_LT(timer.elapsed(), 30000); // killed, not waited for
}

TEST(QProcessRunnerTest, AStopEndsTheRunningProgramAndHoldsUntilCleared)
{
    QProcessRunner runner;
    // Asked from another thread once the program runs: the stop wakes the run's wait.
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex, since the callback sets it while the stopper thread reads it.
    bool running = false;
    std::thread stopper([&] {
        std::unique_lock lock(mutex);
        // The predicate covers both orders: if the line came before this thread began to wait,
        // running is already true and the wait returns at once.
        changed.wait(lock, [&] { return running; });
        runner.stopRunning();
    });
    QElapsedTimer timer;
    timer.start();
    // The line "running" proves that the program has started before the stop is sent. With exec,
    // sleep takes the place of the shell, so the pid the runner started is the one that sleeps.
    const auto r = runner.run("/bin/sh", { "-c", "echo running; exec sleep 60" }, OutputMode::Captured, 120s,
        [&](const QByteArray &line) {
            if (line != "running")
                return;
            std::lock_guard lock(mutex);
            running = true;
            changed.notify_all();
        });
    // Joined before the checks, so stopRunning() has returned and the thread no longer uses the
    // locals it captured by reference.
    stopper.join();
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timedOut); // told apart: the user stopped it, the bound did not run out
    EXPECT_FALSE(r.crashed);
    EXPECT_FALSE(r.exitedCleanly());
    EXPECT_LT(timer.elapsed(), 30000);
    // A stop that came just before a program started still ends it...
    timer.restart();
    // Nobody calls stopRunning() again here; the earlier request is still in force and ends this
    // run too.
    const auto late = runner.run("/bin/sleep", { "60" }, OutputMode::Captured, 120s);
    EXPECT_TRUE(late.stopped);
    EXPECT_LT(timer.elapsed(), 30000);
    // ...until it is cleared.
    runner.clearStop();
    // The short sleep gives a stop that was still pending time to take effect; a program that ends
    // at once might finish before it.
    const auto next = runner.run("/bin/sh", { "-c", "sleep 0.2" }, OutputMode::Captured, 10s);
    EXPECT_TRUE(next.exitedCleanly());
    EXPECT_FALSE(next.stopped);
}

TEST(QProcessRunnerTest, InheritedOutputIsNotCaptured)
{
    QProcessRunner runner;
    const auto r = runner.run("/bin/echo", { "to our own stdout" }, OutputMode::Inherited, 10s);
    EXPECT_TRUE(r.exitedCleanly());
    // The child writes straight to the stdout of the test process, so an empty output is the right
    // result and not a lost one.
    EXPECT_TRUE(r.output.isEmpty());
}

// Feeds the bytes in pieces of the given size, the last one shorter if need be, and returns the
// lines in order. With "a\nb" and a chunk of 2, feed() gets "a\n" and then "b", and "b" has no
// break, so it can only come out for certain at finish(). The chunk must be above 0, or the loop
// would not move on.
QByteArrayList splitInChunks(const QByteArray &bytes, qsizetype chunk)
{
    QByteArrayList lines;
    processes::LineSplitter split([&](const QByteArray &line) { lines.append(line); });
    for (qsizetype i = 0; i < bytes.size(); i += chunk)
        split.feed(QByteArrayView(bytes).sliced(i, std::min(chunk, bytes.size() - i)));
    split.finish();
    return lines;
}

// The same lines however the pipe happens to cut the stream, "\r\n" across two reads included.
TEST(LineSplitterTest, LinesDoNotDependOnHowTheStreamArrives)
{
    const QByteArray eDash = "\xc3\xa9"; // two UTF-8 bytes
    // The two-byte character takes offsets 4095 and 4096, so a piece of 4096 bytes would end
    // between its halves. The expected cut therefore comes one byte earlier, after the 4095 x.
    const QByteArray longWord = QByteArray(4095, 'x') + eDash + QByteArray(10, 'y');
    struct Case {
        const char *name;
        QByteArray bytes;
        QByteArrayList lines;
    };
    const Case cases[] = {
        { "lf", "a\nb\n", { "a", "b" } },
        { "unterminated", "a\nb", { "a", "b" } },
        { "blank lines kept", "a\n\n\nb\n", { "a", "", "", "b" } },
        { "crlf is one break", "a\r\nb\r\n\r\nc", { "a", "b", "", "c" } },
        { "redraws", "\r 1%\r 2%\r\n", { " 1%", " 2%" } },
        { "lone cr then lf later", "a\rb\n", { "a", "b" } },
        { "long line in pieces", QByteArray(2 * processes::kLineBytes + 5, 'z'),
            { QByteArray(processes::kLineBytes, 'z'), QByteArray(processes::kLineBytes, 'z'),
                QByteArray(5, 'z') } },
        { "piece ends before a split character", longWord + "\n",
            { QByteArray(4095, 'x'), eDash + QByteArray(10, 'y') } },
        { "nothing", "", {} },
    };
    // Chunks of 1 cut at every possible place, also inside "\r\n" and inside a character; 2 and 3
    // shift the cuts, and size + 1 hands over everything in one call. The expected lines are the
    // same for all of them.
    for (const auto &c : cases) {
        for (const qsizetype chunk :
            { qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(4096), c.bytes.size() + 1 })
            EXPECT_EQ(splitInChunks(c.bytes, chunk), c.lines) << c.name << ", chunks of " << chunk;
    }
}

TEST(OutputKeeperTest, KeepsHeadAndTailOnCharacterBoundaries)
{
    struct Case {
        const char *name;
        QByteArray bytes;
    };
    // Numbered lines differ from each other, so a head or tail taken from the wrong place shows
    // up, which a run of equal bytes would hide. Three times the kept size is more than both
    // halves hold.
    QByteArray counted;
    for (int i = 0; counted.size() < 3 * processes::kOutputKeptBytes; ++i)
        counted += QByteArray::number(i) + '\n';
    // "x" first shifts the two-byte characters so that both cuts fall inside one.
    const QByteArray accents = "x" + QByteArray("\xc3\xa9").repeated(processes::kOutputKeptBytes);
    // The second case is the largest input that must come back whole; the ones after it are longer
    // and must lose their middle.
    const Case cases[] = {
        { "short", "hello\nworld\n" },
        { "exactly both halves", QByteArray(2 * processes::kOutputKeptBytes, 'a') },
        { "counted", counted },
        { "accents", accents },
        { "twenty megabytes", QByteArray(20 * 1024 * 1024, 'q') },
    };
    for (const auto &c : cases) {
        for (const qsizetype chunk : { qsizetype(1000), qsizetype(65536) }) {
            processes::OutputKeeper keeper;
            for (qsizetype i = 0; i < c.bytes.size(); i += chunk)
                keeper.feed(QByteArrayView(c.bytes).sliced(i, std::min(chunk, c.bytes.size() - i)));
            const QByteArray kept = keeper.take();
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            // Up to this size head and tail together hold everything, so the bytes come back
            // unchanged and without a marker.
            if (c.bytes.size() <= 2 * processes::kOutputKeptBytes) {
                EXPECT_EQ(kept, c.bytes);
                continue;
            }
            const qsizetype gap = kept.indexOf("\n[... ");
            // Stops here if the marker is missing (-1) or if nothing was kept ahead of it (0), as
            // the slices below depend on this position.
            ASSERT_GT(gap, 0);
            // The closing text " ...]\n" is 6 bytes long, so the tail begins 6 past its start.
            const qsizetype tailStart = kept.indexOf(" ...]\n", gap) + 6;
            const QByteArray head = kept.first(gap), tail = kept.sliced(tailStart);
            EXPECT_LE(head.size(), processes::kOutputKeptBytes);
            EXPECT_LE(tail.size(), processes::kOutputKeptBytes);
            // A UTF-8 character has at most 4 bytes, so moving a cut to a character boundary costs
            // 3 at most. Giving up more than that would fail here and in the next check.
            EXPECT_GE(head.size(), processes::kOutputKeptBytes - 3);
            EXPECT_GE(tail.size(), processes::kOutputKeptBytes - 3);
            EXPECT_TRUE(c.bytes.startsWith(head));
            EXPECT_TRUE(c.bytes.endsWith(tail));
            // Worked out from what was really kept, so the marker has to count the bytes lost by
            // moving the cuts to character boundaries as well.
            const qint64 leftOut = c.bytes.size() - head.size() - tail.size();
            EXPECT_EQ(kept.sliced(gap, tailStart - gap), processes::outputGapMarker(leftOut));
            QStringDecoder utf8(QStringDecoder::Utf8);
            const QString text = utf8.decode(kept); // decoding happens on conversion
            // Had a character been torn on either side of the marker, the decoder would report an
            // error.
            EXPECT_FALSE(utf8.hasError());
        }
    }
}

// Gone, or a zombie waiting for its new parent to reap it (it holds nothing any more).
bool processGone(qint64 pid)
{
    // Signal 0 sends nothing and only asks whether the pid exists. ESRCH means it does not;
    // another error, such as a lack of permission, means that it does.
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return errno == ESRCH;
    // The process can vanish between the two steps, so a stat file that no longer opens also
    // counts as gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The state letter follows the program name, which stands in parentheses and may hold spaces
    // or parentheses itself. Searching for the last ')' gets past it: in "12 (a) b) Z 1", two
    // characters after that one is the Z.
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

// One scenario for a tool with a background child. A hung tool gets a short bound that it must
// hit; one that ends by itself gets a long bound that it must not reach.
struct TreeRow {
    const char *name;
    const char *script; // writes "$$ $!" (tool, background child) to "$1"
    OutputMode mode;
    std::chrono::milliseconds bound;
    bool timesOut;
};

class ProcessTree : public ::testing::TestWithParam<TreeRow> { };

// Whatever a tool started in the background is gone when run() returns, whether the tool hung
// and ran into the bound or ended and left it behind, and even when both shrug off SIGTERM.
TEST_P(ProcessTree, NothingOutlivesTheRun)
{
    const TreeRow &row = GetParam();
    QTemporaryDir dir;
    const QString pids = dir.filePath("pids");
    QProcessRunner runner;
    QElapsedTimer timer;
    timer.start();
    const auto r = runner.run("/bin/sh", { "-c", row.script, "sh", pids }, row.mode, row.bound);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.timedOut, row.timesOut);
    // Only a tool that ended by itself has an exit code of its own to compare.
    if (!row.timesOut) {
        EXPECT_EQ(r.exitCode, 0);
    }
    // 100 s is also less than the 120 s bound of the tools that exit. A run that kept waiting
    // because the left-over child still holds the output open would fail here too.
    EXPECT_LT(timer.elapsed(), 100000); // the children sleep 300 s: not waited for

    QFile file(pids);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the fixture did not get to write its pids";
    const QList<QByteArray> ids = file.readAll().trimmed().split(' ');
    ASSERT_EQ(ids.size(), 2);
    const qint64 tool = ids[0].toLongLong(), child = ids[1].toLongLong();
    // Text that is not a number converts to 0, and kill() with pid 0 addresses the whole process
    // group of the test, so such a value must not get any further.
    ASSERT_GT(tool, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(processGone(tool)) << tool;
    EXPECT_TRUE(processGone(child)) << child;
    // Ends a child that did survive, so that a failed test does not leave it sleeping for 300 s.
    if (!processGone(child))
        ::kill(static_cast<pid_t>(child), SIGKILL);
}

// Scripts ending in "sleep 300" or "wait" keep the tool itself alive until the 1 s bound. Those
// ending after the echo exit with 0 and leave only the child. The names become part of the test
// names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Runner, ProcessTree,
    ::testing::Values(TreeRow { "HungToolWithChild", "sleep 300 & echo $$ $! > \"$1\"; sleep 300",
                          OutputMode::Captured, 1s, true },
        TreeRow { "HungToolWithChildInherited", "sleep 300 & echo $$ $! > \"$1\"; sleep 300",
            OutputMode::Inherited, 1s, true },
        // An ignored signal stays ignored in the children and across exec.
        TreeRow { "HungToolIgnoringSigterm", "trap '' TERM; sleep 300 & echo $$ $! > \"$1\"; wait",
            OutputMode::Captured, 1s, true },
        TreeRow { "ToolLeavesAChild", "sleep 300 & echo $$ $! > \"$1\"", OutputMode::Captured, 120s, false },
        TreeRow { "ToolLeavesAChildIgnoringSigterm", "trap '' TERM; sleep 300 & echo $$ $! > \"$1\"",
            OutputMode::Inherited, 120s, false }),
    [](const auto &info) { return std::string(info.param.name); });

// Our own standard input stays open and empty for the whole test, as a terminal or a pipe
// nobody writes to would: a tool that inherited it would wait for the bound.
class SilentStdin {
public:
    // Saves the real standard input, then puts the read end of a new pipe in its place. The write
    // end stays open in m_pipe, so a reader finds neither data nor an end.
    SilentStdin()
    {
        m_saved = ::dup(0);
        if (::pipe(m_pipe) == 0)
            ::dup2(m_pipe[0], 0);
    }
    // Standard input is restored first, from the saved copy, and only then are the copy and the
    // pipe closed.
    ~SilentStdin()
    {
        ::dup2(m_saved, 0);
        ::close(m_saved);
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }

private:
    int m_saved = -1;
    int m_pipe[2] = { -1, -1 };
};

// cat reads until its input ends, so it can only finish early if the runner gives it an input of
// its own that is already at its end.
TEST(QProcessRunnerTest, AToolReadingStandardInputSeesItsEndAtOnce)
{
    SilentStdin stdinOpen;
    QProcessRunner runner;
    for (const OutputMode mode : { OutputMode::Captured, OutputMode::Inherited }) {
        const auto r = runner.run("/bin/cat", {}, mode, 120s);
        EXPECT_FALSE(r.timedOut) << int(mode);
        EXPECT_TRUE(r.exitedCleanly()) << int(mode);
        EXPECT_TRUE(r.output.isEmpty()) << int(mode);
    }
}

// Reads the mask of ignored signals from the text of a /proc status file. The value is
// hexadecimal, with signal n at bit n - 1.
quint64 ignoredSignals(const QByteArray &status)
{
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith("SigIgn:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16);
    }
    ADD_FAILURE() << "no SigIgn line in " << status.toStdString();
    // With every bit set, the check that a child does not ignore SIGPIPE fails as well, instead of
    // passing on missing data.
    return ~0ULL;
}

TEST(QProcessRunnerTest, ChildrenGetTheDefaultSigpipeWhileTheAppIgnoresIt)
{
    // The handling of SIGPIPE belongs to the whole process, so it is saved here and put back at
    // the end for the tests that follow.
    struct sigaction before { };
    ::sigaction(SIGPIPE, nullptr, &before);
    processes::ignoreSigpipe();
    QFile self("/proc/self/status");
    ASSERT_TRUE(self.open(QIODevice::ReadOnly));
    // SIGPIPE is 13 on Linux, so this is bit 12, or 0x1000 in the mask.
    const quint64 sigpipe = 1ULL << (SIGPIPE - 1);
    EXPECT_NE(ignoredSignals(self.readAll()) & sigpipe, 0u) << "ignoreSigpipe() did not ignore it";

    QProcessRunner runner;
    // /proc/self is grep itself here, so the line shows what the child was given and not what the
    // test process has.
    const auto r = runner.run("/bin/grep", { "SigIgn", "/proc/self/status" }, OutputMode::Captured, 30s);
    ASSERT_TRUE(r.exitedCleanly()) << r.output.toStdString();
    EXPECT_EQ(ignoredSignals(r.output) & sigpipe, 0u) << r.output.toStdString();

    // And so a writer into a closed pipe ends on the signal, as it would from a terminal.
    const auto pipeline = runner.run(
        "/bin/sh", { "-c", "(yes; echo \"yes: $?\" >&2) | head -n 1" }, OutputMode::Captured, 30s);
    QByteArrayList lines = pipeline.output.trimmed().split('\n');
    std::sort(lines.begin(), lines.end()); // the two writers race
    // head leaves after one line, and the next write of yes raises SIGPIPE. The shell reports
    // death by a signal as 128 plus its number: 128 + 13 = 141. It writes that to stderr, because
    // its stdout is the closed pipe.
    EXPECT_EQ(lines, QByteArrayList({ "y", "yes: 141" })) << pipeline.output.toStdString();
    ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(DirectoryResourcesTest, LooksUpOneNameInsideTheDirectoryOnly)
{
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkdir("share"));
    const QString dir = root.filePath("share");
    QFile tool(dir + "/nrfutil");
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    tool.close();
    // This file really exists one level above the directory, so an empty answer for "../secret"
    // comes from the name and not from a missing file.
    QFile outside(root.filePath("secret"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();

    const DirectoryResources res(dir);
    EXPECT_EQ(res.pathForResource("nrfutil"), QFileInfo(dir + "/nrfutil").absoluteFilePath());
    // Besides a missing file, these are names that lead out of the directory, name a directory or
    // are absolute paths.
    for (const char *name : { "missing", "../secret", "..", ".", "", "/etc/passwd" })
        EXPECT_TRUE(res.pathForResource(name).isEmpty()) << name;
    EXPECT_TRUE(DirectoryResources("").pathForResource("nrfutil").isEmpty());
}

TEST(DirectoryResourcesTest, EnvironmentOverridesTheInstalledLocation)
{
    qputenv("CORVELLIAN_RESOURCES_DIR", "/opt/somewhere");
    // The value comes back as it was set, and the environment is read on each call: the same
    // function gives another answer below, once the variable is gone.
    EXPECT_EQ(DirectoryResources::forThisExecutable().directory(), "/opt/somewhere");
    qunsetenv("CORVELLIAN_RESOURCES_DIR");
    // Installed layout: bin/ and lib/corvellian-updater/ side by side.
    EXPECT_TRUE(DirectoryResources::forThisExecutable().directory().endsWith("/lib/corvellian-updater"));
}

} // namespace
