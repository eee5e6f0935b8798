#pragma once

// An engine and a device session on in-memory fakes: device tree and serial lines, object store,
// process runner. The fake Corvellian answers 0x10 with its identity and, on 0x08, comes back as
// the bootloader.

#include "AppState.h"
#include "DeviceSession.h"
#include "Diag.h"
#include "Engine.h"
#include "FakeDevices.h"
#include "FakeObjectStore.h"
#include "FakeProcessRunner.h"
#include "ModelText.h"
#include "USBDeviceViewModel.h"
#include "awsManager.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using fake::infoPacket;

class FixedResources final : public AppResources {
public:
    explicit FixedResources(QString nrfutil)
        : m_nrfutil(std::move(nrfutil))
    {
    }
    QString pathForResource(const QString &name) const override
    {
        return name == QLatin1String("nrfutil") ? m_nrfutil : QString();
    }

private:
    QString m_nrfutil;
};

inline ObjectMetadata meta(const QString &device, const QString &release, const QString &version)
{
    return { { "corvellian_device", device }, { "release_type", release }, { "version", version } };
}

class ViewModelHarness : public ::testing::Test {
protected:
    static inline const QString kTool = QStringLiteral("/res/nrfutil");
    static inline const QByteArray kHelp = "This set of commands supports Device Firmware Upgrade";

    void SetUp() override
    {
        ASSERT_TRUE(downloads.isValid());
        AppState::shared().setDevModeEnabled(false);
        store->add("corvellian_v1.8.zip", meta("corvellian", "release", "1.8"), "image-1.8");
        store->add("corvellian_v2.0.zip", meta("corvellian", "beta", "2.0"), "image-2.0");
        store->add("corvellian_v1.9.zip", meta("corvellian", "internal", "1.9"), "image-1.9");
        store->add("tessaline_update_V1.2.zip", meta("tessaline", "release", "1.2"), "t-1.2");
    }

    void TearDown() override
    {
        window.reset();
        model.reset();
        engine.reset();
        AppState::shared().setDevModeEnabled(false);
    }

    // A Corvellian at `node` that reports fw major.minor; on 0x08 it leaves and the bootloader
    // arrives at `bootNode` (unless `bootloaderComes` is false).
    // at USB port `port`; its bootloader comes back on the same port.
    std::shared_ptr<fake::Node> corvellian(const QString &node = "/dev/ttyACM0", quint16 major = 1,
        quint16 minor = 7, const QString &port = QStringLiteral("1-1"))
    {
        auto n = tree.usbSerial(node, DeviceTypes::Corvellian, port);
        auto line = ports->add(node);
        const QByteArray packet = infoPacket(major, minor, 0x12A);
        line->onWrite = [this, packet, port](fake::SerialLine &l, const QByteArray &b) {
            if (b == QByteArray(1, '\x10')) {
                QMetaObject::invokeMethod(
                    qApp, [&l, packet] { l.reply(packet); }, Qt::QueuedConnection);
            } else if (b == QByteArray(1, '\x08') && bootloaderComes) {
                QMetaObject::invokeMethod(
                    qApp,
                    [this, port] {
                        auto boot = tree.usbSerial(bootNode, DeviceTypes::DFU, port);
                        ports->add(bootNode);
                        fake::Notifier::arrive(*script, { boot });
                    },
                    Qt::QueuedConnection);
            }
        };
        return n;
    }

    // The end of a flash: the bootloader at `bootNode` leaves and the Corvellian comes back on
    // firmware 1.`minor` at ACM0, port 1-1. `beforeArrival` may set up its port first.
    void deviceComesBack(quint16 minor, const std::function<void()> &beforeArrival = {})
    {
        if (auto boot = ports->line(bootNode))
            boot->unplug();
        auto back = corvellian("/dev/ttyACM0", 1, minor, "1-1");
        if (beforeArrival)
            beforeArrival();
        fake::Notifier::arrive(*script, { back });
    }

