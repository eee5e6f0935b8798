// The device link with its real adapters (libudev's monitor or the QSerialPortInfo poller, and
// QSerialPort) against emulated devices in a umockdev testbed. Built once per device backend;
// TEST_DEVICE_BACKEND_QT marks the poller's build. Needs libumockdev-preload: ctest runs it under
// umockdev-wrapper.
#include "DeviceTestSupport.h"
#include "USBManager.h"
#include "devicebench.h"
#ifdef TEST_DEVICE_BACKEND_QT
#include "QtPortPoller.h"
#else
#include "linux/UdevNotifier.h"

#include <libudev.h>
#endif

#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <future>
#include <gtest/gtest.h>

using namespace devicebench;
using namespace std::chrono_literals;

namespace {

// Lock files of QSerialPort are real files: keep our tty names apart from other test binaries.
#ifndef TEST_TTY_BASE
#define TEST_TTY_BASE 10
#endif
constexpr int kTtyBase = TEST_TTY_BASE;

#ifdef TEST_DEVICE_BACKEND_QT
// The poller's USB device is the tty's only ancestor.
const QStringList kWalkBelowTheDevice;
#else
// libudev's walk meets the USB interface first, which carries no ids.
const QStringList kWalkBelowTheDevice { QStringLiteral("Successfully created CFProperties"),
    QStringLiteral("Failed to get vendorID and productID from properties") };
#endif

struct Recorder : USBManagerDelegate {
    std::vector<DeviceTypes> reported;
    std::vector<std::optional<QString>> bootloaders;
    void handleListingVersions(DeviceTypes t) override { reported.push_back(t); }
    void handleBootloaderConnected(std::optional<QString> port) override { bootloaders.push_back(port); }
};

class OnBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = Bench::unavailableReason(); !why.empty())
            GTEST_SKIP() << why;
        bench = std::make_unique<Bench>(BenchOptions { kTtyBase, 5s });
    }

    void TearDown() override
    {
        // The device link's own account of what happened, for a failed case.
        if (HasFailure() || qEnvironmentVariableIsSet("DEVICE_TEST_DUMP")) {
            for (const auto &l : log.lines())
                std::printf("  | %s\n", qPrintable(l));
        }
        usb.reset();
        bench.reset();
    }

    void start()
    {
        usb = std::make_unique<USBManager>();
        usb->setDelegate(&delegate);
    }

    // Every wait is for something that happens: the bound only ends a test that is already failing,
    // and must not end one that a loaded machine slows down.
    bool waitFor(const std::function<bool()> &pred, int ms = 30000) { return QTest::qWaitFor(pred, ms); }

    bool identityIs(const QString &fw)
    {
        return waitFor([&] { return usb->spm->device_info.get()->strFw_ver.get() == fw; });
    }

    static QString node(int index) { return QStringLiteral("/dev/ttyACM%1").arg(kTtyBase + index); }

    // Unplugs and waits until the connection has gone through its removal sequence.
    void unplugAndWaitClosed(int id)
    {
        bench->unplug(id);
        ASSERT_TRUE(waitFor([&] { return !usb->spm->isOpen.get() && !usb->spm->serialPort; }));
    }

    std::unique_ptr<Bench> bench;
    diag::Capture log;
    Recorder delegate;
    std::unique_ptr<USBManager> usb;
};

} // namespace

