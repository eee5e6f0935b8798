// The headless mode's pieces that need no bench: the command line's rules, the tags and exit
// status it reports, bounded line reads, and the device scan and port filter on the fakes.
#include "CliOptions.h"
#include "CommandLineMode.h"
#include "Commands.h"
#include "DeviceScan.h"
#include "ExitCodes.h"
#include "FakeDevices.h"
#include "LineInput.h"
#include "PortFilterNotifier.h"
#include "Report.h"
#include "RunResults.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace cli;

namespace {

// A ctest-friendly name from a row's words.
std::string rowName(const QString &words, size_t index)
{
    // The index goes in front because gtest wants a unique name for each row, and two rows may
    // share their words or differ only past the cut below. Row 1 with the words "list --json"
    // becomes "1_list___json".
    std::string n = std::to_string(index) + "_" + words.toStdString();
    // The cast matters for words outside ASCII: their UTF-8 bytes can be negative as plain char,
    // and std::isalnum is undefined for such values.
    for (char &c : n)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    // Cutting at the end keeps the index, so names that were unique before the cut remain so.
    return n.substr(0, 60);
}

// ---- command line ----

struct ParseRow {
    // The arguments as typed after the program name, with the command as the first word; an empty
    // list stands for a call with no command.
    QStringList args;
    QString error; // a piece of the expected error; empty: accepted
};

class ParseRules : public ::testing::TestWithParam<ParseRow> { };

TEST_P(ParseRules, AcceptsOrRefuses)
{
    const ParseRow &row = GetParam();
    const Parsed p = parseArguments(row.args);
    // An accepted row needs its own branch, since contains() with an empty string is true for any
    // text and would let a refusal pass unnoticed.
    if (row.error.isEmpty())
        EXPECT_TRUE(p.ok()) << p.error.toStdString();
    else
        EXPECT_TRUE(p.error.contains(row.error))
            << row.args.join(' ').toStdString() << " -> " << p.error.toStdString();
}

// Several rows break more than one rule and so pin which message wins. A publish with the type
// "dfu" and no image is told about the type, so a bad value is reported before missing options.
// --help lifts the clash of --all with --port. An image named corvellian_v1.9.2.zip needs no
// --type, while corvellian_v.zip does because no version follows the v. Descriptor 0 is accepted
// for the password and 1 is refused. A day must exist in the calendar, be written with two-digit
// month and day, and not lie after today.
INSTANTIATE_TEST_SUITE_P(Cli, ParseRules,
    ::testing::Values(ParseRow { { "list" }, "" }, ParseRow { { "list", "--json" }, "" },
        ParseRow { {}, "list, check, update, history or publish" },
        ParseRow { { "flash" }, "list, check, update, history or publish" }, ParseRow { { "history" }, "" },
        ParseRow { { "history", "--serial", "00a1B2c3", "--limit=5", "--json" }, "" },
        ParseRow { { "history", "--limit", "0" }, "--limit needs a number from 1 to 10000" },
        ParseRow { { "history", "--limit", "10001" }, "--limit needs a number from 1 to 10000" },
        ParseRow { { "history", "--limit", "ten" }, "--limit needs a number" },
        ParseRow { { "history", "--serial", "00A1; rm" }, "--serial needs a serial number" },
        ParseRow { { "history", "--port", "1-3" }, "history does not take --port" },
        ParseRow { { "history", "--dev" }, "history does not take --dev" },
        ParseRow { { "update", "--serial", "00A1" }, "update does not take --serial" },
        ParseRow { { "list", "--limit", "3" }, "list does not take --limit" },
        ParseRow { { "history", "--store", "--since", "2026-02-28", "--json" }, "" },
        ParseRow { { "history", "--store", "--since", "2026-02-30" }, "--since needs a date" },
        ParseRow { { "history", "--store", "--since", "2026-2-3" }, "--since needs a date" },
        ParseRow { { "history", "--store", "--since", "../x" }, "--since needs a date" },
        ParseRow { { "history", "--store", "--since", "2999-01-01" }, "--since is after today" },
        ParseRow { { "history", "--since", "2026-02-28" }, "--since goes with --store" },
        ParseRow { { "history", "--store", "--serial", "00A1" }, "cannot be used with --serial" },
        ParseRow { { "history", "--store", "--limit", "3" }, "cannot be used with --serial or --limit" },
        ParseRow { { "update", "--store" }, "update does not take --store" },
        ParseRow { { "list", "--port", "1-3" }, "list does not take --port" },
        ParseRow { { "check", "--to", "1.8" }, "check does not take --to" },
        ParseRow { { "check", "--all" }, "check does not take --all" },
        ParseRow { { "update", "--all", "--port", "1-3" }, "cannot be used together" },
        ParseRow { { "update", "--port" }, "--port needs a value" },
        ParseRow { { "update", "--port=" }, "--port needs a value" },
        ParseRow { { "update", "--yes=1" }, "--yes takes no value" },
        ParseRow { { "update", "--to", "1.8; rm -rf /" }, "--to needs a version" },
        ParseRow { { "update", "--to", "-1" }, "--to needs a version" },
        ParseRow { { "update", "--password-fd", "3" }, "--password-fd goes with --dev" },
        ParseRow { { "update", "--dev", "--password-fd", "1" }, "open file descriptor number" },
        ParseRow { { "update", "--dev", "--password-fd", "x" }, "open file descriptor number" },
        ParseRow { { "update", "--dev", "--password", "secret" }, "unknown option --password" },
        ParseRow { { "check", "--type", "dfu" }, "corvellian or tessaline" },
        ParseRow { { "check", "extra" }, "unexpected argument extra" },
        ParseRow {
            { "update", "--port", "1-3", "--to=1.7.2", "--yes", "--json", "--dev", "--password-fd", "0" },
            "" },
        ParseRow { { "update", "--help", "--all", "--port", "1-3" }, "" },
        ParseRow { { "check", "--dev", "--image", "corvellian_v1.8.zip" }, "check does not take --image" },
        ParseRow { { "update", "--image", "corvellian_v1.8.zip" }, "--image goes with --dev" },
        ParseRow { { "update", "--dev", "--image", "build/app_dfu.zip" }, "give --type" },
        ParseRow { { "update", "--dev", "--image", "corvellian_v.zip" }, "give --type" },
        ParseRow { { "update", "--dev", "--image", "corvellian_v1.8.zip", "--to", "1.8" },
            "cannot be used with --to or --all" },
        ParseRow { { "update", "--dev", "--image", "corvellian_v1.8.zip", "--all" },
            "cannot be used with --to or --all" },
        ParseRow { { "update", "--dev", "--image", "out/corvellian_v1.9.2.zip", "--yes" }, "" },
        ParseRow { { "update", "--dev", "--image", "out/tessaline_update_V1.3.zip" }, "" },
        ParseRow { { "update", "--dev", "--image", "app_dfu.zip", "--type", "tessaline" }, "" },
        ParseRow { { "update", "--dev", "--image", "corvellian_v1.8.zip", "--allow-unsigned" }, "" },
        ParseRow { { "update", "--allow-unsigned" }, "--allow-unsigned goes with --image" },
        ParseRow { { "check", "--allow-unsigned" }, "check does not take --allow-unsigned" },
        ParseRow { { "publish", "--type", "corvellian", "--version", "1.8", "--release-type", "beta",
                       "corvellian_v1.8.zip", "--signature", "corvellian_v1.8.zip.minisig" },
            "" },
        ParseRow { { "publish", "--type", "corvellian", "--version", "1.8", "--release-type", "beta",
                       "corvellian_v1.8.zip" },
            "publish needs --type, --version, --release-type, the image and --signature" },
        ParseRow { { "publish", "--type", "dfu", "--version", "1.8" }, "corvellian or tessaline" },
        ParseRow { { "publish", "--version", "1.8/../../x" }, "--version needs a version such as 1.8" },
        ParseRow { { "publish", "--version", "1.8-beta" }, "--version needs a version such as 1.8" },
        ParseRow { { "publish", "--release-type", "nightly" }, "release, beta or internal" },
        ParseRow { { "publish", "a.zip", "b.zip" }, "unexpected argument b.zip" },
        ParseRow { { "publish", "--port", "1-3" }, "publish does not take --port" },
        ParseRow { { "update", "--signature", "x.minisig" }, "update does not take --signature" }),
    [](const auto &info) { return rowName(info.param.args.join(' '), info.index); });

TEST(Cli, ParsedOptionsCarryTheValues)
{
    // The first line holds a clash and must fail as a whole, although each option in it is well
    // formed; the second drops --port and adds --yes and --json, so what it proves is the stored
    // values.
    const Parsed p = parseArguments({ "update", "--port=/dev/ttyACM3", "--to", "2.0", "--type", "Tessaline",
        "--dev", "--password-fd=5", "--all" });
    ASSERT_FALSE(p.ok()); // --all with --port
    const Parsed q = parseArguments({ "update", "--to", "2.0", "--type", "Tessaline", "--dev",
        "--password-fd=5", "--all", "--yes", "--json" });
    ASSERT_TRUE(q.ok()) << q.error.toStdString();
    EXPECT_EQ(q.options.command, Command::Update);
    EXPECT_EQ(q.options.to, "2.0");
    // The type was typed with a capital T here and in small letters in the publish test, so both
    // spellings must give the same enum value.
    EXPECT_EQ(q.options.bootloaderType, DeviceTypes::Tessaline);
    EXPECT_EQ(q.options.passwordFd, 5);
    EXPECT_TRUE(q.options.all && q.options.yes && q.options.json && q.options.dev);
    // An option that was not given leaves its optional empty rather than holding an empty string,
    // which keeps "not given" apart from a value.
    EXPECT_FALSE(q.options.port.has_value());
}

TEST(Cli, PublishOptionsCarryTheirValues)
{
    // The image name suggests corvellian and 1.8 while the options say tessaline and 1.8.2.
    // Parsing must keep what the options say and not replace it from the name. The image also
    // stands before the options here, whereas the table above puts it between them.
    const Parsed p = parseArguments({ "publish", "corvellian_v1.8.zip", "--type=tessaline", "--version",
        "1.8.2", "--release-type", "internal", "--signature", "sig.minisig", "--json" });
    ASSERT_TRUE(p.ok()) << p.error.toStdString();
    EXPECT_EQ(p.options.command, Command::Publish);
    EXPECT_EQ(p.options.file, QString("corvellian_v1.8.zip"));
    EXPECT_EQ(p.options.bootloaderType, DeviceTypes::Tessaline);
    EXPECT_EQ(p.options.version, QString("1.8.2"));
    EXPECT_EQ(p.options.releaseType, QString("internal"));
    EXPECT_EQ(p.options.signature, QString("sig.minisig"));
    // The line break, two spaces and trailing space tie the match to an entry of the status list,
    // so a digit elsewhere in the help, or the start of a longer number, does not count.
    for (int code : { 0, 2, 4, 8 })
        EXPECT_TRUE(helpText(Command::Publish).contains(QStringLiteral("\n  %1 ").arg(code))) << code;
}

TEST(Cli, HistoryOptionsCarryTheirValues)
{
    // One option uses the equals form and the other the separate word, so both ways of giving a
    // value are read in one call.
    const Parsed p = parseArguments({ "history", "--serial=00A1B2C3", "--limit", "7" });
    ASSERT_TRUE(p.ok()) << p.error.toStdString();
    EXPECT_EQ(p.options.command, Command::History);
    EXPECT_EQ(p.options.serial, "00A1B2C3");
    EXPECT_EQ(p.options.limit, 7);
    EXPECT_EQ(commandName(Command::History), "history");
    const QString help = helpText(Command::History);
    for (const char *part : { "--serial S", "--limit N", "--json", "newest first", "history.jsonl", "\n  0 ",
             "--store", "--since DAY", "reports/upload=true", "\n  4 " })
        EXPECT_TRUE(help.contains(QLatin1String(part))) << part;

    // The text 2026-01-31 must arrive as a real QDate, not as a string, so later code can compare
    // days without parsing again.
    const Parsed store = parseArguments({ "history", "--store", "--since=2026-01-31" });
    ASSERT_TRUE(store.ok()) << store.error.toStdString();
    EXPECT_TRUE(store.options.store);
    EXPECT_EQ(store.options.since, QDate(2026, 1, 31));
}

TEST(Cli, LongOrManyArgumentsAreRefused)
{
    // With the command itself the list holds kMaxArguments + 1 entries, one over the limit. The
    // port value in the last check is likewise one character over its own limit.
    QStringList many { "list" };
    for (int i = 0; i < kMaxArguments; ++i)
        many << "--json";
    EXPECT_FALSE(parseArguments(many).ok());
    EXPECT_FALSE(parseArguments({ "check", "--port", QString(kMaxArgumentChars + 1, 'x') }).ok());
}

TEST(Cli, HelpListsEveryExitStatus)
{
    // Only these three commands are held to the full list of statuses; history and publish are
    // checked for their shorter lists in their own tests above.
    for (Command c : { Command::List, Command::Check, Command::Update }) {
        const QString help = helpText(c);
        for (int code : { 0, 1, 2, 3, 4, 5, 6, 7, 8, 130 })
            EXPECT_TRUE(help.contains(QStringLiteral("\n  %1 ").arg(code))) << code;
    }
}

// ---- what is reported ----

struct EndRow {
    // The end alone does not settle the result, so each row gives the cause as well: InBootloader
    // is "stopped-in-update-mode" when the user stopped it, but "failed" when the tool failed.
    RunEnd end;
    RunCause cause;
    const char *result;
    int code;
    bool followUp; // the terminal says what to do next
};

class RunEnds : public ::testing::TestWithParam<EndRow> { };

// One table decides the result name, the exit status and the terminal's follow-up of each end.
TEST_P(RunEnds, MapToTheDocumentedResultAndStatus)
{
    const EndRow &row = GetParam();
    RunOutcome o;
    o.end = row.end;
    o.cause = row.cause;
    const RunResult r = resultOf(o);
    EXPECT_EQ(r.name, QString::fromLatin1(row.result));
    EXPECT_EQ(r.code, row.code);
    // The second argument is a label for people and the third is the port itself. The label "port
    // 1-3" has no dashes, so it cannot by itself satisfy the check below for an option that can be
    // typed.
    const QString next = followUp(o, QStringLiteral("port 1-3"), QStringLiteral("1-3"));
    EXPECT_EQ(!next.isEmpty(), row.followUp) << next.toStdString();
    if (row.followUp) {
        EXPECT_TRUE(next.contains(QStringLiteral("--port 1-3"))) << next.toStdString();
    }
}

// A new RunEnd or RunCause needs a row here to be covered. Some pairs look alike but differ:
// NotBack stays "not-verified" even when the cause is Stopped, while the end Stopped gives
// "stopped" and the Interrupted status. NoRelease and NotListed share one result. The single row
// with a follow-up is the device that the user left in update mode.
INSTANTIATE_TEST_SUITE_P(Cli, RunEnds,
    ::testing::Values(EndRow { RunEnd::Verified, RunCause::None, "verified", Ok, false },
        EndRow { RunEnd::OtherVersion, RunCause::None, "not-verified", UpdateFailed, false },
        EndRow { RunEnd::NotBack, RunCause::None, "not-verified", UpdateFailed, false },
        EndRow { RunEnd::NotBack, RunCause::Stopped, "not-verified", UpdateFailed, false },
        EndRow { RunEnd::Unverified, RunCause::None, "unverified", UpdateFailed, false },
        EndRow { RunEnd::Stopped, RunCause::Stopped, "stopped", Interrupted, false },
        EndRow {
            RunEnd::InBootloader, RunCause::Stopped, "stopped-in-update-mode", StoppedInUpdateMode, true },
        EndRow { RunEnd::InBootloader, RunCause::ToolFailed, "failed", UpdateFailed, false },
        EndRow { RunEnd::InBootloader, RunCause::NotConfirmed, "failed", UpdateFailed, false },
        EndRow { RunEnd::Failed, RunCause::ToolMissing, "tool-missing", ToolMissing, false },
        EndRow { RunEnd::Failed, RunCause::ImageRefused, "image-refused", UpdateFailed, false },
        EndRow { RunEnd::Failed, RunCause::Download, "store-problem", StoreProblem, false },
        EndRow { RunEnd::Failed, RunCause::NoDevice, "no-device", NoDevice, false },
        EndRow { RunEnd::Failed, RunCause::NotListed, "not-listed", NotListed, false },
        EndRow { RunEnd::Failed, RunCause::NoRelease, "not-listed", NotListed, false },
        EndRow { RunEnd::Failed, RunCause::Busy, "busy", UpdateFailed, false },
        EndRow { RunEnd::Failed, RunCause::BootloaderTimeout, "failed", UpdateFailed, false },
        EndRow { RunEnd::Failed, RunCause::TypeMismatch, "failed", UpdateFailed, false }),
    [](const auto &info) {
        // The row name joins end and cause, since neither is unique alone: Failed appears with
        // many causes and None with several ends.
        return rowName(
            QString::fromLatin1(toString(info.param.end)) + " " + toString(info.param.cause), info.index);
    });

struct CommandAtRow {
    const char *name;
    // The words after the program name. The expected index counts the program as 0, so for
    // -platform offscreen list --json the command is found at 3.
    std::vector<const char *> args;
    int index; // 0: the window
};

class CommandAt : public ::testing::TestWithParam<CommandAtRow> { };

// Qt's own options before a command never turn the command line into the window.
TEST_P(CommandAt, IsFoundAfterQtsOptions)
{
    // The casts give the char pointers that main() receives, but these still point at string
    // literals, so commandIndex must not write through them. The vector also lacks the closing
    // null pointer of a real argv, so the count has to bound the search.
    std::vector<char *> argv { const_cast<char *>("corvellian-updater") };
    for (const char *a : GetParam().args)
        argv.push_back(const_cast<char *>(a));
    EXPECT_EQ(commandIndex(int(argv.size()), argv.data()), GetParam().index);
}

// What matters is which Qt options take a value. After -title the word list is the title, so no
// command is found and the index is 0. -style=fusion carries its value in the same word, and
// -reverse takes none, so the word after each of them is the command. The match is on the whole
// word: "lists" is not "list".
INSTANTIATE_TEST_SUITE_P(Cli, CommandAt,
    ::testing::Values(CommandAtRow { "bare", { "list" }, 1 },
        CommandAtRow { "platform_first", { "-platform", "offscreen", "list", "--json" }, 3 },
        CommandAtRow { "style_with_equals", { "-style=fusion", "check" }, 2 },
        CommandAtRow { "two_qt_options", { "-platform", "xcb", "-reverse", "update" }, 4 },
        CommandAtRow { "value_looks_like_a_command", { "-title", "list" }, 0 },
        CommandAtRow { "no_command", { "-platform", "offscreen" }, 0 },
        CommandAtRow { "window_option", { "--help" }, 0 }, CommandAtRow { "stray_word", { "lists" }, 0 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Cli, AFailureDecidesTheStatusOfSeveralRuns)
{
    // The order of severity is its own ranking and does not depend on the order of the runs. These
    // cases put UpdateFailed above SignatureRefused, SignatureRefused above StoppedInUpdateMode
    // and StoreProblem, and StoreProblem above NoDevice.
    EXPECT_EQ(worstOf({ Ok, Ok }), Ok);
    EXPECT_EQ(worstOf({ Ok, StoreProblem, UpdateFailed }), UpdateFailed);
    EXPECT_EQ(worstOf({ NoDevice, StoreProblem }), StoreProblem);
    EXPECT_EQ(worstOf({ Ok, Interrupted, ToolMissing }), Interrupted);
    // A refused signature comes before a device left in update mode: the store may be tampered with.
    EXPECT_EQ(worstOf({ StoppedInUpdateMode, SignatureRefused, StoreProblem }), SignatureRefused);
    EXPECT_EQ(worstOf({ SignatureRefused, UpdateFailed }), UpdateFailed);
    // No runs at all counts as success, so a caller with an empty list needs no special case.
    EXPECT_EQ(worstOf({}), Ok);
}

// Builds a record whose time is n seconds after 05:06:07 UTC, so a larger n means a newer record.
// The fixed fields let two calls with the same arguments be compared as equal. An empty back means
// that no version was read after the update.
HistoryRecord historyRow(int n, const QString &outcome, const QString &cause, const QString &back)
{
    HistoryRecord r;
    r.time = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC).addSecs(n);
    r.appVersion = "1.4.0";
    r.station = "bench-1";
    r.type = "Corvellian";
    r.serial = "00A1B2C3";
    r.versionBefore = "1.7";
    r.target = "1.8";
    r.versionBack = back;
    r.imageKey = "corvellian_v1.8.zip";
    r.outcome = outcome;
    r.cause = cause;
    r.durationMs = 61500;
    return r;
}

TEST(Cli, HistoryPrintsOneRowPerRecordAndItsJsonFields)
{
    const QList<HistoryRecord> records { historyRow(2, "verified", "none", "1.8"),
        historyRow(1, "failed", "download", "") };
    const QStringList lines = historyTable(records);
    // One header line and two rows; the records are passed newest first, and the table must keep
    // that order.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith("TIME (UTC)"));
    EXPECT_TRUE(lines[1].startsWith("2026-03-04 05:06:09  bench-1"));
    for (const char *cell : { "00A1B2C3", "1.7", "1.8", "verified", "61.5", "corvellian_v1.8.zip" })
        EXPECT_TRUE(lines[1].contains(QLatin1String(cell))) << cell;
    // The two spaces after "failed" come from padding to the width of "verified" and from the gap
    // between columns.
    EXPECT_TRUE(lines[2].contains("failed  ") && lines[2].contains("download"));
    // Columns line up: every row's outcome starts where the header's does.
    const qsizetype column = lines[0].indexOf("OUTCOME");
    // indexOf finds the first match, so this works because no cell to the left of the outcome
    // contains these words.
    EXPECT_EQ(lines[1].indexOf("verified"), column);
    EXPECT_EQ(lines[2].indexOf("failed"), column);

    const QJsonObject json = historyJson(records[1]);
    // The record was built with n = 1, hence second 08. JSON times carry milliseconds and a Z for
    // UTC, unlike the table's form with a space.
    EXPECT_EQ(json["time"].toString(), "2026-03-04T05:06:08.000Z");
    EXPECT_EQ(json["serial"].toString(), "00A1B2C3");
    EXPECT_EQ(json["from"].toString(), "1.7");
    EXPECT_EQ(json["to"].toString(), "1.8");
    // A value that is not known becomes null, not an empty string, so a reader of the JSON can
    // tell the two apart.
    EXPECT_TRUE(json["readBack"].isNull());
    EXPECT_TRUE(json["etag"].isNull());
    // isBool() is needed because toBool() also gives false for a field that is absent.
    EXPECT_TRUE(json["local"].isBool() && !json["local"].toBool());
    EXPECT_EQ(json["outcome"].toString(), "failed");
    EXPECT_EQ(json["cause"].toString(), "download");
    // JSON keeps the whole milliseconds, while the table shows the same duration as 61.5 seconds.
    EXPECT_EQ(json["durationMs"].toInteger(), 61500);
}

// The command reads the state directory's history, newest first, filtered and limited.
TEST(Cli, HistoryCommandReadsTheStateDirectory)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // qgetenv gives a null array for a variable that is not set and an empty one for a variable
    // set to nothing. The end of the test uses this to choose between unsetting and restoring.
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", QFile::encodeName(tmp.path()));
    const UpdateHistory history;
    // Stops the test before it appends anything if the history did not follow the variable, so the
    // records cannot land in the user's own history.
    ASSERT_TRUE(history.filePath().startsWith(tmp.path()));
    // This is the newest record but belongs to another serial. If the limit of 1 were applied
    // before the serial filter, the command would return nothing, so the test also fixes the order
    // of the two steps.
    HistoryRecord other = historyRow(3, "stopped", "stopped", "");
    other.serial = "00FFEE01";
    for (const HistoryRecord &r :
        { historyRow(1, "failed", "download", ""), historyRow(2, "verified", "none", "1.8"), other })
        ASSERT_TRUE(history.append(r));

    // The serial is typed in small letters and stored in capitals, so the filter must ignore case.
    const Parsed p = parseArguments({ "history", "--serial", "00a1b2c3", "--limit", "1", "--json" });
    ASSERT_TRUE(p.ok());
    // Standard output into a file for the length of the command.
    const QString out = tmp.path() + "/out.json";
    const int fd = ::open(QFile::encodeName(out).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Text that is already in the stdio buffer has to leave before the descriptor is swapped, or
    // it would end up in the file ahead of the JSON.
    std::fflush(stdout);
    // The copy is the way back: dup2 closes the old standard output, and without a second
    // descriptor to it the rest of the test run could not print there.
    const int savedOut = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    int code = -1;
    {
        // The inner block ends the console and its context while standard output still points at
        // the file, so output written as they are destroyed is caught too.
        Console console(true, false);
        Interrupts interrupts;
        CommandContext context(p.options, console, interrupts);
        code = historyCommand(context);
    }
    // The second flush pushes the command's own buffered text into the file; after the swap back
    // it would go to the terminal and the file would be short.
    std::fflush(stdout);
    ::dup2(savedOut, STDOUT_FILENO);
    ::close(savedOut);
    ::close(fd);
    EXPECT_EQ(code, Ok);
    QFile written(out);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // The file must hold one JSON document and nothing else. A stray line of text makes fromJson
    // return a null document, and the checks below then fail.
    const QJsonObject doc = QJsonDocument::fromJson(written.readAll()).object();
    EXPECT_EQ(doc["command"].toString(), "history");
    EXPECT_EQ(doc["exitCode"].toInt(), 0);
    const QJsonArray got = doc["records"].toArray();
    ASSERT_EQ(got.size(), 1);
    // Of the two records with this serial, n = 2 is the newer. Comparing with historyJson shows
    // that the command prints records in the same form as that function.
    EXPECT_EQ(got[0].toObject(), historyJson(historyRow(2, "verified", "none", "1.8")));
    if (saved.isNull())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", saved);
}

TEST(Cli, TableColumnsLineUp)
{
    // A column is as wide as its widest cell, here 4 for "1-10", followed by two spaces, so "1-2"
    // is followed by three. The last column gets no padding, which keeps spaces off the line ends.
    EXPECT_EQ(table({ { "PORT", "TYPE" }, { "1-10", "Corvellian" }, { "1-2", "Tessaline" } }),
        QStringList({ "PORT  TYPE", "1-10  Corvellian", "1-2   Tessaline" }));
}

// ---- bounded line reads ----

struct Pipe {
    // The value -1 marks an end that is not open, either because pipe() failed or because it was
    // closed already.
    int r = -1, w = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe(fds) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe()
    {
        closeWrite();
        if (r >= 0)
            ::close(r);
    }
    // The write comes from the test's own thread before anyone reads, so inputs must stay small
    // enough for the pipe's buffer or the call would block. The helper returns void because
    // ASSERT_EQ needs that, and a failure leaves only this helper, not the test.
    void put(const QByteArray &b) { ASSERT_EQ(::write(w, b.constData(), size_t(b.size())), b.size()); }
    void closeWrite()
    {
        if (w >= 0)
            ::close(w);
        // Forgetting the number makes a second call harmless. Tests close the write end early and
        // the destructor closes it again; closing the same number twice could hit a descriptor
        // opened in between.
        w = -1;
    }
};

struct ReadRow {
    const char *name;
    QByteArray input;
    // True closes the write end after the input, so the reader meets the end of the data. False
    // keeps it open, so the reader can only go by a line break, the length limit or the timeout.
    bool closeAfter;
    LineEnd end;
    QByteArray line;
};

class LineReads : public ::testing::TestWithParam<ReadRow> { };

TEST_P(LineReads, EndAsExpected)
{
    const ReadRow &row = GetParam();
    // Nothing is written to stop, and its write end stays open through the read, so the stop
    // descriptor never becomes readable and cannot end the read.
    Pipe in, stop;
    in.put(row.input);
    if (row.closeAfter)
        in.closeWrite();
    // The limit of 8 characters and the wait of 300 ms are what the "too long" and "never ends"
    // rows run into.
    const LineRead r = readLine(in.r, stop.r, 300ms, 8);
    EXPECT_EQ(r.end, row.end) << row.name;
    EXPECT_EQ(r.line, row.line) << row.name;
    if (row.end == LineEnd::Line && !row.closeAfter) {
        // Nothing after the line was taken.
        in.closeWrite();
        // For "secret\nnext" the input has 11 bytes and the break is at 6, so 11 - 6 - 1 = 4 bytes
        // must be left. For "yes\r\n" the count is 0, and read() returns it at once only because
        // the write end was closed just before; otherwise it would wait.
        char rest[16];
        EXPECT_EQ(::read(in.r, rest, sizeof rest), row.input.size() - row.input.indexOf('\n') - 1)
            << row.name;
    }
}

// A line cut off by the end of the input still counts as a line, but no input at all is Closed.
// "123456789" has 9 characters against a limit of 8. In the too long and timed out rows the part
// already read must not be handed back, so the expected line is empty.
INSTANTIATE_TEST_SUITE_P(Cli, LineReads,
    ::testing::Values(ReadRow { "line", "secret\nnext", false, LineEnd::Line, "secret" },
        ReadRow { "crlf", "yes\r\n", false, LineEnd::Line, "yes" },
        ReadRow { "last line without end", "abc", true, LineEnd::Line, "abc" },
        ReadRow { "nothing", "", true, LineEnd::Closed, "" },
        ReadRow { "too long (wiped)", "123456789\n", false, LineEnd::TooLong, "" },
        ReadRow { "never ends (wiped)", "12", false, LineEnd::TimedOut, "" }),
    [](const auto &info) {
        // No index is added here, so the names must stay different after the replacement; "too
        // long (wiped)" becomes "too_long__wiped_".
        std::string n = info.param.name;
        for (char &c : n)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

TEST(Cli, ALineReadEndsWhenCtrlCIsPressed)
{
    Pipe in, stop;
    // The byte in the second pipe plays the part of the key press. The delay gives readLine time
    // to be waiting already, and the input pipe stays empty and open, so nothing else can end the
    // read early.
    std::thread presser([&] {
        std::this_thread::sleep_for(100ms);
        stop.put("x");
    });
    const auto t0 = std::chrono::steady_clock::now();
    const LineRead r = readLine(in.r, stop.r, 20s, 64);
    // The thread uses the stop pipe by reference and must be finished before the pipe goes away;
    // destroying a thread that was not joined would end the process.
    presser.join();
    EXPECT_EQ(r.end, LineEnd::Interrupted);
    // The bound lies below the 20 s timeout, so a read that merely ran out of time cannot pass,
    // yet it leaves plenty of room on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

TEST(Cli, AClosedDescriptorFailsTheRead)
{
    Pipe stop;
    // The test relies on descriptor 1000 not being open in its process. A bad descriptor must be
    // told apart from an input that has ended, which gives Closed.
    EXPECT_EQ(readLine(1000, stop.r, 200ms, 64).end, LineEnd::Failed);
}

// ---- devices on the fakes ----

using fake::infoPacket;

// The fixture keeps the two sides of a fake device together: the node that a notifier reports and
// the serial line that is opened under the same path. Each test gets fresh ones and an empty state
// directory.
class FakeBench : public ::testing::Test {
protected:
    // Plugs in a device and scripts its serial line. An answer of nullopt makes a silent device:
    // it takes the request and never replies. The bootloader gets a line as well, so a test can
    // prove that it was not opened.
    std::shared_ptr<fake::Node> device(
        const QString &node, DeviceTypes type, const QString &port, std::optional<QByteArray> answer)
    {
        auto n = tree.usbSerial(node, type, port);
        auto line = ports->add(node);
        // The answer is captured by value because the callback runs long after this function has
        // returned.
        line->onWrite = [answer](fake::SerialLine &l, const QByteArray &b) {
            // The reply is queued, so it arrives from the event loop after the write has returned,
            // as on a real port. The scan must therefore run an event loop to see it, and the line
            // must still exist at that moment.
            if (answer && b == QByteArray(1, '\x10'))
                QMetaObject::invokeMethod(
                    qApp, [&l, a = *answer] { l.reply(a); }, Qt::QueuedConnection);
        };
        // A notifier made from this script reports what is in this list, so a node that exists
        // only in the tree would not be found.
        script->present.push_back(n);
        return n;
    }

    fake::DeviceTree tree;
    // The script is shared between the test and its notifier, so a test can still add arrivals
    // once the notifier has been handed over.
    std::shared_ptr<fake::Notifier::Script> script = std::make_shared<fake::Notifier::Script>();
    std::shared_ptr<fake::SerialPortFactory> ports = std::make_shared<fake::SerialPortFactory>();
    QTemporaryDir state;
};

TEST_F(FakeBench, ScanListsOurDevicesWithTheirIdentityAndWhatIsRememberedOfABootloader)
{
    // The devices are added out of order on purpose: ttyACM1 comes first here but must be second
    // in the result. From infoPacket(1, 7, 0x12A) the scan makes firmware "1.7" and the serial
    // "12A", in hex without leading zeros.
    device("/dev/ttyACM1", DeviceTypes::Tessaline, "1-2", infoPacket(1, 2, 0x77));
    device("/dev/ttyACM0", DeviceTypes::Corvellian, "1-1", infoPacket(1, 7, 0x12A));
    device("/dev/ttyACM2", DeviceTypes::Corvellian, "1-3", std::nullopt); // silent
    device("/dev/ttyACM3", DeviceTypes::DFU, "1-4", std::nullopt);
    script->present.push_back(tree.usbSerial("/dev/ttyUSB0", 0x2341, 0x0043)); // another maker's
    RecoveryStore recovery(state.path());
    // The record shares just the port 1-4 with the bootloader node, so the port is what links
    // them; the bootloader itself reports no serial here.
    ASSERT_TRUE(recovery.remember({ DeviceTypes::Corvellian, "12B", "1-4", "1.8" }));

    fake::Notifier notifier(script);
    const auto t0 = std::chrono::steady_clock::now();
    const QList<FoundDevice> found = scanDevices(notifier, ports, recovery, 1500ms);
    // Five nodes are present and four are listed; the USB serial adapter with foreign ids is left
    // out without an error.
    ASSERT_EQ(found.size(), 4);
    EXPECT_EQ(found[0].node, "/dev/ttyACM0");
    EXPECT_EQ(found[0].type, DeviceTypes::Corvellian);
    EXPECT_EQ(found[0].serial, "12A");
    EXPECT_EQ(found[0].firmware, "1.7");
    EXPECT_EQ(found[0].port, "1-1");
    EXPECT_EQ(found[1].type, DeviceTypes::Tessaline);
    EXPECT_EQ(found[1].firmware, "1.2");
    EXPECT_EQ(found[2].type, DeviceTypes::Corvellian);
    EXPECT_TRUE(found[2].firmware.isEmpty()); // listed, without an identity
    EXPECT_EQ(found[3].type, DeviceTypes::DFU);
    ASSERT_TRUE(found[3].remembered.has_value());
    EXPECT_EQ(found[3].remembered->serial, "12B");
    EXPECT_EQ(found[3].remembered->version, "1.8");
    // Each normal-mode device was asked (an answer ending in zero bytes once more, to confirm it)
    // and its port closed again; the bootloader was left alone.
    const QByteArray ask(1, '\x10');
    for (const auto &[node, asked] : { std::pair { "/dev/ttyACM0", 2 }, std::pair { "/dev/ttyACM1", 2 },
             std::pair { "/dev/ttyACM2", 1 } }) {
        const auto line = ports->line(node);
        EXPECT_EQ(line->written, std::vector<QByteArray>(asked, ask)) << node;
        // Equal counts show that the port was closed as often as it was opened, without fixing how
        // many times that was.
        EXPECT_EQ(line->opens, line->closes) << node;
    }
    EXPECT_EQ(ports->line("/dev/ttyACM3")->opens, 0);
    // The silent one held the scan to its bound, no longer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    // The JSON keeps what was read now apart from what was stored earlier: the serial is null, and
    // the remembered type sits in an object of its own.
    QJsonObject boot = deviceJson(found[3]);
    EXPECT_EQ(boot["type"].toString(), "bootloader");
    EXPECT_TRUE(boot["serial"].isNull());
    EXPECT_EQ(boot["remembered"].toObject()["type"].toString(), "Corvellian");
    EXPECT_EQ(deviceJson(found[0])["port"].toString(), "1-1");
}

// check and update open the device in their own model right after: the scan must leave it unopened.
TEST_F(FakeBench, ScanWithoutIdentityOpensNothing)
{
    device("/dev/ttyACM0", DeviceTypes::Corvellian, "1-1", infoPacket(1, 7, 0x12A));
    device("/dev/ttyACM1", DeviceTypes::DFU, "1-2", std::nullopt);
    RecoveryStore recovery(state.path());
    fake::Notifier notifier(script);
    // The device would answer if asked, so an empty serial shows that the request was not made.
    // Type and port still come through because they are known from the device tree.
    const QList<FoundDevice> found = scanDevices(notifier, ports, recovery, 1500ms, AskIdentity::No);
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].type, DeviceTypes::Corvellian);
    EXPECT_EQ(found[0].port, "1-1");
    EXPECT_TRUE(found[0].serial.isEmpty());
    EXPECT_EQ(found[1].type, DeviceTypes::DFU);
    EXPECT_EQ(ports->line("/dev/ttyACM0")->opens, 0);
    EXPECT_TRUE(ports->line("/dev/ttyACM0")->written.empty());
}

TEST_F(FakeBench, FilterPassesOnlyTheChosenPortNowAndLater)
{
    const auto a = tree.usbSerial("/dev/ttyACM0", DeviceTypes::Corvellian, "1-1");
    const auto b = tree.usbSerial("/dev/ttyACM1", DeviceTypes::Corvellian, "1-2");
    script->present = { a, b };
    // The filter takes ownership of the wrapped notifier. It is given the port and the node, and
    // the later steps show that the port decides when there is one.
    PortFilterNotifier filter(
        std::make_unique<fake::Notifier>(script), PortFilterNotifier::at("1-2", "/dev/ttyACM1"));
    ASSERT_TRUE(filter.createPort());
    std::vector<QString> later;
    // Devices already present come back in the returned iterator, and those that arrive later go
    // to the callback. Both ways must be filtered, so both are collected.
    ServiceIterator present = filter.registerForArrivals([&](ServiceIterator &it) {
        while (auto s = it.next())
            later.push_back(*s->calloutDevice());
    });
    std::vector<QString> now;
    while (auto s = present.next())
        now.push_back(*s->calloutDevice());
    EXPECT_EQ(now, std::vector<QString>({ "/dev/ttyACM1" }));

    // The device's bootloader comes back on its port under another node; the other board's does not pass.
    const auto boot = tree.usbSerial("/dev/ttyACM2", DeviceTypes::DFU, "1-2");
    const auto other = tree.usbSerial("/dev/ttyACM3", DeviceTypes::DFU, "1-1");
    // The refused device comes first in the batch, so the filter has to step over it. If next()
    // gave up at the first refusal, the loop in the callback would end before it reached the
    // bootloader.
    fake::Notifier::arrive(*script, { other, boot });
    EXPECT_EQ(later, std::vector<QString>({ "/dev/ttyACM2" }));
}

TEST_F(FakeBench, WithoutAPortTheFilterGoesByNode)
{
    // This node has no parent and no USB port, so the node path is the one thing left to compare.
    auto n = fake::Node::make(nullptr);
    n->devnode = "/dev/ttyS4";
    const fake::Entry entry(n);
    EXPECT_TRUE(PortFilterNotifier::at(std::nullopt, "/dev/ttyS4")(entry));
    EXPECT_FALSE(PortFilterNotifier::at(std::nullopt, "/dev/ttyS5")(entry));
    FoundDevice d;
    d.node = "/dev/ttyACM0";
    d.port = "1-3";
    // A device can be named by its full path, by the path without /dev/ or by its port. The whole
    // text must match: "1-30" does not select port 1-3, and "ttyACM" does not select ttyACM0.
    EXPECT_TRUE(d.matches("/dev/ttyACM0"));
    EXPECT_TRUE(d.matches("ttyACM0"));
    EXPECT_TRUE(d.matches("1-3"));
    EXPECT_FALSE(d.matches("1-30"));
    EXPECT_FALSE(d.matches("ttyACM"));
}

} // namespace
