/*
 * Drives ToolChecks with a fake process runner and a made-up machine name, so the outcome does not
 * depend on the host. On arm64 the chain first tests for Rosetta and installs it if absent; then
 * nrfutil is probed for its dfu command, which is installed and probed again when missing. A table
 * row scripts the process results and gives the expected return value, message log and diagnostic
 * lines. Results must be queued and the capture opened before a check is called. Further tests
 * cover decoding, a run that timed out and the caps on long output.
 */
#include "Diag.h"
#include "FakeProcessRunner.h"
#include "ToolChecks.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
const QString kTool = QStringLiteral("/res/nrfutil");
// Output that counts as a working dfu command when the missing text is not there too.
const QByteArray kHelp
    = "nrfutil dfu\nThis set of commands supports Device Firmware Upgrade\n  usb-serial ...\n";
// Takes precedence over the help text: a probe printing both still leads to the installation, as
// the BothTextsMeansMissing row shows.
const QByteArray kMissing = "Error: nrfutil command `dfu` not found.\n";

// One scripted answer: the result handed back when this program is run.
struct Step {
    QString program;
    ProcessResult result;
};

struct Row {
    const char *name;
    QString machine;
    QString toolPath;
    // Answers for the same program are used in the order listed, so the first kTool step is the
    // probe, the second the installation and the third the probe after it.
    std::vector<Step> script;
    bool expected;
    // Messages for the user; the lines in diagnostics go to a separate channel and are compared on
    // their own.
    Lines log;
    Lines diagnostics;
};

// Closes the log of each row where Rosetta is missing and cannot be had, whether the test for it,
// the installer's start or its exit status failed.
const Lines kRosettaBlock = { "-----------------------------------------------------",
    "Rosetta 2 is required but could not be installed.", "Please try again or reinstall this updater.",
    "If this issue persists please contact corvellian.",
    "-----------------------------------------------------" };
// The machine name is reported as two lines, label and value. Intel rows expect the pair once,
// while arm64 rows expect it twice, as both the Rosetta check and the dfu check report it.
const Lines kIntel = { "Machine: ", "x86_64" };
const Lines kArm = { "Machine: ", "arm64" };