TEST_F(OnBench, DevicePluggedBeforeStartIsConnectedAndReported)
{
    const int id = bench->plug(deviceOf(Kind::Corvellian, { 1, 7, 298 }));
    start();
    ASSERT_TRUE(identityIs(QStringLiteral("1.7")));
    EXPECT_EQ(usb->spm->device_info.get()->strSerial.get(), QStringLiteral("12A"));
    ASSERT_TRUE(waitFor([&] { return !delegate.reported.empty(); }));
    EXPECT_EQ(delegate.reported, std::vector { DeviceTypes::Corvellian });
    EXPECT_EQ(usb->status.get(), QStringLiteral("Connected"));
    EXPECT_EQ(usb->device.get(), QStringLiteral("Corvellian"));
    EXPECT_EQ(usb->device_path, node(0));

    const auto state = bench->device(id);
    // Serial 298 ends the packet in 00 00: a second answer confirms it.
    EXPECT_EQ(state->received, (std::vector<std::uint8_t> { 0x10, 0x10 }));
    const auto lines = bench->modemLines(state->devNode);
    EXPECT_TRUE(lines.dtr);
    EXPECT_FALSE(lines.rts);

    const QStringList l = log.lines();
    const int at = l.indexOf(QStringLiteral("Device path: ") + node(0));
    ASSERT_GT(at, 0);
    EXPECT_TRUE(l[at - 1].startsWith(QStringLiteral("Notified service: ")));
    const QStringList expected = kWalkBelowTheDevice
        + QStringList { QStringLiteral("Successfully created CFProperties"),
              QStringLiteral("Found vendorID: 6421, productID: 6520"),
              QStringLiteral("Checking parent device: vendorID = 6421, productID = 6520"),
              QStringLiteral("Device matched our criteria with device type: Corvellian"),
              QStringLiteral("Found VID and PID in parents."), QStringLiteral("Device type: Corvellian"),
              QStringLiteral("Serial port opened, port = ") + node(0) };
    EXPECT_EQ(l.mid(at + 1, expected.size()), expected);
    EXPECT_TRUE(l.contains(QStringLiteral("Serial number = 298")));
}

TEST_F(OnBench, TwoDevicesAtStartOnlyTheFirstIsConnected)
{
    const int first = bench->plug(deviceOf(Kind::Corvellian, { 1, 7, 298 }));
    const int second = bench->plug(deviceOf(Kind::Tessaline, { 2, 0, 1 }));
    start();
    ASSERT_TRUE(identityIs(QStringLiteral("1.7")));
    drain();
    EXPECT_EQ(bench->device(first)->received, (std::vector<std::uint8_t> { 0x10, 0x10 }));
    EXPECT_TRUE(bench->device(second)->received.empty());
    EXPECT_EQ(delegate.reported, std::vector { DeviceTypes::Corvellian });
    EXPECT_EQ(log.lines().filter(QStringLiteral("Notified service")).size(), 1);
}

TEST_F(OnBench, ArrivalWhileConnectedWritesNoLine)
{
    bench->plug(deviceOf(Kind::Corvellian, { 1, 7, 298 }));
    start();
    ASSERT_TRUE(identityIs(QStringLiteral("1.7")));
    drain();
    log.take();
    // The monitor tells every arrival of ours once it has decided what to do with it.
    std::vector<DeviceArrival> arrived;
    const auto told = usb->arrivals.connect([&](const DeviceArrival &a) { arrived.push_back(a); });
    const int other = bench->plug(deviceOf(Kind::Tessaline));
    ASSERT_TRUE(waitFor([&] { return !arrived.empty(); }));
    drain();
    EXPECT_EQ(arrived.front().path, node(1));
    EXPECT_EQ(arrived.front().type, DeviceTypes::Tessaline);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(bench->device(other)->received.empty());
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::Corvellian);
}

TEST_F(OnBench, HotplugReportsEachTypeOnceAndReplugIsNotReported)
{
    start();
    struct Step {
        Kind kind;
        Firmware fw;
    };
    for (const Step &s : { Step { Kind::Corvellian, { 1, 7, 298 } },
             Step { Kind::Tessaline, { 2, 3, 0xABCD } }, Step { Kind::Tessaline, { 2, 4, 0xABCD } } }) {
        const int id = bench->plug(deviceOf(s.kind, s.fw));
        ASSERT_TRUE(identityIs(QStringLiteral("%1.%2").arg(s.fw.major).arg(s.fw.minor)));
        drain();
        unplugAndWaitClosed(id);
    }
    drain();
    EXPECT_EQ(delegate.reported, (std::vector { DeviceTypes::Corvellian, DeviceTypes::Tessaline }));
    EXPECT_EQ(log.lines().count(QStringLiteral("Calling delegate to handle first-time connection")), 2);
    // Two requests each: every serial number here ends the packet in 00 00.
    EXPECT_EQ(log.lines().count(QStringLiteral("Send 16")), 6);
}

