// The whole road of one update on the benches: an emulated Corvellian, s3rver with a catalog, the
// flashing-tool stand-in as the resources' nrfutil, and the real adapters (libudev, QSerialPort,
// the CRT store client, QProcess).
#include "AppState.h"
#include "ModelText.h"
#include "UpdateRoadEnvironment.h"
#include "devicebench.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

// Each build of this test (one per device backend) gets its own tty names.
#ifndef TEST_TTY_BASE
#define TEST_TTY_BASE 80
#endif

namespace {

class UpdateRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const QString why = road::Environment::unavailableReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(env.start({
            road::image("corvellian_v1.8.zip", "Corvellian", "corvellian", "release", "1.8"),
            road::image("corvellian_v2.0.zip", "Corvellian", "corvellian", "beta", "2.0"),
            road::image("corvellian_v1.9.zip", "Corvellian", "corvellian", "internal", "1.9"),
            road::image("tessaline_update_V1.2.zip", "Tessaline", "tessaline", "release", "1.2"),
            road::image("tessaline_update_V1.3.zip", "Tessaline", "tessaline", "beta", "1.3"),
            road::image("dfu_bootloader_1.0.zip", "Corvellian", "dfu", "release", "1.0"),
        })) << env.errorString().toStdString();
        AppState::shared().setDevModeEnabled(false);
    }

    void TearDown() override
    {
        window.reset();
        model.reset();
        engine.reset();
        AppState::shared().setDevModeEnabled(false);
    }

    void startModel(const QString &resourcesDir = QStringLiteral(NRFUTIL_STANDIN_DIR))
    {
        engine = std::make_unique<Engine>(env.engineEnvironment(resourcesDir));
        model = std::make_unique<DeviceSession>(*engine, road::Environment::deviceMonitor());
        window = std::make_unique<USBDeviceViewModel>(*model);
    }

    QStringList log() const { return logLines(*model); }
    QStringList versions() const { return listedVersions(*model); }
    bool logEndsWith(const QString &line) const { return !log().isEmpty() && log().last() == line; }
    void quiet()
    {
        ASSERT_TRUE(road::settled([this] { return model->idle(); }, 60000));
    }

    devicebench::Bench bench { devicebench::BenchOptions { TEST_TTY_BASE } };
    road::Environment env;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<DeviceSession> model;
    std::unique_ptr<USBDeviceViewModel> window;
};

TEST_F(UpdateRoad, CheckUpdateAndComeBackOnTheNewVersion)
{
    bench.plug(devicebench::deviceOf(devicebench::Kind::Corvellian, { 1, 7, 0x12A }));
    startModel();

    // First connection: the check runs on its own.
    ASSERT_TRUE(QTest::qWaitFor([this] { return logEndsWith("\tUpdate available!"); }, 60000))
        << log().join('|').toStdString();
    quiet();
    EXPECT_EQ(
        log(), QStringList({ "Fetching files.", "Latest release version = 1.8", "\tUpdate available!" }));
    EXPECT_EQ(versions(), QStringList({ "2.0", "1.8" }));
    EXPECT_EQ(window->selectedVersionIndex.get(), 1);
    EXPECT_EQ(model->usb().spm->device_info.get()->strFw_ver.get(), "1.7");
    ASSERT_TRUE(model->offerUpdate.get() && model->usb().spm->isOpen.get());

    // Update to the release.
    const qsizetype before = log().size();
    model->startUpdate("1.8");
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return logEndsWith("Verified: the Corvellian now runs firmware 1.8."); }, 90000))
        << log().join('|').toStdString();
    quiet();
    EXPECT_EQ(log().mid(before),
        QStringList({ "-------------------------", "Starting pre-checks. Please wait.",
            "Pre-checks passed! Continuing...", "Connection established. Device will show as DFU",
            "-------------------------", "Updating.", "This may take a minute.",
            "Please wait and do not unplug your device!", "-------------------------",
            "Update successfully complete!", "Device will automatically reconnect in a few seconds.",
            "Verified: the Corvellian now runs firmware 1.8." }));

    const auto runs = env.toolRuns();
    ASSERT_FALSE(runs.empty());
    const auto &flash = runs.back();
    ASSERT_EQ(flash.size(), 8u);
    EXPECT_EQ(flash[0], "dfu");
    EXPECT_EQ(flash[1], "usb-serial");
    EXPECT_EQ(flash[2], "-pkg");
    // A directory of its own per run, so two instances never share the image.
    const QString image = QString::fromStdString(flash[3]);
    EXPECT_TRUE(image.startsWith(env.downloads.path() + "/run-")) << flash[3];
    EXPECT_TRUE(image.endsWith("/corvellian_v1.8.zip")) << flash[3];
    EXPECT_EQ(flash[4], "-p");
    EXPECT_EQ(flash[5].rfind("/dev/ttyACM", 0), 0u);
    EXPECT_EQ(flash[6], "-b");
    EXPECT_EQ(flash[7], "115200");
    EXPECT_TRUE(QDir(env.downloads.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_FALSE(model->usb().isUpdating.load());
    EXPECT_FALSE(model->usb().waitForDFU.load());

    // The device restarts on the new firmware and is identified again, with no new check.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return model->usb().spm->device_info.get()->strFw_ver.get() == "1.8"; }, 30000));
    EXPECT_EQ(model->usb().device.get(), "Corvellian");
    EXPECT_TRUE(model->offerUpdate.get());

    // Developer mode: the internal build joins the list; the selection returns to the release.
    const qsizetype beforeDev = log().size();
    AppState::shared().setDevModeEnabled(true);
    model->recheck();
    ASSERT_TRUE(QTest::qWaitFor([this, beforeDev] { return log().size() >= beforeDev + 4; }, 60000));
    quiet();
    EXPECT_EQ(log().mid(beforeDev),
        QStringList({ "Fetching files.", "Dev mode ON.", "Latest release version = 1.8",
            "\tDevice already up to date!" }));
    EXPECT_EQ(versions(), QStringList({ "2.0", "1.9", "1.8" }));
    EXPECT_EQ(window->selectedVersionIndex.get(), 2);

    // A Tessaline replaces the Corvellian: its own first-connection check lists its images.
    bench.unplug(bench.plugged(devicebench::Kind::Corvellian)->id);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model->usb().spm->isOpen.get(); }, 10000));
    bench.plug(devicebench::deviceOf(devicebench::Kind::Tessaline, { 1, 1, 0x77 }));
    ASSERT_TRUE(QTest::qWaitFor([this] { return versions().contains("1.2"); }, 60000));
    quiet();
    EXPECT_EQ(versions(), QStringList({ "1.3", "1.2" }));
    EXPECT_EQ(model->check.get().newestRelease->version, "1.2");
    EXPECT_EQ(window->selectedVersionIndex.get(), 1);
    EXPECT_EQ(log().last(), "\tUpdate available!");
}

TEST_F(UpdateRoad, WithoutTheToolNoCheckRunsAndUpdateFailsInThePrechecks)
{
    bench.plug(devicebench::deviceOf(devicebench::Kind::Corvellian, { 1, 7, 0x12A }));
    QTemporaryDir emptyResources;
    startModel(emptyResources.path());

    ASSERT_TRUE(QTest::qWaitFor([this] { return model->usb().spm->device_info.get()->got_info; }, 30000));
    quiet();
    // Not the monitor's delegate: no first-connection check, before or after this later request.
    model->startUpdate("1.8");
    quiet();
    EXPECT_EQ(log(), QStringList({ "Error finding selected version" }));
}

} // namespace
