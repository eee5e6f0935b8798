// The command line: --help and --version answer without a window, a bad option is refused with
// the usage on standard error and status 2, a bare start (and Qt's own options) opens the window.
#include "CommandLine.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using Action = commandline::Parsed::Action;

struct ParseCase {
    const char *name;
    QStringList args; // after the program's path
    Action action;
    int status;
    QString outStart; // what standard output starts with; empty: nothing
    QString errStart;
};

void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

class Parse : public ::testing::TestWithParam<ParseCase> { };

TEST_P(Parse, AnswersOrOpensTheWindow)
{
    const ParseCase &c = GetParam();
    const auto parsed = commandline::parse(QStringList { "/usr/bin/corvellian-updater" } + c.args, "1.2.3");
    EXPECT_EQ(parsed.action, c.action);
    EXPECT_EQ(parsed.exitStatus, c.status);
    // Empty: nothing may be printed at all.
    EXPECT_TRUE(c.outStart.isEmpty() ? parsed.out.isEmpty() : parsed.out.startsWith(c.outStart))
        << parsed.out.toStdString();
    EXPECT_TRUE(c.errStart.isEmpty() ? parsed.err.isEmpty() : parsed.err.startsWith(c.errStart))
        << parsed.err.toStdString();
    // A refusal always shows how to call the program.
    EXPECT_EQ(c.status == 2, parsed.err.contains("Usage: corvellian-updater [options]"))
        << parsed.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Arguments, Parse,
    ::testing::Values(ParseCase { "none", {}, Action::OpenWindow, 0, "", "" },
        ParseCase { "help", { "--help" }, Action::Exit, 0, "Usage: corvellian-updater [options]", "" },
        ParseCase { "help_short", { "-h" }, Action::Exit, 0, "Usage: corvellian-updater [options]", "" },
        ParseCase { "version", { "--version" }, Action::Exit, 0, "Corvellian Updater 1.2.3\n", "" },
        ParseCase { "version_short", { "-v" }, Action::Exit, 0, "Corvellian Updater 1.2.3\n", "" },
        ParseCase { "unknown_long", { "--frobnicate" }, Action::Exit, 2, "",
            "corvellian-updater: Unknown option 'frobnicate'." },
        ParseCase {
            "unknown_short", { "-x" }, Action::Exit, 2, "", "corvellian-updater: Unknown option 'x'." },
        ParseCase {
            "positional", { "flash" }, Action::Exit, 2, "", "corvellian-updater: Unknown command 'flash'." },
        ParseCase { "qt_platform", { "-platform", "offscreen" }, Action::OpenWindow, 0, "", "" },
        ParseCase { "qt_style", { "-style=Fusion", "-reverse" }, Action::OpenWindow, 0, "", "" },
        ParseCase { "qt_option_value_missing", { "-platform" }, Action::Exit, 2, "",
            "corvellian-updater: Missing value after '-platform'." }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Parse, HelpListsOnlyOurOptions)
{
    const auto parsed = commandline::parse({ "corvellian-updater", "--help" }, "1.2.3");
    EXPECT_TRUE(parsed.out.contains("--help"));
    EXPECT_TRUE(parsed.out.contains("--version"));
    EXPECT_FALSE(parsed.out.contains("platform")) << parsed.out.toStdString();
}

TEST(Parse, SubcommandsKeepTheirOwnOptions)
{
    const auto parsed = commandline::parse(
        { "corvellian-updater", "update", "--version", "1.8" }, "1.2.3", { "list", "check", "update" });
    EXPECT_EQ(parsed.action, Action::Command);
    EXPECT_EQ(parsed.command, QStringList({ "update", "--version", "1.8" }));
}

TEST(Parse, BoundedInput)
{
    QStringList many { "corvellian-updater" };
    for (int i = 0; i < 1000; ++i)
        many << "-reverse";
    EXPECT_EQ(commandline::parse(many, "1").exitStatus, 2);
    EXPECT_EQ(commandline::parse({ "corvellian-updater", "--" + QString(100000, 'a') }, "1").exitStatus, 2);
}

// The real program: no display, no device access, no state written.
struct RunCase {
    const char *name;
    QStringList args;
    int status;
    QString out;
    QString errStart;
};

void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.name;
}

class Program : public ::testing::TestWithParam<RunCase> { };

TEST_P(Program, AnswersWithoutADisplay)
{
    const RunCase &c = GetParam();
    QTemporaryDir state;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A window would need these: with xcb and no display Qt aborts.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_STATE_HOME", state.path());
    env.insert("CORVELLIAN_CONFIG", "/nonexistent/corvellian-updater.conf");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(CORVELLIAN_APP, c.args);
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), c.status);
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    // A whole line is exactly the answer: not one diagnostic line besides it.
    if (c.out.isEmpty() || c.out.endsWith('\n'))
        EXPECT_EQ(out, c.out);
    else
        EXPECT_TRUE(out.startsWith(c.out)) << out.toStdString();
    if (c.errStart.isEmpty())
        EXPECT_EQ(err, QString());
    else
        EXPECT_TRUE(err.startsWith(c.errStart)) << err.toStdString();
    // No diagnostics file: nothing of the program's start-up ran.
    EXPECT_TRUE(QDir(state.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

INSTANTIATE_TEST_SUITE_P(Runs, Program,
    ::testing::Values(
        RunCase { "version", { "--version" }, 0, "Corvellian Updater " CORVELLIAN_VERSION "\n", "" },
        RunCase { "help", { "--help" }, 0, "Usage: corvellian-updater [options]", "" },
        RunCase { "unknown", { "--bogus" }, 2, "", "corvellian-updater: Unknown option 'bogus'.\nUsage:" }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