TEST_F(OnBench, BootloaderInNormalModeIsConnectedButNotReported)
{
    const int id = bench->plug(bootloaderOn("1-4"));
    start();
    ASSERT_TRUE(
        waitFor([&] { return usb->spm->isOpen.get() && usb->device.get() == QStringLiteral("DFU"); }));
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::DFU);
    EXPECT_EQ(usb->status.get(), QStringLiteral("Connected"));
    EXPECT_TRUE(waitFor([&] { return bench->device(id)->received == std::vector<std::uint8_t> { 0x10 }; }));
    drain();
    EXPECT_TRUE(delegate.reported.empty());
    EXPECT_EQ(usb->previousDeviceType, DeviceTypes::None);
    EXPECT_EQ(usb->device_port, QStringLiteral("1-4"));
    EXPECT_EQ(delegate.bootloaders, std::vector<std::optional<QString>> { QStringLiteral("1-4") })
        << "a device left in its bootloader is reported for recovery";
}

// The port location the registry gives: the nearest USB device above the tty.
struct PortCase {
    const char *name;
    Kind kind;
    std::string port; // asked of the bench, "" for its default
    bool hasPort;
};

class PortOnBench : public OnBench, public ::testing::WithParamInterface<PortCase> { };

TEST_P(PortOnBench, PortLocationOfTheSerialDevice)
{
    DeviceSpec spec = deviceOf(GetParam().kind);
    spec.port = GetParam().port;
    const auto st = bench->device(bench->plug(spec));
    ASSERT_TRUE(st);
#ifdef TEST_DEVICE_BACKEND_QT
    std::optional<PortSighting> sighting;
    for (const auto &s : QtPortPoller::systemPorts())
        if (s.systemLocation == QString::fromStdString(st->devNode))
            sighting = s;
    ASSERT_TRUE(sighting) << "QSerialPortInfo does not list " << st->devNode;
    const QtPortEntry entry(*sighting, 0);
#else
    udev *u = udev_new();
    ASSERT_TRUE(u);
    udev_device *tty = udev_device_new_from_syspath(u, st->sysPath.c_str());
    ASSERT_TRUE(tty);
    const UdevEntry entry(tty, 0); // takes the reference
#endif
    const auto port = entry.portLocation();
    EXPECT_EQ(port.has_value(), GetParam().hasPort);
    if (GetParam().hasPort) {
        EXPECT_EQ(port, QString::fromStdString(st->port));
        if (!GetParam().port.empty()) {
            EXPECT_EQ(port, QString::fromStdString(GetParam().port));
        }
        // libudev: the interface in between carries the port path too, with ":1.0"; it is not the
        // answer. The poller: the parent is the USB device itself.
        const auto parent = entry.parent();
        ASSERT_TRUE(parent);
        EXPECT_EQ(parent->portLocation(), port) << "the parent's nearest USB device is the same";
    }
#ifndef TEST_DEVICE_BACKEND_QT
    udev_unref(u);
#endif
}