    // The flashing tool's run succeeds with the device back on 1.`minor`; the tool ends only once
    // the main thread has seen it arrive. `during` runs while the tool "runs".
    void toolFlashesAndDeviceComesBack(quint16 minor, std::function<void()> during = {})
    {
        runner->queueUntilDone(
            kTool, FakeProcessRunner::output({}, 0), [this, minor] { deviceComesBack(minor); },
            std::move(during));
    }

    void start(bool toolPresent = true) { startWith(environment(toolPresent), fakeMonitor()); }

    void startWith(Engine::Environment env, std::unique_ptr<USBManager> usb)
    {
        engine = std::make_unique<Engine>(std::move(env));
        model = std::make_unique<DeviceSession>(*engine, std::move(usb));
        window = std::make_unique<USBDeviceViewModel>(*model);
    }

    // The monitor over the fake device tree and serial lines.
    std::unique_ptr<USBManager> fakeMonitor()
    {
        auto usb = std::make_unique<USBManager>(
            USBManager::Backends { std::make_unique<fake::Notifier>(script), ports });
        usb->setBootloaderBound(std::chrono::milliseconds(200));
        return usb;
    }

    // The fakes for everything but the device monitor.
    Engine::Environment environment(bool toolPresent = true)
    {
        Engine::Environment env;
        Settings settings;
        settings.trustedKeys = trustedKeys;
        auto client = std::make_shared<awsManager>(settings, store);
        client->setDownloadDirectory(downloads.path());
        env.aws = std::move(client);
        env.resources = std::make_shared<FixedResources>(toolPresent ? kTool : QString());
        env.runner = runner;
        env.tools.machineName = [] { return QStringLiteral("x86_64"); };
        env.flashBound = flashBound;
        env.verifyBound = verifyBound;
        env.identityBound = identityBound;
        env.stateDir = state.path();
        env.station = QStringLiteral("bench-1");
        env.lockDir = state.path() + QStringLiteral("/locks");
        env.reportUpload = reportUpload; // never the user's settings file
        return env;
    }

    // Lets posted work and tasks run until the model is quiet.
    void settle()
    {
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(QTest::qWaitFor(
                [this] {
                    return model->idle() && !model->usb().spm->settling()
                        && engine->waitForRecords(std::chrono::milliseconds(0));
                },
                30000));
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
    }

    QStringList log() const { return logLines(*model); }

    QStringList versions() const { return listedVersions(*model); }

    // Everything under the download directory, run directories included.
    QStringList downloadedFiles() const
    {
        QStringList all;
        QDirIterator it(downloads.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            all.append(it.next());
        return all;
    }

    fake::DeviceTree tree;
    std::shared_ptr<fake::Notifier::Script> script = std::make_shared<fake::Notifier::Script>();
    std::shared_ptr<fake::SerialPortFactory> ports = std::make_shared<fake::SerialPortFactory>();
    std::shared_ptr<FakeObjectStore> store = std::make_shared<FakeObjectStore>();
    // nullopt: as the app decides, from the settings file ($CORVELLIAN_CONFIG).
    std::optional<bool> reportUpload = false;
    QStringList trustedKeys; // minisign public keys (base64) the store client trusts
    std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
    QTemporaryDir downloads;
    QTemporaryDir state;
    QString bootNode = QStringLiteral("/dev/ttyACM1");
    bool bootloaderComes = true;
    std::chrono::milliseconds flashBound = std::chrono::minutes(10);
    // Generous: a test waits for the device's answer or return, which comes long before these
    // on any machine. A test whose device never answers or never comes back sets them to zero:
    // then they have passed by the time anything is looked at, however fast or slow the machine.
    std::chrono::milliseconds verifyBound = std::chrono::seconds(60);
    std::chrono::milliseconds identityBound = std::chrono::seconds(30);
    diag::Capture diagnostics;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<DeviceSession> model;
    // The window's view of the session: the picker's selection and the progress bar.
    std::unique_ptr<USBDeviceViewModel> window;
};
