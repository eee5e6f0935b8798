// A flashing tool never outlives the app. The app runs as a child process on the benches (an
// emulated Corvellian, s3rver, the stand-in nrfutil) and is signalled while the stand-in hangs
// in its flash, holding the port together with a helper process of its own that ignores SIGTERM
// too. A session that ends (SIGTERM, SIGHUP) sees the window app end the tool and exit within
// 5 s; an app killed outright (SIGKILL), window or command line, leaves no tool process 5 s on.
//
// The window app is this binary again (--window-child): the real application object, whose
// Update button is pressed once it is offered, then the program's own loop and signal handling
// (windowapp::runUntilQuit).
#include "ButtonStyles.h"
#include "ContentView.h"
#include "Corvellian_UpdaterApp.h"
#include "UpdateRoadEnvironment.h"
#include "WindowApp.h"
#include "devicebench.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

namespace {

constexpr auto kWindowChild = "--window-child";

int windowChild(int argc, char **argv)
{
    QApplication qapp(argc, argv);
    auto *app = new Corvellian_UpdaterApp;
    app->show();
    // As a person would: Update, once the check has offered it.
    const auto offered = [app] {
        return app->session->messages.get().contains(QStringLiteral("\tUpdate available!"))
            && app->contentView()->updateButton()->isEnabled();
    };
    if (!QTest::qWaitFor(offered, 120000))
        return 3;
    QTest::mouseClick(app->contentView()->updateButton(), Qt::LeftButton);
    return windowapp::runUntilQuit(*app);
}

enum class Surface { Window, CommandLine };

struct SignalCase {
    const char *name;
    Surface surface;
    int signal;
    bool exits; // the app ends on its own within the bound
};

void PrintTo(const SignalCase &c, std::ostream *os)
{
    *os << c.name;
}

// Gone, or a zombie that holds nothing any more.
bool gone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype paren = text.lastIndexOf(')');
    return paren < 0 || text.mid(paren + 2, 1) == "Z";
}

class ToolLifetime : public ::testing::TestWithParam<SignalCase> {
protected:
    void SetUp() override
    {
        if (const QString why = road::Environment::unavailableReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(
            env.start({ road::image("corvellian_v1.8.zip", "Corvellian", "corvellian", "release", "1.8") }))
            << env.errorString().toStdString();
        // The stand-in hangs in its flash with a helper, both deaf to SIGTERM.
        for (const char *file : { "hang_helper", "ignore_sigterm" })
            ASSERT_TRUE(QFile(env.state.filePath(QLatin1String(file))).open(QIODevice::WriteOnly));
        QFile behaviour(env.state.filePath(QStringLiteral("behaviour")));
        ASSERT_TRUE(behaviour.open(QIODevice::WriteOnly));
        behaviour.write("hang");
    }

    void TearDown() override
    {
        for (const qint64 pid : toolPids) {
            if (!gone(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(10000);
        }
    }

    QProcessEnvironment childEnvironment() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("QT_QPA_PLATFORM", "offscreen");
        e.insert("CORVELLIAN_RESOURCES_DIR", NRFUTIL_STANDIN_DIR);
        e.insert("CORVELLIAN_CONFIG", home.filePath("corvellian-updater.conf"));
        e.insert("CORVELLIAN_S3_ENDPOINT", env.server->endpoint());
        e.insert("CORVELLIAN_BUCKET", env.server->bucket());
        e.insert("CORVELLIAN_REGION", env.server->region());
        e.insert("AWS_ACCESS_KEY_ID", env.server->accessKeyId());
        e.insert("AWS_SECRET_ACCESS_KEY", "toolLifetimeSecret");
        road::ownDirectories(e, home.path());
        return e;
    }

    // The stand-in's and its helper's pids, once it hangs in its flash.
    bool flashing()
    {
        const auto written = [this] { return QFile::exists(env.state.filePath("pids")) || !running(); };
        if (!QTest::qWaitFor(written, 180000) || !running())
            return false;
        QFile pids(env.state.filePath("pids"));
        if (!pids.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray &line : pids.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                toolPids.append(line.trimmed().toLongLong());
        }
        return toolPids.size() == 2;
    }

    bool running() const { return app.state() != QProcess::NotRunning; }

    devicebench::Bench bench { devicebench::BenchOptions { 200 } };
    road::Environment env;
    QTemporaryDir home;
    QProcess app;
    QList<qint64> toolPids;
};

TEST_P(ToolLifetime, NoToolProcessIsLeftAfterTheApp)
{
    const SignalCase &c = GetParam();
    devicebench::DeviceSpec device = devicebench::deviceOf(devicebench::Kind::Corvellian, { 1, 7, 0x12A });
    device.port = "1-1";
    bench.plug(device);
    app.setProcessEnvironment(childEnvironment());
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    if (c.surface == Surface::Window)
        app.start(QCoreApplication::applicationFilePath(), { QLatin1String(kWindowChild) });
    else
        app.start(QStringLiteral(CLI_PATH), { "update", "--yes" });
    ASSERT_TRUE(app.waitForStarted(10000));
    ASSERT_TRUE(flashing()) << "the stand-in never hung in its flash";

    QElapsedTimer sinceSignal;
    sinceSignal.start();
    ::kill(pid_t(app.processId()), c.signal);
    if (c.exits) {
        EXPECT_TRUE(app.waitForFinished(5000)) << "the app did not end within 5 s of the signal";
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    }
    const bool toolGone
        = QTest::qWaitFor([this] { return std::all_of(toolPids.cbegin(), toolPids.cend(), gone); },
            int(5000 - sinceSignal.elapsed()));
    EXPECT_TRUE(toolGone) << "tool processes still running " << sinceSignal.elapsed()
                          << " ms after the signal";
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolLifetime,
    ::testing::Values(SignalCase { "WindowTerminated", Surface::Window, SIGTERM, true },
        SignalCase { "WindowHungUp", Surface::Window, SIGHUP, true },
        SignalCase { "WindowKilled", Surface::Window, SIGKILL, false },
        SignalCase { "CommandLineKilled", Surface::CommandLine, SIGKILL, false }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], kWindowChild) == 0)
        return windowChild(argc, argv);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