// Joins the parts in order, so a row can put the shared blocks in front of its own lines.
Lines cat(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A process that started, printed nothing and ended with this code.
ProcessResult exited(int code)
{
    return FakeProcessRunner::output({}, code);
}

// The rows follow the chain from its first possible stop to its last. After a dfu installation the
// command is probed again and the second answer decides; after a Rosetta installation exit code 0
// is enough, so those rows script no second arch call.
std::vector<Row> rows()
{
    using F = FakeProcessRunner;
    // arch is asked to run uname as x86_64. The answer "x86_64\n", once trimmed, means Rosetta
    // works; an empty answer or "arm64" leads to softwareupdate.
    const QString arch = QStringLiteral("/usr/bin/arch"), sw = QStringLiteral("/usr/sbin/softwareupdate");
    return {
        { "ToolMissing", "x86_64", "", {}, false,
            { "----------------------------------", "Error: nrfutil not found",
                "Please reinstall corvellian updater and try again",
                "If this error persists please contact corvellian", "----------------------------------" },
            {} },
        { "IntelDfuPresent", "x86_64", kTool, { { kTool, F::output(kHelp) } }, true, {}, kIntel },
        { "ProbeFailsToStart", "x86_64", kTool, { { kTool, F::startFailure("Permission denied") } }, false,
            { "Failed to run dfu: Permission denied" }, kIntel },
        { "ProbeUnknownOutput", "x86_64", kTool, { { kTool, F::output("Segmentation fault\nline two\n") } },
            false, { "Error: Cant call nrfutil dfu", "Output log:", "Segmentation fault\nline two" },
            kIntel },
        { "BothTextsMeansMissing", "x86_64", kTool,
            { { kTool, F::output(kMissing + kHelp) }, { kTool, F::output("") }, { kTool, F::output(kHelp) } },
            true, { "Installing nrf5sdk-tools.", "Checking installation." },
            cat({ kIntel, { "Nrfutil command `dfu` not found." } }) },
        // A real installer prints progress; success is its exit status.
        { "InstallPrintsProgressButSucceeds", "x86_64", kTool,
            { { kTool, F::output(kMissing) },
                { kTool, F::output("[##########] 100% installed nrf5sdk-tools\n") },
                { kTool, F::output(kHelp) } },
            true, { "Installing nrf5sdk-tools.", "Checking installation." },
            cat({ kIntel, { "Nrfutil command `dfu` not found." } }) },
        { "InstallFailsToStart", "x86_64", kTool,
            { { kTool, F::output(kMissing) }, { kTool, F::startFailure("No such file") } }, false,
            { "Installing nrf5sdk-tools.", "Failed to install: No such file" },
            cat({ kIntel, { "Nrfutil command `dfu` not found." } }) },
        { "InstallExitsNonZero", "x86_64", kTool,
            { { kTool, F::output(kMissing) }, { kTool, F::output("Error: network unreachable\n", 1) } },
            false,
            { "Installing nrf5sdk-tools.", "Error: Installation failed.",
                "If this problem persists please contact Corvellian.",
                "Output log:", "Error: network unreachable" },
            cat({ kIntel, { "Nrfutil command `dfu` not found." } }) },
        { "RecheckFailsToStart", "x86_64", kTool,
            { { kTool, F::output(kMissing) }, { kTool, exited(0) }, { kTool, F::startFailure("gone") } },
            false,
            { "Installing nrf5sdk-tools.", "Checking installation.", "Failed to run nrfutil dfu: gone" },
            cat({ kIntel, { "Nrfutil command `dfu` not found." } }) },
        { "StillMissingAfterInstall", "x86_64", kTool,
            { { kTool, F::output(kMissing) }, { kTool, exited(0) }, { kTool, F::output(kMissing) } }, false,
            { "Installing nrf5sdk-tools.", "Checking installation.",
                "Error: nrfutil command `dfu` not found even after installation.",
                "If this problem persists please contact Corvellian." },
            cat({ kIntel, { "Nrfutil command `dfu` not found." } }) },
        { "RecheckUnknownOutput", "x86_64", kTool,
            { { kTool, F::output(kMissing) }, { kTool, exited(0) }, { kTool, F::output("???") } }, false,
            { "Installing nrf5sdk-tools.", "Checking installation.",
                "Error: Nrfutil dfu command not callable.",
                "If this problem persists please contact Corvellian.", "----------------------------------",
                "Output log:", "???" },
            cat({ kIntel, { "Nrfutil command `dfu` not found." } }) },
        { "ArmRosettaPresentTrimmed", "arm64", kTool,
            { { arch, F::output("x86_64\n") }, { kTool, F::output(kHelp) } }, true, {},
            cat({ kArm, kArm, { "Rosetta 2 is already installed." } }) },
        { "ArmRosettaTestFailsToStart", "arm64", kTool,
            { { arch, F::startFailure("No such file or directory") } }, false, kRosettaBlock,
            cat({ kArm, kArm, { "Error checking for Rosetta: No such file or directory" } }) },
        { "ArmRosettaInstalled", "arm64", kTool,
            { { arch, F::output("") }, { sw, exited(0) }, { kTool, F::output(kHelp) } }, true,
            { "Installing Rosetta2 from Apple.",
                "Rosetta2 installed successfully. Continuing, please wait." },
            cat({ kArm, kArm, { "Rosetta 2 is not installed.", "Rosetta 2 installed successfully." } }) },
        { "ArmRosettaInstallerFailsToStart", "arm64", kTool,
            { { arch, F::output("arm64") }, { sw, F::startFailure("denied") } }, false,
            cat({ { "Installing Rosetta2 from Apple." }, kRosettaBlock }),
            cat({ kArm, kArm,
                { "Rosetta 2 is not installed.", "Error while trying to install Rosetta: denied" } }) },
        { "ArmRosettaInstallerExitsNonZero", "arm64", kTool, { { arch, F::output("") }, { sw, exited(3) } },
            false, cat({ { "Installing Rosetta2 from Apple." }, kRosettaBlock }),
            cat({ kArm, kArm, { "Rosetta 2 is not installed.", "Failed to install Rosetta 2." } }) },
    };
}

class PreChecks : public ::testing::TestWithParam<Row> { };

TEST_P(PreChecks, LinesResultAndCommandLines)
{
    const Row &row = GetParam();
    FakeProcessRunner runner;
    // Must come before the check, which takes its process results from this queue.
    for (const auto &step : row.script)
        runner.queue(step.program, step.result);
    Lines log;
    SystemTools tools;
    // Replaces the host's own name, so the arm64 rows also run on an Intel machine and the other
    // way round.
    tools.machineName = [m = row.machine] { return m; };
    ToolChecks checks(
        runner, [&](const LogLine &l) { log.push_back(l.english().toStdString()); }, tools);
    checks.setNrfutilPath(row.toolPath);

    // Opened after the setup and just before the call, so that it holds the lines of this check
    // alone.
    diag::Capture diagnostics;
    EXPECT_EQ(checks.checkNrfutil(), row.expected);
    EXPECT_EQ(log, row.log);
    Lines diagLines;
    for (const auto &l : diagnostics.lines())
        diagLines.push_back(l.toStdString());
    EXPECT_EQ(diagLines, row.diagnostics);
    // Catches a chain that returns the right result too early: an answer left in the queue means
    // an expected process was not started.
    EXPECT_TRUE(runner.scriptUsedUp());

    // Each program is started by path with exactly its arguments.
    for (const auto &call : runner.calls()) {
        if (call.program == kTool) {
            EXPECT_TRUE(call.arguments == QStringList { "dfu" }
                || call.arguments == QStringList({ "install", "nrf5sdk-tools" }))
                << call.arguments.join(' ').toStdString();
            // The text has to be captured, since the probe is judged by what the tool printed.
            EXPECT_EQ(call.mode, OutputMode::Captured);
        } else if (call.program == "/usr/bin/arch") {
            EXPECT_EQ(call.arguments, QStringList({ "-x86_64", "/usr/bin/uname", "-m" }));
            EXPECT_EQ(call.mode, OutputMode::Captured);
        } else {
            // A program other than the three known ones fails here, so a new command cannot slip
            // into the chain unnoticed.
            EXPECT_EQ(call.program, "/usr/sbin/softwareupdate");
            EXPECT_EQ(call.arguments, QStringList({ "--install-rosetta", "--agree-to-license" }));
            // Output goes straight through and is not collected, which leaves the start and the
            // exit status to judge by: 0 continues, 3 fails in the table.
            EXPECT_EQ(call.mode, OutputMode::Inherited);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chain, PreChecks, ::testing::ValuesIn(rows()),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RunTool, OutputIsTrimmedAndInvalidUtf8GivesEmptyText)
{
    struct Case {
        QByteArray bytes;
        QString text;
    };
    // Trimming covers Unicode white space as well as ASCII. One invalid byte empties the whole
    // text, so even the readable "bad" in the last case is dropped instead of being shown with
    // replacement characters.
    const Case cases[] = {
        { "  x86_64\r\n", "x86_64" },
        { "\xe2\x80\xa8line\xc2\xa0\t", "line" }, // Unicode line separator and no-break space
        { "caf\xc3\xa9\n", QStringLiteral("caf\u00e9") },
        { "bad \xff\xfe bytes", "" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(ToolChecks::decodeOutput(c.bytes), c.text) << c.bytes.toStdString();
}

TEST(RunTool, ABoundRunningOutIsReportedAsAFailedRun)
{
    FakeProcessRunner runner;
    ProcessResult hung = FakeProcessRunner::output("partial");
    // The result carries partial output as well, but the flag outweighs it: "partial" must not
    // reach the log.
    hung.timedOut = true;
    runner.queue(kTool, hung);
    Lines log;
    // Takes up the diagnostic lines, which this test does not compare.
    diag::Capture quiet;
    ToolChecks intelChecks(
        runner, [&](const LogLine &l) { log.push_back(l.english().toStdString()); },
        SystemTools { [] { return QStringLiteral("x86_64"); } });
    intelChecks.setNrfutilPath(kTool);
    EXPECT_FALSE(intelChecks.checkDfuCommand());
    // An ASSERT, because log[0] is read next.
    ASSERT_EQ(log.size(), 1u);
    // Uses the same opening words as a tool that could not start, followed by the tool's path and
    // the time allowed.
    EXPECT_EQ(log[0], "Failed to run dfu: /res/nrfutil did not finish within 120 seconds and was stopped");
}

// A chatty tool must not flood the message log (the window froze for seconds on 20 MB): the log
// gets the start, standard output a bounded rest, and one line says where the rest went.
TEST(RunTool, LongOutputIsCappedInTheLog)
{
    // Grows by size, not by line count, until the output has reached 20 MiB.
    QByteArray manyLines;
    for (int i = 0; manyLines.size() < 20 * 1024 * 1024; ++i)
        manyLines += "progress line " + QByteArray::number(i) + "\n";
    // One line more than the log shows, the smallest output that overflows by line count.
    QByteArray lines21;
    for (int i = 1; i <= 21; ++i)
        lines21 += "line " + QByteArray::number(i) + "\n";
    struct Case {
        const char *name;
        QByteArray output;
        QString shownStart; // what the shown text starts with
        // 20 where the line limit is met first, 1 where the 2048-byte limit cuts a single long
        // line.
        qsizetype shownLines;
        QString firstOnStdout;
        bool truncated; // more than standard output's share
    };
    // The first two cases meet the line limit: twenty short progress lines take about 330 bytes,
    // far below 2048. The last has no line break at all, so a limit on lines alone would let its
    // 20 MiB through.
    const Case cases[] = {
        { "TwentyOneLines", lines21, "line 1\nline 2\n", 20, "line 21", false },
        { "TwentyMegabytesOfLines", manyLines, "progress line 0\n", 20, "progress line 20", true },
        { "OneLineOfTwentyMegabytes", QByteArray(20 * 1024 * 1024, 'x'), "xxxx", 1, "xxxx", true },
    };
    const QString more = QStringLiteral("(more output from nrfutil in the diagnostic lines)");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessRunner runner;
        runner.queue(kTool, FakeProcessRunner::output(c.output));
        Lines log;
        ToolChecks checks(
            runner, [&](const LogLine &l) { log.push_back(l.english().toStdString()); },
            SystemTools { [] { return QStringLiteral("x86_64"); } });
        checks.setNrfutilPath(kTool);
        diag::Capture diagnostics;
        // None of the outputs holds the help text or the missing text, so they take the
        // unknown-output path, which is the one that logs what the tool printed.
        EXPECT_FALSE(checks.checkDfuCommand());

        // The error, the heading, the shown part as one entry with line breaks inside, and the
        // pointer to the rest.
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[0], "Error: Cant call nrfutil dfu");
        EXPECT_EQ(log[1], "Output log:");
        const QString shown = QString::fromStdString(log[2]);
        EXPECT_TRUE(shown.startsWith(c.shownStart));
        EXPECT_EQ(shown.split('\n').size(), c.shownLines);
        // Measured in UTF-8 bytes, not characters.
        EXPECT_LE(shown.toUtf8().size(), 2048);
        EXPECT_EQ(log[3], more.toStdString());

        // Standard output goes on where the log stopped, and stays bounded.
        const QStringList diag = diagnostics.lines().mid(kIntel.size());
        // The two machine lines were cut off above; first() and last() below need at least one
        // line to remain.
        ASSERT_FALSE(diag.isEmpty());
        // Adds one byte a line for its line break, so the sum is what was really written.
        qsizetype bytes = 0;
        for (const QString &l : diag)
            bytes += l.toUtf8().size() + 1;
        // The rest may take 1 MiB; the extra 200 bytes leave room for the closing truncation line.
        EXPECT_LE(bytes, 1024 * 1024 + 200);
        EXPECT_TRUE(diag.first().startsWith(c.firstOnStdout)) << diag.first().left(80).toStdString();
        // Trimmed like the tool's output itself, or the final line break would spoil the
        // comparison and the count below.
        const QString full = QString::fromLatin1(c.output).trimmed();
        if (c.truncated) {
            EXPECT_TRUE(diag.last().startsWith("Tool output truncated: ")) << diag.last().toStdString();
        } else {
            // Nothing lost: the log's share and standard output's add up to the whole output.
            EXPECT_EQ(shown + '\n' + diag.join('\n'), full);
        }
        if (c.shownLines == 1) {
            // Every byte of the one line is shown, written or counted as left out.
            EXPECT_EQ(shown.size(), 2048);
            // One byte short of 1 MiB, because the line break after it uses up the last one.
            EXPECT_EQ(diag.first().size(), 1024 * 1024 - 1);
            // The output is 20971520 bytes; less 2048 shown and 1048575 written, 19920897 must be
            // reported as left out.
            EXPECT_EQ(diag.last(),
                QStringLiteral("Tool output truncated: %1 more bytes not written")
                    .arg(full.size() - 2048 - (1024 * 1024 - 1)));
        }
    }
}

} // namespace