INSTANTIATE_TEST_SUITE_P(Ports, PortOnBench,
    ::testing::Values(PortCase { "defaultPort", Kind::Corvellian, "", true },
        PortCase { "behindAHub", Kind::Tessaline, "1-2.3", true },
        PortCase { "twoHubsDeep", Kind::Bootloader, "1-1.4.2", true },
        PortCase { "usbDeviceWithoutIds", Kind::MissingIds, "1-6", true },
        PortCase { "noUsbParent", Kind::NoUsbParent, "", false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OnBench, RecognisedDeviceRecordsItsPort)
{
    DeviceSpec spec = deviceOf(Kind::Corvellian, { 1, 7, 298 });
    spec.port = "1-2.3";
    bench->plug(spec);
    start();
    ASSERT_TRUE(identityIs(QStringLiteral("1.7")));
    EXPECT_EQ(usb->device_port, QStringLiteral("1-2.3"));
    EXPECT_EQ(usb->device_path, node(0));
}

// How the device answers the info request, and what the connection makes of it.
struct AnswerCase {
    const char *name;
    Answer answer;
    QString fw; // empty: no identity
    QString extraLine; // a line that must appear
    Millis delay = 200ms; // answerDelay
};

class IdentityOnBench : public OnBench, public ::testing::WithParamInterface<AnswerCase> { };

TEST_P(IdentityOnBench, ParsedAndShown)
{
    DeviceSpec spec = deviceOf(Kind::Corvellian, { 3, 14, 0x1F00 });
    spec.answer = GetParam().answer;
    spec.answerDelay = GetParam().delay;
    spec.pieceGap = 30ms;
    const int id = bench->plug(spec);
    start();
    ASSERT_TRUE(waitFor([&] { return usb->spm->isOpen.get(); }));
    if (GetParam().fw.isEmpty()) {
        if (!GetParam().extraLine.isEmpty()) {
            ASSERT_TRUE(waitFor([&] { return log.lines().contains(GetParam().extraLine); }));
        }
        EXPECT_FALSE(usb->spm->device_info.get()->got_info);
        // Asked again, the device answers properly: those bytes come after anything of the first
        // answer, so once they are read, the one identity ever read is theirs.
        bench->setAnswer(id, Answer::Normal);
        usb->spm->send(QByteArray(1, '\x10'));
        ASSERT_TRUE(identityIs(QStringLiteral("3.14")));
        EXPECT_EQ(log.lines().filter(QStringLiteral("fw_version = ")), QStringList { "fw_version = 3.14" });
    } else {
        ASSERT_TRUE(identityIs(GetParam().fw));
        EXPECT_EQ(usb->spm->device_info.get()->strSerial.get(), QStringLiteral("1F00"));
        EXPECT_TRUE(log.lines().contains(QStringLiteral("Serial number = 7936")));
        // Never another reading on the way, such as the one a stray byte shifts the packet into.
        EXPECT_EQ(log.lines().filter(QStringLiteral("fw_version = ")),
            QStringList { QStringLiteral("fw_version = ") + GetParam().fw });
    }
    if (!GetParam().extraLine.isEmpty()) {
        EXPECT_TRUE(log.lines().contains(GetParam().extraLine));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, IdentityOnBench,
    ::testing::Values(AnswerCase { "atOnce", Answer::Normal, QStringLiteral("3.14"), {} },
        AnswerCase { "late", Answer::Late, QStringLiteral("3.14"), {} },
        AnswerCase { "inPieces", Answer::InPieces, QStringLiteral("3.14"), {} },
        AnswerCase { "garbage", Answer::Garbage, {}, QStringLiteral("Unexpected packet received") },
        AnswerCase { "silent", Answer::Silent, {}, {} },
        // 00 + the answer's first 13 bytes read as 769.3584 on their own; the last byte is 60 ms late.
        AnswerCase { "strayZeroLateLastByte", Answer::StrayZeroLateLastByte, QStringLiteral("3.14"),
            QStringLiteral("Info packet not certain: asking again to confirm it"), 60ms }),
    [](const auto &info) { return std::string(info.param.name); });

// Another program holds the port's lock (as QSerialPort takes it in /run/lock) when the device
// arrives, and lets it go a moment later: the port is opened once it is free, and the identity
// read, as a device coming back after a flash must be.
TEST_F(OnBench, APortLockedForAMomentIsOpenedOnceItIsFree)
{
    QProcess holder;
    holder.start(QStringLiteral("sleep"), { QStringLiteral("600") });
    ASSERT_TRUE(holder.waitForStarted());
    const QString lock = QStringLiteral("/run/lock/LCK..ttyACM%1").arg(kTtyBase);
    // Gone with the test, whatever its end: the lock directory is the machine's.
    const std::shared_ptr<void> removeLock(nullptr, [lock](void *) { QFile::remove(lock); });
    {
        QFile f(lock);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << f.errorString().toStdString();
        f.write(QByteArray::number(holder.processId()) + "\nsleep\n" + QSysInfo::machineHostName().toUtf8()
            + '\n');
    }
    bench->plug(deviceOf(Kind::Corvellian, { 1, 7, 298 }));
    start();
    const QString held = QStringLiteral(
        "SerialPort ttyACM%1 encountered an error: Permission error while locking the device")
                             .arg(kTtyBase);
    ASSERT_TRUE(waitFor([&] { return log.lines().contains(held); })) << log.lines().join(u'\n').toStdString();
    EXPECT_FALSE(usb->spm->isOpen.get());
    // The holder ends: its lock is stale from now on.
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished());
    ASSERT_TRUE(identityIs(QStringLiteral("1.7")));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Opening the port again: ") + node(0)));
}

// The registry tells a device's departure by its node: what a port that never opened (no
// access) has no other way to hear.
TEST_F(OnBench, UnplugIsToldAsADepartureOfItsNode)
{
    const int id = bench->plug(deviceOf(Kind::Corvellian, { 1, 7, 298 }));
    start();
    ASSERT_TRUE(identityIs(QStringLiteral("1.7")));
    QStringList departed;
    auto sub = usb->departures.connect([&](const QString &node) { departed << node; });
    unplugAndWaitClosed(id);
    ASSERT_TRUE(waitFor([&] { return departed.contains(node(0)); })) << departed.join(u' ').toStdString();
}

TEST_F(OnBench, UnplugGivesErrorRemovedClosedOnce)
{
    const int id = bench->plug(deviceOf(Kind::Corvellian, { 1, 7, 298 }));
    start();
    ASSERT_TRUE(identityIs(QStringLiteral("1.7")));
    drain();
    log.take();
    unplugAndWaitClosed(id);
    const auto info = usb->spm->device_info.get();
    EXPECT_FALSE(info->got_info);
    EXPECT_TRUE(info->strSerial.get().isEmpty());
    EXPECT_TRUE(info->strFw_ver.get().isEmpty());
    EXPECT_EQ(usb->status.get(), QStringLiteral("Connected")) << "kept until the next recognition";
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::Corvellian);

    // A storm of read errors from the hung-up port would come before the next device is read.
    bench->plug(deviceOf(Kind::Corvellian, { 1, 8, 299 }));
    ASSERT_TRUE(identityIs(QStringLiteral("1.8")));
    QStringList l = log.lines();
    EXPECT_EQ(l.filter(QStringLiteral(" encountered an error: ")).size(), 1) << l.join(u'\n').toStdString();
    l = l.mid(0, l.indexOf(QRegularExpression(QStringLiteral("Notified service: .*"))));
    ASSERT_EQ(l.size(), 3) << l.join(u'\n').toStdString();
    EXPECT_TRUE(l[0].startsWith(QStringLiteral("SerialPort ttyACM%1 encountered an error: ").arg(kTtyBase)))
        << l[0].toStdString();
    EXPECT_EQ(l[1], QStringLiteral("Serial port removed from system"));
    EXPECT_EQ(l[2], QStringLiteral("closed"));
}

TEST_F(OnBench, UnplugMidPacketThenANewDevice)
{
    DeviceSpec spec = deviceOf(Kind::Corvellian, { 1, 7, 298 });
    spec.answer = Answer::InPieces;
    spec.pieceCount = 3;
    spec.pieceGap = 400ms;
    const int id = bench->plug(spec);
    start();
    ASSERT_TRUE(waitFor([&] { return log.lines().contains(QStringLiteral("DidReceive")); }));
    unplugAndWaitClosed(id);
    bench->plug(deviceOf(Kind::Corvellian, { 1, 8, 299 }));
    ASSERT_TRUE(identityIs(QStringLiteral("1.8")));
    EXPECT_EQ(usb->spm->device_info.get()->serial_no, 299u);
}

// Serial devices that are not ours, at start and hot-plugged.
struct ForeignCase {
    const char *name;
    Kind kind;
    QString ancestorLine; // a line the walk must write
};

class ForeignOnBench : public OnBench, public ::testing::WithParamInterface<ForeignCase> { };

TEST_P(ForeignOnBench, WasNotOurDevice)
{
    const int early = bench->plug(deviceOf(GetParam().kind));
    start();
    drain();
    const int late = bench->plug(deviceOf(GetParam().kind));
    ASSERT_TRUE(waitFor([&] { return log.lines().count(QStringLiteral("Was not our device")) == 2; }))
        << log.lines().join(u'\n').toStdString();
    EXPECT_FALSE(usb->spm->serialPort);
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::None);
    EXPECT_TRUE(bench->device(early)->received.empty());
    EXPECT_TRUE(bench->device(late)->received.empty());
    if (!GetParam().ancestorLine.isEmpty()) {
        EXPECT_TRUE(log.lines().contains(GetParam().ancestorLine)) << log.lines().join(u'\n').toStdString();
    }
    EXPECT_EQ(usb->status.get(), QStringLiteral("Disconnected"));
}

