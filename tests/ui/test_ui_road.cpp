// The demo's road through the real windows on the benches: an emulated Corvellian on 1.7,
// s3rver with a small catalog, the flashing-tool stand-in as the resources' nrfutil.
#include "AppState.h"
#include "ContentView.h"
#include "Diag.h"
#include "SupportLog.h"
#include "UiRoad.h"
#include "UpdateRoadEnvironment.h"
#include "devicebench.h"

#include <QApplication>
#include <QComboBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Drives the real app through one update that finishes and one that is cut short by quitting. Both
// tests plug a device into the bench, build the engine, a session on it and the app on both, then
// show the window and let the check offer the update. The outcome is read back from several sides:
// the window's labels and picker, the tool's recorded calls, the support log and the history on
// disk.
class UiRoad : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can count
    // on a started store.
    void SetUp() override
    {
        if (const QString why = road::Environment::unavailableReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(env.start({
            road::image("corvellian_v1.7.zip", "Corvellian", "corvellian", "release", "1.7"),
            road::image("corvellian_v1.8.zip", "Corvellian", "corvellian", "release", "1.8"),
            road::image("corvellian_v1.9.zip", "Corvellian", "corvellian", "beta", "1.9"),
            road::image("corvellian_v2.0.zip", "Corvellian", "corvellian", "internal", "2.0"),
            road::image("tessaline_update_V1.2.zip", "Tessaline", "tessaline", "release", "1.2"),
        })) << env.errorString().toStdString();
        // AppState is shared by the tests of this process, so each starts with developer mode off.
        AppState::shared().setDevModeEnabled(false);
    }

    void TearDown() override
    {
        // Developer panels are top-level windows of their own and are deleted one by one, ahead of
        // the app.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<DevModeView *>(w))
                delete w;
        app.reset();
    }

    // Members are destroyed in reverse order, so the app goes first, while the environment and the
    // bench it works with still exist.
    devicebench::Bench bench { devicebench::BenchOptions { 90 } };
    road::Environment env;
    std::unique_ptr<Corvellian_UpdaterApp> app;
};

TEST_F(UiRoad, CheckPressUpdateAndSeeTheNewVersion)
{
    // A device on firmware 1.7 whose serial 0x12A the window shows in hex, as "12A".
    bench.plug(devicebench::deviceOf(devicebench::Kind::Corvellian, { 1, 7, 0x12A }));

    auto engine = std::make_unique<Engine>(env.engineEnvironment());
    // The session takes the engine by reference before its pointer moves into the app. The engine
    // itself stays at its address, so the reference holds.
    auto session = std::make_unique<DeviceSession>(*engine, road::Environment::deviceMonitor());
    app = std::make_unique<Corvellian_UpdaterApp>(
        std::move(engine), std::move(session), QStringLiteral(NRFUTIL_STANDIN_DIR));
    app->show();

    const uiroad::Result result = uiroad::run(*app, qEnvironmentVariable("CORVELLIAN_UI_SHOTS"));
    ASSERT_TRUE(result.ok) << result.failure.toStdString() << "\nlog:\n"
                           << uiroad::englishLog(*app->viewModel).toStdString();
    // 1.9 is newer but a beta, so the recommended update is the release 1.8.
    EXPECT_EQ(result.updatedTo, "1.8");

    ContentView *view = app->contentView();
    EXPECT_EQ(view->connectionBadge()->text(), "Connected");
    EXPECT_EQ(view->deviceLabel()->text(), "Corvellian");
    EXPECT_EQ(view->serialLabel()->text(), "12A");
    EXPECT_EQ(view->firmwareLabel()->text(), "1.8");
    QStringList items;
    for (int i = 0; i < view->versionPicker()->count(); ++i)
        items << view->versionPicker()->itemText(i);
    // Newest first. The internal 2.0 and the Tessaline's 1.2 are in the store but must not be
    // listed.
    EXPECT_EQ(items, QStringList({ "1.9 (beta)", "1.8 (current, recommended)", "1.7" }));

    // The stand-in flashed the release through the bootloader's port.
    const auto runs = env.toolRuns();
    // Both assertions guard the accesses below: back() needs a run, and the entries 0 and 3 need a
    // call of full length.
    ASSERT_FALSE(runs.empty());
    ASSERT_EQ(runs.back().size(), 8u);
    EXPECT_EQ(runs.back()[0], "dfu");
    // What "Save Log…" would write holds this run, and no credential of the store.
    const QString saved = composeSupportLog(view->supportLogInputs());
    EXPECT_TRUE(saved.contains("Verified: the Corvellian now runs firmware 1.8.")) << saved.toStdString();
    EXPECT_TRUE(saved.contains("IS UPDATING")) << "the run's diagnostic lines";
    EXPECT_TRUE(saved.contains("12A"));
    const Settings store = env.storeSettings();
    EXPECT_FALSE(saved.contains(store.accessKeyId));
    EXPECT_FALSE(saved.contains(store.secretAccessKey));
    // The recent diagnostic lines are searched directly too, not just as far as the saved log
    // holds them.
    for (const QString &line : diag::recentLines())
        EXPECT_FALSE(line.contains(store.secretAccessKey) || line.contains(store.accessKeyId));

    // The tool must have been given the downloaded copy, in a "run-" directory under the test's
    // own downloads.
    const QString image = QString::fromStdString(runs.back()[3]);
    EXPECT_TRUE(image.startsWith(env.downloads.path() + "/run-")) << runs.back()[3];
    EXPECT_TRUE(image.endsWith("/corvellian_v1.8.zip")) << runs.back()[3];
}

