// Updates that go wrong, on the benches: an emulated device and bootloader (umockdev), s3rver and
// the flashing-tool stand-in. The app must say what the device really runs afterwards, find a
// device left in its bootloader again (also after a restart), and flash only the board it sent there.
#include "AppState.h"
#include "ModelText.h"
#include "UpdateRoadEnvironment.h"
#include "devicebench.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using devicebench::Kind;

// Each build of this test (one per device backend) gets its own tty names.
#ifndef TEST_TTY_BASE
#define TEST_TTY_BASE 120
#endif

namespace {

class TrustedRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here keeps the test body from running, but TearDown still runs. The three
        // pointers are then null, and resetting an empty unique_ptr does nothing.
        if (const QString why = road::Environment::unavailableReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // Two Corvellian releases let a test go up, go down or retry an older target. The single
        // Tessaline release shows whether a type choice filters the list.
        ASSERT_TRUE(env.start({
            road::image("corvellian_v1.8.zip", "Corvellian", "corvellian", "release", "1.8"),
            road::image("corvellian_v1.7.zip", "Corvellian", "corvellian", "release", "1.7"),
            road::image("tessaline_update_V1.2.zip", "Tessaline", "tessaline", "release", "1.2"),
        })) << env.errorString().toStdString();
        AppState::shared().setDevModeEnabled(false);
    }

    void TearDown() override { stopModel(); }

    void startModel()
    {
        auto e = env.engineEnvironment();
        // The same directory is used on every start within one test, so recovery records and
        // history written before stopModel are there for the next startModel.
        e.stateDir = state.path();
        // The bound is read only here. A test that wants another one must set verifyBound before
        // the model starts.
        e.verifyBound = verifyBound;
        engine = std::make_unique<Engine>(std::move(e));
        model = std::make_unique<DeviceSession>(*engine, road::Environment::deviceMonitor());
        window = std::make_unique<USBDeviceViewModel>(*model);
        progressSeen.clear();
        // The sink reads progress through the view model, so the window has to exist before it is
        // connected. Each change of the run state adds one sample, which lets a test look for
        // steps that are long over by the time it checks.
        progressWatch
            = model->runState.sink([this](const RunState &) { progressSeen.push_back(window->progress()); });
    }

    void stopModel()
    {
        // The subscription goes first because its callback uses the window. The rest follows in
        // reverse order of construction, since the window refers to the model and the model to the
        // engine.
        progressWatch = {};
        window.reset();
        model.reset();
        engine.reset();
    }

