// The pre-checks running the flashing-tool stand-in as a real child process.
#include "Diag.h"
#include "QProcessRunner.h"
#include "ToolChecks.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct StandinRow {
    const char *name;
    bool installed;
    QByteArray installOutput; // empty: the stand-in's default progress line
    bool installFails;
    bool expected;
    QStringList log;
};

class StandinChecks : public ::testing::TestWithParam<StandinRow> {
protected:
    void write(const QString &file, const QByteArray &content)
    {
        QFile f(state.filePath(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QTemporaryDir state;
};

TEST_P(StandinChecks, ProbeInstallAndRecheck)
{
    const auto &row = GetParam();
    ASSERT_TRUE(state.isValid());
    if (row.installed)
        write("installed", "");
    if (!row.installOutput.isEmpty())
        write("install_output", row.installOutput);
    if (row.installFails) {
        write("install_behaviour", "fail");
        write("exit_code", "3");
    }
    qputenv("NRFUTIL_STANDIN_STATE", state.path().toLocal8Bit());

    QProcessRunner runner;
    QStringList log;
    diag::Capture quiet;
    ToolChecks checks(
        runner, [&](const LogLine &l) { log << l.english(); },
        SystemTools { [] { return QStringLiteral("x86_64"); } });
    checks.setNrfutilPath(QStringLiteral(NRFUTIL_STANDIN_PATH));
    EXPECT_EQ(checks.checkNrfutil(), row.expected);
    EXPECT_EQ(log, row.log);
    // The file is there afterwards exactly when the check passed: either the row planted it or a
    // successful install made it. In InstallFails neither happens.
    EXPECT_EQ(QFile::exists(state.filePath("installed")), row.expected);
    qunsetenv("NRFUTIL_STANDIN_STATE");
}

INSTANTIATE_TEST_SUITE_P(Tool, StandinChecks,
    ::testing::Values(StandinRow { "Installed", true, {}, false, true, {} },
        // The installer prints progress and succeeds: judged by its exit status.
        StandinRow { "InstalledWithProgress", false, "Downloading nrf5sdk-tools 100%", false, true,
            { "Installing nrf5sdk-tools.", "Checking installation." } },
        StandinRow { "InstallFails", false, "Error: no network", true, false,
            { "Installing nrf5sdk-tools.", "Error: Installation failed.",
                "If this problem persists please contact Corvellian.",
                "Output log:", "Error: no network" } }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