INSTANTIATE_TEST_SUITE_P(Devices, ForeignOnBench,
    ::testing::Values(ForeignCase { "foreignVendor", Kind::ForeignVendor, {} },
        ForeignCase { "unknownProduct", Kind::UnknownProduct,
            QStringLiteral("Checking parent device: vendorID = 6421, productID = 4660") },
        ForeignCase { "missingIds", Kind::MissingIds,
            QStringLiteral("Failed to get vendorID and productID from properties") },
        ForeignCase { "nonNumericIds", Kind::NonNumericIds,
            QStringLiteral("Failed to get vendorID and productID from properties") },
        ForeignCase { "noUsbParent", Kind::NoUsbParent, {} }),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the bootloader ----

class DfuOnBench : public OnBench {
protected:
    std::future<bool> enterDFUModeFromWorker()
    {
        return std::async(std::launch::async, [this] { return usb->enterDFUMode(); });
    }
    bool finished(std::future<bool> &f, int ms = 8000)
    {
        return waitFor([&] { return f.wait_for(0s) == std::future_status::ready; }, ms);
    }
};

TEST_F(DfuOnBench, WithIdentityTheDeviceRestartsIntoItsBootloader)
{
    DeviceSpec spec = deviceOf(Kind::Corvellian, { 1, 7, 298 });
    spec.bootloaderDelay = 200ms;
    const int id = bench->plug(spec);
    start();
    ASSERT_TRUE(identityIs(QStringLiteral("1.7")));
    drain();
    log.take();

    auto result = enterDFUModeFromWorker();
    ASSERT_TRUE(finished(result));
    EXPECT_TRUE(result.get());
    const auto boot = bench->plugged(Kind::Bootloader);
    ASSERT_TRUE(boot);
    EXPECT_EQ(usb->device_path, QString::fromStdString(boot->devNode));
    EXPECT_EQ(bench->device(id)->received, (std::vector<std::uint8_t> { 0x10, 0x10, 0x08 }));
    EXPECT_TRUE(boot->received.empty()) << "the bootloader is left to the flashing tool";
    drain();
    EXPECT_EQ(usb->device.get(), QStringLiteral("DFU"));
    EXPECT_FALSE(usb->spm->isOpen.get());
    const QStringList l = log.lines();
    EXPECT_TRUE(l.contains(QStringLiteral("Send 8")));
    EXPECT_TRUE(l.contains(QStringLiteral("Found DFU device.")));
    EXPECT_TRUE(l.contains(QStringLiteral("Device path: ") + QString::fromStdString(boot->devNode)));
    EXPECT_EQ(delegate.reported, std::vector { DeviceTypes::Corvellian });
}

TEST_F(DfuOnBench, AnotherBoardsBootloaderIsNotTakenForTheDevice)
{
    DeviceSpec spec = deviceOf(Kind::Corvellian, { 1, 7, 298 });
    spec.port = "1-2";
    spec.bootloaderDelay = 1500ms; // room to plug the other board's bootloader first
    const int id = bench->plug(spec);
    start();
    ASSERT_TRUE(identityIs(QStringLiteral("1.7")));
    drain();
    log.take();

    auto result = enterDFUModeFromWorker();
    ASSERT_TRUE(waitFor([&] { return !bench->device(id)->plugged; }));
    const int other = bench->plug(bootloaderOn("1-5"));
    ASSERT_TRUE(finished(result));
    EXPECT_TRUE(result.get());
    const auto theirs = bench->device(other);
    ASSERT_TRUE(theirs && theirs->plugged);
    std::optional<DeviceState> ours;
    for (const auto &d : bench->devices())
        if (d.plugged && d.kind == Kind::Bootloader && d.port == "1-2")
            ours = d;
    ASSERT_TRUE(ours);
    EXPECT_EQ(usb->device_path, QString::fromStdString(ours->devNode));
    EXPECT_EQ(usb->device_port, QStringLiteral("1-2"));
    const QStringList l = log.lines();
    const auto ignored
        = l.indexOf(QStringLiteral("Bootloader on port 1-5 is not the device being updated (port 1-2)"));
    EXPECT_GE(ignored, 0) << l.join(u'\n').toStdString();
    EXPECT_GT(l.indexOf(QStringLiteral("Found DFU device.")), ignored);
    EXPECT_EQ(l.count(QStringLiteral("Found DFU device.")), 1);
    drain();
    EXPECT_TRUE(delegate.bootloaders.empty());
}

TEST_F(DfuOnBench, WithoutIdentityNothingIsSentAndTheWaitTimesOut)
{
    DeviceSpec spec = deviceOf(Kind::Corvellian);
    spec.answer = Answer::Silent;
    const int id = bench->plug(spec);
    start();
    ASSERT_TRUE(waitFor([&] { return usb->spm->isOpen.get(); }));
    usb->setBootloaderBound(std::chrono::milliseconds(500));
    auto result = enterDFUModeFromWorker();
    ASSERT_TRUE(finished(result));
    EXPECT_FALSE(result.get());
    EXPECT_EQ(bench->device(id)->received, std::vector<std::uint8_t> { 0x10 });
    EXPECT_FALSE(bench->plugged(Kind::Bootloader));
    EXPECT_TRUE(usb->waitForDFU.load());
    EXPECT_TRUE(waitFor([&] { return log.lines().contains(QStringLiteral("closed")); }));
}

TEST_F(DfuOnBench, OtherDevicesWhileWaitingAreNotOurDfuDevice)
{
    DeviceSpec spec = deviceOf(Kind::Corvellian, { 1, 7, 298 });
    spec.answer = Answer::Silent;
    const int id = bench->plug(spec);
    start();
    ASSERT_TRUE(waitFor([&] { return usb->spm->isOpen.get(); }));
    usb->setBootloaderBound(
        std::chrono::milliseconds(4000)); // room for a poller's period after the Tessaline is plugged
    auto result = enterDFUModeFromWorker();
    ASSERT_TRUE(waitFor([&] { return !usb->spm->isOpen.get(); }));
    // The device is pulled while we wait, and another product is plugged in.
    bench->unplug(id);
    bench->plug(deviceOf(Kind::Tessaline));
    ASSERT_TRUE(finished(result));
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Was not our DFU device")));
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::Corvellian);
    drain();
    EXPECT_EQ(delegate.reported, std::vector { DeviceTypes::Corvellian });
}