    void toolBehaves(const QByteArray &behaviour) { toolFile("behaviour", behaviour); }
    void toolFile(const QString &name, const QByteArray &content = {})
    {
        QFile f(env.state.filePath(name));
        // An ASSERT in a helper leaves only the helper, so the calling test goes on after the
        // recorded failure. With no content the file is created empty, which is enough for "hold"
        // and "release", where its presence is the signal.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    // The stand-in stays after a good flash until released; `onBack` runs once the app has seen
    // the device come back (a Corvellian arriving while the update runs), then releases it.
    observable::Subscription holdToolUntilBack(std::function<void(const DeviceArrival &)> onBack = {})
    {
        // The hold is in place before the caller starts the update, so the tool cannot finish
        // before the app has seen the device return.
        toolFile("hold");
        // The caller has to keep the returned subscription for as long as the update runs. If it
        // were dropped, nothing would write the release file.
        return model->usb().arrivals.connect([this, onBack](const DeviceArrival &a) {
            // Arrivals of a bootloader, arrivals outside a run and repeats after the release are
            // ignored. That is why backWhileToolRan can be expected to be exactly 1.
            if (a.type != DeviceTypes::Corvellian || !model->updateRunning()
                || QFile::exists(env.state.filePath("release")))
                return;
            ++backWhileToolRan;
            if (onBack)
                onBack(a);
            // The release comes after onBack, so whatever the callback changes on the board is in
            // effect before the tool may end and verification go on.
            toolFile("release");
        });
    }

    QStringList log() const { return logLines(*model); }
    bool logHas(const QString &line) const { return log().contains(line); }
    bool waitForLine(const QString &line, int ms = 90000)
    {
        // qWaitFor keeps processing events while it polls, so the model's queued work can go on
        // and add the line.
        return QTest::qWaitFor([&] { return logHas(line); }, ms);
    }
    void quiet()
    {
        // Both conditions are needed for a settled app: no update may be running and the session
        // must have no other work.
        ASSERT_TRUE(road::settled([this] { return model->idle() && !model->updateRunning(); }, 120000));
        // A run's record is written on the engine's records worker after the run has ended.
        ASSERT_TRUE(engine->waitForRecords(std::chrono::seconds(60)));
    }
    QString shownVersion() const { return model->usb().spm->device_info.get()->strFw_ver.get(); }
    int flashRuns() const
    {
        int n = 0;
        // The size is tested first, so run[1] is only read when it exists. The result is a bool
        // that adds 0 or 1: two runs with "usb-serial" among other calls give 2.
        for (const auto &run : env.toolRuns())
            n += run.size() > 1 && run[1] == "usb-serial";
        return n;
    }

    // A Corvellian on `firmware`, checked: the log then ends with the verdict.
    void checkedCorvellian(devicebench::DeviceSpec spec)
    {
        // The board is plugged before the app starts, so it is found as a device already present.
        bench.plug(spec);
        startModel();
        // Idle alone could be true before the check has begun. Asking for three log lines as well
        // makes sure the check has got under way.
        ASSERT_TRUE(QTest::qWaitFor([this] { return log().size() >= 3 && model->idle(); }, 60000))
            << log().join('|').toStdString();
        quiet();
    }

    devicebench::Bench bench { devicebench::BenchOptions { TEST_TTY_BASE } };
    road::Environment env;
    QTemporaryDir state;
    // This is how long a run waits for the board to come back after flashing. startModel hands it
    // to the engine.
    std::chrono::milliseconds verifyBound = 30s;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<DeviceSession> model;
    std::unique_ptr<USBDeviceViewModel> window;
    std::vector<UpdateProgress> progressSeen;
    observable::Subscription progressWatch;
    int backWhileToolRan = 0;
};

const QString kStillInBootloader = "The device is still in update mode. Press Update to try again.";

TEST_F(TrustedRoad, AVerifiedUpdateShowsProgressToTheEnd)
{
    toolBehaves("progress");
    checkedCorvellian(devicebench::deviceOf(Kind::Corvellian, { 1, 7, 0x12A }));
    // This confirms the starting point: with 1.7 on the board and 1.8 in the store, the check has
    // to end in an offer.
    ASSERT_EQ(log().last(), "\tUpdate available!");

    model->startUpdate("1.8");
    ASSERT_TRUE(waitForLine("Verified: the Corvellian now runs firmware 1.8."))
        << log().join('|').toStdString();
    quiet();
    // The list is cut from the success line to the end, so the exact comparison also shows that
    // nothing was logged after the verdict.
    const QStringList tail = log().mid(log().indexOf("Update successfully complete!"));
    EXPECT_EQ(tail,
        QStringList(
            { "Update successfully complete!", "Device will automatically reconnect in a few seconds.",
                "Verified: the Corvellian now runs firmware 1.8." }));
    EXPECT_EQ(shownVersion(), "1.8");
    EXPECT_EQ(log().count("Fetching files."), 1) << "no new check starts on its own";

    // Every step was shown, flashing reached 100 %, and the bar is hidden at the end.
    auto saw = [this](const QString &step, int percent) {
        return std::any_of(progressSeen.begin(), progressSeen.end(),
            [&](const UpdateProgress &p) { return p.active && p.step == step && p.percent == percent; });
    };
    // Steps without a measurable share carry -1 instead of a percentage, as waiting and verifying
    // do here. Flashing carries real values.
    EXPECT_TRUE(saw("Waiting for the bootloader", -1));
    EXPECT_TRUE(saw("Flashing", 50));
    EXPECT_TRUE(saw("Flashing", 100));
    EXPECT_TRUE(saw("Verifying", -1));
    EXPECT_TRUE(std::any_of(progressSeen.begin(), progressSeen.end(),
        [](const UpdateProgress &p) { return p.active && p.step == "Downloading"; }));
    EXPECT_FALSE(window->progress().active);
    // The downloaded image must be gone once the run is over, with no file or directory left
    // behind.
    EXPECT_TRUE(QDir(env.downloads.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_TRUE(RecoveryStore(state.path()).records().isEmpty()) << "back in normal mode: nothing to recover";
}

TEST_F(TrustedRoad, ADeviceBackWhileTheToolStillRunsIsConnectedAndVerified)
{
    checkedCorvellian(devicebench::deviceOf(Kind::Corvellian, { 1, 7, 0x12A }));
    // The name keeps the subscription alive until the end of the test. A discarded return value
    // would be destroyed at once.
    const auto held = holdToolUntilBack();
    model->startUpdate("1.8");
    ASSERT_TRUE(waitForLine("Verified: the Corvellian now runs firmware 1.8."))
        << log().join('|').toStdString();
    quiet();
    EXPECT_EQ(backWhileToolRan, 1);
    EXPECT_EQ(model->lastUpdate.get().outcome.end, RunEnd::Verified);
    EXPECT_EQ(shownVersion(), "1.8");
    EXPECT_TRUE(model->usb().spm->isOpen.get());
    EXPECT_EQ(log().count("Fetching files."), 1) << "the device back is the run's: no check of its own";
}

TEST_F(TrustedRoad, AFlashThatDidNotTakeIsReported)
{
    auto spec = devicebench::deviceOf(Kind::Corvellian, { 1, 7, 0x12A });
    // The tool reports success here, yet the board boots its old firmware. Only reading the
    // version back can tell that the update did not take.
    spec.afterFlash = devicebench::AfterFlash::BootOld;
    checkedCorvellian(spec);
    model->startUpdate("1.8");
    const QString warning
        = "Warning: the device came back with firmware 1.7, not 1.8. Press Update to try again; if "
          "it persists, save the log and send it to support.";
    ASSERT_TRUE(waitForLine(warning)) << log().join('|').toStdString();
    quiet();
    EXPECT_EQ(log().last(), warning);
    EXPECT_EQ(shownVersion(), "1.7");
}

TEST_F(TrustedRoad, ADeviceThatNeverComesBackIsReported)
{
    // Set before checkedCorvellian, because that starts the model. The warning expected below
    // names the same 4 seconds.
    verifyBound = 4s;
    checkedCorvellian(devicebench::deviceOf(Kind::Corvellian, { 1, 7, 0x12A }));
    // The board restarts but never answers on its port again.
    // Silenced while the tool still runs, before anyone can ask it anything.
    const auto held = holdToolUntilBack([this](const DeviceArrival &) {
        if (const auto back = bench.plugged(Kind::Corvellian))
            bench.setAnswer(back->id, devicebench::Answer::Silent);
    });
    model->startUpdate("1.8");
    // The tool still ends well, so the success line comes first and the warning follows when the
    // bound runs out.
    ASSERT_TRUE(QTest::qWaitFor([this] { return logHas("Update successfully complete!"); }, 90000));
    EXPECT_EQ(backWhileToolRan, 1);
    const QString warning
        = "Warning: the device did not come back within 4 seconds. Unplug it, plug it in again and "
          "check its firmware version.";
    ASSERT_TRUE(waitForLine(warning)) << log().join('|').toStdString();
    quiet();
    EXPECT_EQ(log().last(), warning);
}

// Two updates in a row while the history file is not ours, a link and then a FIFO: each is moved
// aside when the run is recorded, and neither run misses its device coming back.
TEST_F(TrustedRoad, TwoUpdatesInARowWithTheHistoryFileInTheWay)
{
    checkedCorvellian(devicebench::deviceOf(Kind::Corvellian, { 1, 7, 0x12A }));
    const QString history = state.filePath("history.jsonl");
    QTemporaryDir outside;
    // The link points to a file that does not exist. Writing through it would create "victim",
    // which the last check of this test rules out.
    ASSERT_EQ(::symlink(QFile::encodeName(outside.filePath("victim")).constData(),
                  QFile::encodeName(history).constData()),
        0);
    model->startUpdate("1.8");
    ASSERT_TRUE(waitForLine("Verified: the Corvellian now runs firmware 1.8.", 60000))
        << log().join('|').toStdString();
    // The history file is only touched when the run is recorded, so the moved link is looked for
    // after quiet.
    quiet();
    // The link went aside as it was (pointing nowhere), and a file of ours took its place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(history + ".refused").isSymLink(); }, 10000));

    ASSERT_TRUE(QFile::remove(history));
    // A plain open of a FIFO for reading blocks until something opens it for writing, so a history
    // that just opened it could hang the records worker.
    ASSERT_EQ(::mkfifo(QFile::encodeName(history).constData(), 0600), 0);
    model->startUpdate("1.7");
    ASSERT_TRUE(waitForLine("Verified: the Corvellian now runs firmware 1.7.", 60000))
        << log().join('|').toStdString();
    quiet();
    const auto records = engine->history().newestFirst();
    ASSERT_EQ(records.size(), 1) << "the file with the first run's record was replaced by the FIFO";
    EXPECT_EQ(records.first().outcome, "verified");
    EXPECT_FALSE(QFile::exists(outside.filePath("victim")));
}

TEST_F(TrustedRoad, AFailedFlashLeavesTheBootloaderAndUpdateRecoversIt)
{
    // Set before the board is even plugged, so the first flash of this test already exits with a
    // failure.
    toolBehaves("fail");
    checkedCorvellian(devicebench::deviceOf(Kind::Corvellian, { 1, 7, 0x12A }));
    model->startUpdate("1.8");
    const QString failed = "Update failed: nrfutil exited with status 1. " + kStillInBootloader;
    ASSERT_TRUE(waitForLine(failed)) << log().join('|').toStdString();
    quiet();
    ASSERT_EQ(model->usb().device_type.load(), DeviceTypes::DFU);
    EXPECT_EQ(model->bootloader.get().type, DeviceTypes::Corvellian);
    // The run itself sent the board to its bootloader, so the type is known and the user need not
    // be asked.
    EXPECT_FALSE(model->bootloader.get().typeNeeded);
    // The recovery record is looked up by the port the bootloader sits on.
    EXPECT_TRUE(
        RecoveryStore(state.path()).find(QString::fromStdString(bench.plugged(Kind::Bootloader)->port)));

    toolBehaves("ok");
    model->startUpdate("1.8");
    ASSERT_TRUE(waitForLine("Verified: the Corvellian now runs firmware 1.8."))
        << log().join('|').toStdString();
    quiet();
    // One flash failed and one worked. The count shows that the retry really ran the tool again.
    EXPECT_EQ(flashRuns(), 2);
    EXPECT_EQ(shownVersion(), "1.8");
    EXPECT_TRUE(RecoveryStore(state.path()).records().isEmpty());
}

TEST_F(TrustedRoad, ARestartedAppFinishesTheInterruptedUpdate)
{
    toolBehaves("fail");
    checkedCorvellian(devicebench::deviceOf(Kind::Corvellian, { 1, 7, 0x12A }));
    model->startUpdate("1.7"); // the older release, so the preselection is not just the newest
    ASSERT_TRUE(waitForLine("Update failed: nrfutil exited with status 1. " + kStillInBootloader));
    quiet();
    // The app goes away, but the bench keeps the board in its bootloader and the state directory
    // keeps the record.
    stopModel();

    toolBehaves("ok");
    startModel();
    const QString found
        = "Found the Corvellian 12A in update mode: its update to firmware 1.7 did not finish. Press "
          "Update to finish it.";
    ASSERT_TRUE(waitForLine(found, 30000)) << log().join('|').toStdString();
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return listedVersions(*model).size() == 2 && model->idle(); }, 60000));
    quiet();
    EXPECT_EQ(listedVersions(*model), QStringList({ "1.8", "1.7" }));
    // In the list 1.8, 1.7 the index 1 is the interrupted target, not the newest release at index
    // 0.
    EXPECT_EQ(window->selectedVersionIndex.get(), 1);
    EXPECT_TRUE(window->selectionMade.get());
    EXPECT_EQ(model->bootloader.get().type, DeviceTypes::Corvellian);