// Quitting while the tool flashes: the run is cancelled (its tool ended), and its end is in the
// history by the time the app has shut down, although the main loop no longer runs.
TEST_F(UiRoad, QuittingDuringAFlashKeepsTheRunsRecord)
{
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    bench.plug(devicebench::deviceOf(devicebench::Kind::Corvellian, { 1, 7, 0x12A }));
    QFile behaviour(env.state.filePath("behaviour"));
    ASSERT_TRUE(behaviour.open(QIODevice::WriteOnly));
    behaviour.write("hang");
    behaviour.close();

    Engine::Environment e = env.engineEnvironment();
    // Set before the engine is built, so the history lands in the directory read at the end.
    e.stateDir = state.path();
    auto engine = std::make_unique<Engine>(std::move(e));
    auto session = std::make_unique<DeviceSession>(*engine, road::Environment::deviceMonitor());
    app = std::make_unique<Corvellian_UpdaterApp>(
        std::move(engine), std::move(session), QStringLiteral(NRFUTIL_STANDIN_DIR));
    app->show();
    ContentView *view = app->contentView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->updateButton()->isEnabled(); }, 120000))
        << uiroad::englishLog(*app->viewModel).toStdString();
    QTest::mouseClick(view->updateButton(), Qt::LeftButton);
    // Quitting before this step would not test a cut-off flash; the assertion below confirms that
    // the device is at risk by now.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return app->viewModel->progress().step == QLatin1String("Flashing"); }, 120000))
        << uiroad::englishLog(*app->viewModel).toStdString();
    ASSERT_TRUE(app->viewModel->deviceAtRisk());

    // What main does once the event loop has returned.
    app->shutDown();
    // A new UpdateHistory on the same directory reads the record independently of the app's own
    // objects.
    const QList<HistoryRecord> records = UpdateHistory(state.path()).records();
    ASSERT_EQ(records.size(), 1);
    // The run was stopped in mid-flash, so the device is recorded as left in its bootloader, with
    // "stopped" as the cause.
    EXPECT_EQ(records[0].outcome, "in-bootloader");
    EXPECT_EQ(records[0].cause, "stopped");
    EXPECT_EQ(records[0].serial, "12A");
    EXPECT_EQ(records[0].target, "1.8");
}

} // namespace

int main(int argc, char **argv)
{
    // A platform already chosen in the environment is kept, so the windows can also be run on a
    // real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationVersion("0.1.0-test");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