    model->startUpdate("1.7");
    ASSERT_TRUE(waitForLine("Verified: the Corvellian now runs firmware 1.7."))
        << log().join('|').toStdString();
    quiet();
    EXPECT_EQ(shownVersion(), "1.7");
}

TEST_F(TrustedRoad, ABootloaderOnAnUnknownPortIsAskedForItsType)
{
    // No run of this test sent this board to its bootloader, so there is no recovery record from
    // which its type could be known.
    bench.plug(devicebench::bootloaderOn("1-6"));
    startModel();
    ASSERT_TRUE(QTest::qWaitFor([this] { return model->bootloader.get().typeNeeded; }, 30000));
    EXPECT_TRUE(waitForLine(
        "Found a device in update mode. Choose which device it is (Corvellian or Tessaline), then "
        "press Update.",
        5000));
    quiet();
    // Without a type there is no telling which images fit, so nothing is offered until the choice
    // is made.
    EXPECT_TRUE(listedVersions(*model).isEmpty());

    model->chooseBootloaderType(DeviceTypes::Tessaline);
    ASSERT_TRUE(QTest::qWaitFor([this] { return listedVersions(*model) == QStringList({ "1.2" }); }, 60000));
    quiet();
    EXPECT_FALSE(model->bootloader.get().typeNeeded);
    model->startUpdate("1.2");
    ASSERT_TRUE(waitForLine("Verified: the Tessaline now runs firmware 1.2."))
        << log().join('|').toStdString();
    quiet();
    EXPECT_EQ(model->usb().device.get(), "Tessaline");
}

TEST_F(TrustedRoad, OnlyTheBootloaderOnTheDevicesOwnPortIsFlashed)
{
    auto spec = devicebench::deviceOf(Kind::Corvellian, { 1, 7, 0x12A });
    spec.port = "1-2";
    // The delay leaves a gap in which neither the Corvellian nor its bootloader is present, and
    // the other board's bootloader turns up in that gap.
    spec.bootloaderDelay = 2500ms;
    checkedCorvellian(spec);
    model->startUpdate("1.8");
    // While our board restarts, another board's bootloader turns up on another port.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !bench.plugged(Kind::Corvellian); }, 60000));
    const int other = bench.plug(devicebench::bootloaderOn("1-5"));
    ASSERT_TRUE(waitForLine("Verified: the Corvellian now runs firmware 1.8."))
        << log().join('|').toStdString();
    quiet();
    EXPECT_EQ(bench.device(other)->flashRequests, 0);
    // back() on an empty list is undefined, so this has to stop the test first.
    ASSERT_FALSE(env.toolRuns().empty());
    // The argument at index 5 is compared with the other board's device node: the last tool call
    // must not have named it.
    EXPECT_NE(env.toolRuns().back().at(5), bench.device(other)->devNode);
}

} // namespace
