// USBManager on the fake registry and serial layer: arrivals, first-time reports, the DFU wait.
#include "DeviceTestSupport.h"
#include "FakeDevices.h"
#include "USBManager.h"

#include <QTest>
#include <QThread>
#include <future>
#include <gtest/gtest.h>

namespace {

// The length is given explicitly because the packet is full of zero bytes: built from the bare
// literal, the array would end at the first one. The tests read it back as fw_version 1.7 and
// serial number 298: the bytes 0x2A and 1, low byte first, make 0x12A, which is 298.
const QByteArray kPacket("\0\0\0\0\0\0\1\0\7\0\x2A\1\0\0", 14);

// Keeps the calls in arrival order, so a test can compare a whole vector and catch missing, extra
// and repeated reports in one check.
struct Recorder : USBManagerDelegate {
    std::vector<DeviceTypes> reported;
    std::vector<std::optional<QString>> bootloaders; // ports of handleBootloaderConnected
    void handleListingVersions(DeviceTypes t) override { reported.push_back(t); }
    void handleBootloaderConnected(std::optional<QString> port) override { bootloaders.push_back(port); }
};

// The constructor leaves usb empty. A test first fills script->present or sets script->portFails
// if it needs to, and then calls start(), because the manager looks at the devices already present
// while it is being constructed.
class Monitor : public ::testing::Test {
protected:
    // A serial device in the tree with a fake line that answers 0x10 with kPacket.
    std::shared_ptr<fake::Node> device(
        const QString &node, UsbId id, bool answers = true, std::optional<QString> port = std::nullopt)
    {
        // Without a port the fake tree picks one itself (a lone device gets 1-1), so passing
        // nullopt here does not mean a device whose port is unknown. bootloader() clears the port
        // by hand for that.
        auto n = tree.usbSerial(node, id.vendor, id.product, port);
        auto line = ports->add(node);
        if (answers)
            // A real device answers after the write has returned; the answer is dropped once the
            // line is gone (the test has ended).
            line->onWrite
                = [weak = std::weak_ptr<fake::SerialLine>(line)](fake::SerialLine &, const QByteArray &b) {
                      // Other bytes, such as the 0x08 that asks for DFU, get no answer from the
                      // fake line.
                      if (b != QByteArray(1, '\x10'))
                          return;
                      // The answer waits in the main thread's event loop, so a test sees it only
                      // after drain() or a qWaitFor has run that loop.
                      QMetaObject::invokeMethod(
                          qApp,
                          [weak] {
                              // The handler is stored in the line itself, so holding a shared_ptr
                              // here would make the line own itself and never be freed.
                              if (auto l = weak.lock())
                                  l->reply(kPacket);
                          },
                          Qt::QueuedConnection);
                  };
        return n;
    }

    // The usual device under test: it has the Corvellian ids and answers the info request. Tests
    // that care about the port pass one, since the DFU wait compares ports.
    std::shared_ptr<fake::Node> corvellian(
        const QString &node = QStringLiteral("/dev/ttyACM0"), std::optional<QString> port = std::nullopt)
    {
        return device(node, fake::usbIdOf(DeviceTypes::Corvellian), true, port);
    }

    // A DFU device that does not answer 0x10. Here nullopt really means no known port, unlike in
    // device().
    std::shared_ptr<fake::Node> bootloader(const QString &node, std::optional<QString> port)
    {
        auto n = device(node, fake::usbIdOf(DeviceTypes::DFU), false, port);
        // The port belongs to the USB device, two levels above the tty node, so it has to be
        // cleared there and before the node arrives.
        if (!port)
            n->parent->parent->port.reset(); // tty -> interface -> USB device
        return n;
    }

    // The delegate is set after construction, yet a device found during construction is still
    // reported to it: the report is posted and looks the delegate up when it runs.
    void start()
    {
        usb = std::make_unique<USBManager>(
            USBManager::Backends { std::make_unique<fake::Notifier>(script), ports });
        usb->setDelegate(&delegate);
    }

    // Hands over the whole batch in one notification on the calling thread. device_type is already
    // updated when this returns, while the display name, status and delegate calls are posted and
    // need drain().
    void arrive(const std::vector<std::shared_ptr<fake::Node>> &batch)
    {
        fake::Notifier::arrive(*script, batch);
    }

    // The node must have been made through device(), which adds its line. A node straight from
    // tree.plainSerial() has none, and the dereference would be of a null pointer.
    fake::SerialLine &line(const QString &node) { return *ports->line(node); }

    fake::DeviceTree tree;
    std::shared_ptr<fake::Notifier::Script> script = std::make_shared<fake::Notifier::Script>();
    std::shared_ptr<fake::SerialPortFactory> ports = std::make_shared<fake::SerialPortFactory>();
    Recorder delegate;
    diag::Capture log;
    // Declared last so that it is destroyed first, while the delegate, the log and the fake ports
    // it works with still exist.
    std::unique_ptr<USBManager> usb;
};

} // namespace

TEST_F(Monitor, StartsDisconnected)
{
    start();
    EXPECT_EQ(usb->status.get(), QStringLiteral("Disconnected"));
    EXPECT_EQ(usb->device.get(), QStringLiteral("Disconnected"));
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::None);
    EXPECT_EQ(usb->previousDeviceType, DeviceTypes::None);
    EXPECT_FALSE(usb->device_path.has_value());
    EXPECT_FALSE(usb->waitForDFU.load());
    EXPECT_FALSE(usb->isUpdating.load());
    // One registration is enough for the whole life of the manager;
    // NoNotificationPortMeansNothingIsNoticed shows the count staying at 0 when no port can be
    // had.
    EXPECT_EQ(script->registrations, 1);
}

TEST_F(Monitor, AlreadyPluggedDeviceIsReportedAfterConstruction)
{
    script->present = { corvellian() };
    // Built by hand instead of with start(), so that the state can be checked between construction
    // and the moment the delegate is set.
    usb = std::make_unique<USBManager>(
        USBManager::Backends { std::make_unique<fake::Notifier>(script), ports });
    // Drained during construction, posted for later: nothing visible yet.
    EXPECT_EQ(usb->status.get(), QStringLiteral("Disconnected"));
    // The type is stored directly during construction, whereas the status text is posted. Code
    // that reads both before the event loop runs sees them disagree, as here.
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::Corvellian);
    QStringList statuses;
    // sink() calls the observer at once with the current value, which is why the expected list
    // begins with Disconnected.
    auto sub = usb->status.sink([&](const QString &s) { statuses << s; });
    usb->setDelegate(&delegate);
    drain();
    // The answer ends in zero bytes: it is taken once a second answer reads the same.
    ASSERT_TRUE(QTest::qWaitFor([&] { return usb->spm->device_info.get()->got_info; }, 10000));
    EXPECT_EQ(delegate.reported, std::vector { DeviceTypes::Corvellian });
    EXPECT_EQ(statuses, (QStringList { QStringLiteral("Disconnected"), QStringLiteral("Connected") }));
    EXPECT_EQ(usb->device.get(), QStringLiteral("Corvellian"));
    EXPECT_EQ(usb->device_path, QStringLiteral("/dev/ttyACM0"));
    EXPECT_EQ(usb->device_port, QStringLiteral("1-1"));
    // The text form is hexadecimal, while the log line below gives the same serial number in
    // decimal: 0x12A is 298.
    EXPECT_EQ(usb->spm->device_info.get()->strSerial.get(), QStringLiteral("12A"));
    // The complete log fixes the order of the steps. The ids are missing on the tty node itself
    // and are found on a parent. Send 16 is the byte 0x10 in decimal, and it appears twice because
    // the first answer has to be confirmed.
    EXPECT_EQ(log.lines(),
        (QStringList { QStringLiteral("Notified service: 1000"), QStringLiteral("Device path: /dev/ttyACM0"),
            QStringLiteral("Successfully created CFProperties"),
            QStringLiteral("Failed to get vendorID and productID from properties"),
            QStringLiteral("Successfully created CFProperties"),
            QStringLiteral("Found vendorID: 6421, productID: 6520"),
            QStringLiteral("Checking parent device: vendorID = 6421, productID = 6520"),
            QStringLiteral("Device matched our criteria with device type: Corvellian"),
            QStringLiteral("Found VID and PID in parents."), QStringLiteral("Device type: Corvellian"),
            QStringLiteral("Serial port opened, port = /dev/ttyACM0"), QStringLiteral("Send 16"),
            QStringLiteral("Serial port is open"), QStringLiteral("Sent"),
            QStringLiteral("Calling delegate to handle first-time connection"), QStringLiteral("Opened"),
            QStringLiteral("DidReceive"),
            QStringLiteral("Info packet not certain: asking again to confirm it"), QStringLiteral("Send 16"),
            QStringLiteral("Serial port is open"), QStringLiteral("Sent"), QStringLiteral("DidReceive"),
            QStringLiteral("fw_version = 1.7"), QStringLiteral("Serial number = 298") }));
}

TEST_F(Monitor, TwoDevicesAtStartOnlyTheFirstIsHandled)
{
    // Both devices are in the first batch. Handling the first opens its port, and from then on the
    // second is skipped without even a Notified service line, hence the count of 1 below.
    script->present = { corvellian(QStringLiteral("/dev/ttyACM0")),
        device(QStringLiteral("/dev/ttyACM1"), fake::usbIdOf(DeviceTypes::Tessaline)) };
    start();
    drain();
    EXPECT_EQ(delegate.reported, std::vector { DeviceTypes::Corvellian });
    EXPECT_EQ(line(QStringLiteral("/dev/ttyACM1")).opens, 0);
    EXPECT_EQ(log.lines().filter(QStringLiteral("Notified service")).size(), 1);
}

TEST_F(Monitor, ForeignDevicesBeforeOursInOneBatch)
{
    start();
    auto plain = tree.plainSerial(QStringLiteral("/dev/ttyS0"));
    auto foreign = device(QStringLiteral("/dev/ttyUSB0"), UsbId { 0x0403, 0x6001 });
    // This service has the right ids but no device node, so it shows that matching ids alone do
    // not get a device handled.
    auto noNode = tree.usbSerial(QString(), DeviceTypes::Corvellian);
    noNode->devnode.reset();
    // Ours comes last on purpose: a rejected service must not end the walk through the batch.
    arrive({ plain, noNode, foreign, corvellian() });
    drain();
    // The two are the plain serial port, which has no USB ids to match, and the foreign USB
    // device. The node-less service gets no such line, and the Corvellian matches.
    EXPECT_EQ(log.lines().count(QStringLiteral("Was not our device")), 2);
    EXPECT_EQ(log.lines().filter(QStringLiteral("Notified service")).size(), 4);
    EXPECT_EQ(log.lines().filter(QStringLiteral("Device path")).size(), 3)
        << "the node-less service stops silently";
    EXPECT_EQ(delegate.reported, std::vector { DeviceTypes::Corvellian });
}

// Plugging a sequence of devices, one batch each, unplugging between them: which types are
// reported to the delegate.
struct SequenceCase {
    const char *name;
    std::vector<DeviceTypes> plugged;
    std::vector<DeviceTypes> reported;
    // Expected previousDeviceType after the last step. A bootloader does not change it, so it can
    // differ from the last type plugged.
    DeviceTypes previous;
};

class MonitorSequence : public Monitor, public ::testing::WithParamInterface<SequenceCase> { };

TEST_P(MonitorSequence, FirstTimeConnectionsOnly)
{
    start();
    int i = 0;
    for (DeviceTypes type : GetParam().plugged) {
        // A fresh node for each step gives each step its own fake line, so written.front() below
        // is the first byte sent to this device and not to an earlier one.
        const QString node = QStringLiteral("/dev/ttyACM%1").arg(i++);
        auto d = device(node, fake::usbIdOf(type));
        arrive({ d });
        drain();
        EXPECT_EQ(line(node).written.front(), QByteArray(1, '\x10')) << "every recognised device gets 0x10";
        EXPECT_TRUE(usb->spm->isOpen.get());
        // The port has to be closed before the next step, since an arrival while a port is open is
        // ignored.
        line(node).unplug();
        drain();
        EXPECT_FALSE(usb->spm->isOpen.get());
    }
    EXPECT_EQ(delegate.reported, GetParam().reported);
    EXPECT_EQ(usb->previousDeviceType, GetParam().previous);
    EXPECT_EQ(usb->status.get(), QStringLiteral("Connected")) << "never set back";
}

// A report is made when the type differs from the last one remembered. backAndForth changes type
// at each step and gives three reports. In bootloaderBetweenReplugs the DFU step leaves Tessaline
// remembered, so the second Tessaline is no news and the list has one entry. The case names become
// part of the test names, where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Plugs, MonitorSequence,
    ::testing::Values(SequenceCase { "replug", { DeviceTypes::Corvellian, DeviceTypes::Corvellian },
                          { DeviceTypes::Corvellian }, DeviceTypes::Corvellian },
        SequenceCase { "corvellianThenTessaline", { DeviceTypes::Corvellian, DeviceTypes::Tessaline },
            { DeviceTypes::Corvellian, DeviceTypes::Tessaline }, DeviceTypes::Tessaline },
        SequenceCase { "backAndForth",
            { DeviceTypes::Corvellian, DeviceTypes::Tessaline, DeviceTypes::Corvellian },
            { DeviceTypes::Corvellian, DeviceTypes::Tessaline, DeviceTypes::Corvellian },
            DeviceTypes::Corvellian },
        SequenceCase { "bootloaderInNormalMode", { DeviceTypes::DFU }, {}, DeviceTypes::None },
        SequenceCase { "bootloaderBetweenReplugs",
            { DeviceTypes::Tessaline, DeviceTypes::DFU, DeviceTypes::Tessaline }, { DeviceTypes::Tessaline },
            DeviceTypes::Tessaline }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Monitor, BootloaderInNormalModeIsConnectedButNotReported)
{
    start();
    // The bootloader does not answer here, so the one 0x10 checked below is all that gets written,
    // and the device still counts as connected.
    arrive({ device(QStringLiteral("/dev/ttyACM0"), fake::usbIdOf(DeviceTypes::DFU), false) });
    drain();
    EXPECT_EQ(usb->device.get(), QStringLiteral("DFU"));
    EXPECT_EQ(usb->status.get(), QStringLiteral("Connected"));
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::DFU);
    EXPECT_EQ(line(QStringLiteral("/dev/ttyACM0")).written, std::vector { QByteArray(1, '\x10') });
    EXPECT_TRUE(delegate.reported.empty());
    EXPECT_FALSE(log.lines().contains(QStringLiteral("Calling delegate to handle first-time connection")));
}

TEST_F(Monitor, EveryBootloaderArrivalInNormalModeIsReportedWithItsPort)
{
    start();
    // The same port twice must give two reports, because bootloader arrivals are not filtered for
    // repeats the way first-time reports are. The last entry has no port and is still reported.
    // This local hides the fixture's ports, but device() goes on using the member.
    const std::vector<std::optional<QString>> ports { QStringLiteral("1-3"), QStringLiteral("1-3"),
        QStringLiteral("1-2.4"), std::nullopt };
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const QString node = QStringLiteral("/dev/ttyACM%1").arg(i);
        arrive({ bootloader(node, ports[i]) });
        drain();
        EXPECT_EQ(usb->device_port, ports[i]);
        line(node).unplug();
        drain();
    }
    arrive({ corvellian(QStringLiteral("/dev/ttyACM9")) });
    drain();
    // Comparing after the Corvellian has arrived proves that the list still holds exactly the four
    // bootloader calls.
    EXPECT_EQ(delegate.bootloaders, ports) << "a Corvellian is not reported as a bootloader";
    EXPECT_EQ(delegate.reported, std::vector { DeviceTypes::Corvellian });
}

TEST_F(Monitor, BootloaderReportFollowsStatusAndFindsTheDelegateWhenItRuns)
{
    start();
    // No delegate is set when the bootloader arrives; the report reaches the one installed before
    // drain().
    usb->setDelegate(nullptr);
    QStringList order;
    auto sub = usb->status.sink([&](const QString &v) { order << QStringLiteral("status=") + v; });
    struct Ordered : USBManagerDelegate {
        QStringList *order;
        void handleListingVersions(DeviceTypes) override { *order << QStringLiteral("listing"); }
        void handleBootloaderConnected(std::optional<QString> port) override
        {
            *order << QStringLiteral("bootloader=") + port.value_or(QStringLiteral("none"));
        }
    } late;
    late.order = &order;
    // Drops the entry that sink() added at once for the current status.
    order.clear();
    arrive({ bootloader(QStringLiteral("/dev/ttyACM0"), QStringLiteral("1-7")) });
    usb->setDelegate(&late);
    drain();
    EXPECT_EQ(order, (QStringList { QStringLiteral("status=Connected"), QStringLiteral("bootloader=1-7") }));
}

TEST_F(Monitor, AnythingArrivingWhileAPortIsOpenIsIgnoredSilently)
{
    start();
    arrive({ corvellian() });
    drain();
    // Empties the log, so the check below covers the second arrival alone.
    log.take();
    arrive({ device(QStringLiteral("/dev/ttyACM1"), fake::usbIdOf(DeviceTypes::Tessaline)) });
    drain();
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::Corvellian);
}

TEST_F(Monitor, ArrivalsWhileUpdatingAreNeverExamined)
{
    start();
    usb->isUpdating = true;
    auto c = corvellian();
    // An arrival during an update is consumed and dropped, not queued. Clearing isUpdating does
    // not bring it back; the device has to arrive again, as it does at the end of this test.
    arrive({ c });
    drain();
    EXPECT_TRUE(log.lines().isEmpty());
    usb->isUpdating = false;
    drain();
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::None) << "not picked up later either";
    arrive({ c });
    // No drain() is needed, because the type is stored while the batch is being handled.
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::Corvellian);
}

TEST_F(Monitor, AnnounceNoneLeavesTheDisplayName)
{
    start();
    usb->announceDeviceType(DeviceTypes::Tessaline);
    EXPECT_EQ(usb->device.get(), QStringLiteral("Disconnected")) << "posted, not immediate";
    drain();
    // None is logged like the other types but leaves the displayed name alone, so the last real
    // device name stays visible.
    usb->announceDeviceType(DeviceTypes::None);
    drain();
    EXPECT_EQ(usb->device.get(), QStringLiteral("Tessaline"));
    EXPECT_EQ(log.lines(),
        (QStringList { QStringLiteral("Device type: Tessaline"), QStringLiteral("Device type: None") }));
}

TEST_F(Monitor, PostedUpdatesRunInOrderAfterTheBatch)
{
    start();
    QStringList order;
    auto a = usb->device.sink([&](const QString &v) { order << QStringLiteral("device=") + v; });
    auto b = usb->status.sink([&](const QString &v) { order << QStringLiteral("status=") + v; });
    struct Ordered : USBManagerDelegate {
        QStringList *order;
        void handleListingVersions(DeviceTypes t) override
        {
            *order << QStringLiteral("delegate=") + toString(t);
        }
    } d;
    d.order = &order;
    usb->setDelegate(&d);
    order.clear();
    arrive({ corvellian() });
    // Nothing may run inside arrive() itself: observers and the delegate are called from the event
    // loop, once the batch is finished.
    EXPECT_TRUE(order.isEmpty());
    drain();
    // By the time the delegate hears of a device, its name and status are already up to date, so a
    // delegate may read both.
    EXPECT_EQ(order,
        (QStringList { QStringLiteral("device=Corvellian"), QStringLiteral("status=Connected"),
            QStringLiteral("delegate=Corvellian") }));
}

TEST_F(Monitor, DelegateIsLookedUpWhenThePostedCallRuns)
{
    start();
    usb->setDelegate(nullptr);
    arrive({ corvellian() });
    Recorder late;
    usb->setDelegate(&late);
    drain();
    EXPECT_EQ(late.reported, std::vector { DeviceTypes::Corvellian });
    EXPECT_TRUE(delegate.reported.empty());
}

TEST_F(Monitor, DestroyedDelegateIsNotCalled)
{
    start();
    {
        Recorder gone;
        usb->setDelegate(&gone);
        // The report is posted while the recorder is alive and runs after the block has destroyed
        // it. The manager must therefore notice that its delegate has gone, which the null
        // delegate() below confirms.
        arrive({ corvellian() });
    }
    drain(); // would be a use after free under ASan if the call went through
    EXPECT_EQ(usb->delegate(), nullptr);
}

TEST_F(Monitor, NoNotificationPortMeansNothingIsNoticed)
{
    // Without a notification port the manager does not register, so even the device that is
    // already present goes unseen. Construction still succeeds and the type stays None.
    script->portFails = true;
    script->present = { corvellian() };
    start();
    drain();
    EXPECT_EQ(script->registrations, 0);
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::None);
}

// ---- waiting for the bootloader ----

class DfuWait : public Monitor {
protected:
    // Starts the manager for each test and cuts the wait to 200 ms, so that cases which end in a
    // timeout stay quick. Tests with this fixture must not call start() again.
    void SetUp() override
    {
        start();
        usb->setBootloaderBound(std::chrono::milliseconds(200));
    }

    // enterDFUMode on a worker thread while this (main) thread runs its event loop.
    bool enterDFUModeFromWorker(
        const std::function<void()> &whileWaiting = {},
        std::function<bool(USBManager &)> enter = [](USBManager &u) { return u.enterDFUMode(); })
    {
        // enterDFUMode blocks its thread, while closing the port is done on the main thread. The
        // call therefore runs on a worker and this thread keeps its event loop going; waiting in
        // get() straight away would stall the two against each other.
        auto result = std::async(std::launch::async, [this, enter] { return enter(*usb); });
        if (whileWaiting) {
            // Wait until the worker has handed its port work over and it ran.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !usb->spm->isOpen.get(); }, 2000));
            whileWaiting();
        }
        // A zero wait only asks whether the result is ready, so the event loop keeps running
        // between polls. If the 5 seconds pass, the check fails but get() below still waits for
        // the worker to finish.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
        return result.get();
    }
};

TEST_F(DfuWait, WithIdentitySendsDfuEntryClosesAndFindsTheBootloader)
{
    arrive({ corvellian(QStringLiteral("/dev/ttyACM0"), QStringLiteral("1-2")) });
    drain();
    // The identity must be known first, because 0x08 is sent only to a device that has answered.
    // WithoutIdentityNoDfuEntryButThePortIsClosed covers the other side.
    ASSERT_TRUE(QTest::qWaitFor([&] { return usb->spm->device_info.get()->got_info; }, 10000));
    bool openWhenTold = false;
    std::thread::id toldOn;
    auto sub = usb->spm->isOpen.sink([&](bool v) {
        openWhenTold = v;
        toldOn = std::this_thread::get_id();
    });
    log.take();

    // The bootloader comes back as a new node but on the same USB port, 1-2, and that port is what
    // ties it to the device being updated.
    const bool found = enterDFUModeFromWorker(
        [&] { arrive({ bootloader(QStringLiteral("/dev/ttyACM1"), QStringLiteral("1-2")) }); });
    EXPECT_TRUE(found);
    EXPECT_EQ(usb->device_path, QStringLiteral("/dev/ttyACM1"));
    EXPECT_EQ(usb->device_port, QStringLiteral("1-2"));
    // Two info requests, since the first answer needs confirming, and then the byte that asks for
    // DFU.
    EXPECT_EQ(line(QStringLiteral("/dev/ttyACM0")).written,
        (std::vector { QByteArray(1, '\x10'), QByteArray(1, '\x10'), QByteArray(1, '\x08') }));
    EXPECT_EQ(line(QStringLiteral("/dev/ttyACM0")).closes, 1);
    EXPECT_EQ(line(QStringLiteral("/dev/ttyACM1")).opens, 0) << "the bootloader gets no connection from us";
    EXPECT_FALSE(openWhenTold);
    EXPECT_TRUE(toldOn == std::this_thread::get_id()) << "isOpen observers run on the main thread";
    // enterDFUMode leaves the flag set on success, and on a timeout too. Until the caller clears
    // it, arrivals go on being judged by the rules of the wait.
    EXPECT_TRUE(usb->waitForDFU.load()) << "left for the caller to clear";
    drain();
    EXPECT_EQ(usb->device.get(), QStringLiteral("DFU"));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Found DFU device.")));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Notified service while waiting for DFU: 1001")));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("closed")));
    EXPECT_TRUE(delegate.reported.size() == 1) << "the bootloader is not a first-time connection";
    EXPECT_TRUE(delegate.bootloaders.empty()) << "the awaited bootloader is no device left in it";
}

TEST_F(DfuWait, WithoutIdentityNoDfuEntryButThePortIsClosed)
{
    // With no answer got_info stays false. The wait still takes place and the port is still
    // closed, but 0x08 is not written, so the call ends at the 200 ms bound and the known type
    // stays Corvellian.
    arrive({ device(
        QStringLiteral("/dev/ttyACM0"), fake::usbIdOf(DeviceTypes::Corvellian), false) }); // never answers
    drain();
    ASSERT_TRUE(usb->spm->isOpen.get());
    ASSERT_FALSE(usb->spm->device_info.get()->got_info);
    EXPECT_FALSE(enterDFUModeFromWorker());
    EXPECT_EQ(line(QStringLiteral("/dev/ttyACM0")).written, std::vector { QByteArray(1, '\x10') });
    EXPECT_EQ(line(QStringLiteral("/dev/ttyACM0")).closes, 1);
    EXPECT_TRUE(usb->waitForDFU.load());
    EXPECT_EQ(usb->device_type.load(), DeviceTypes::Corvellian);
}

TEST_F(DfuWait, TimeoutReturnsFalseAtTheBound)
{
    usb->setBootloaderBound(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(enterDFUModeFromWorker());
    // There is only a lower limit, since a busy machine can make the call take longer but not
    // shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200)) << "the whole bound";
}

TEST_F(DfuWait, TheBootloadersArrivalEndsTheWaitAtOnce)
{
    arrive({ corvellian(QStringLiteral("/dev/ttyACM0"), QStringLiteral("1-2")) });
    drain();
    ASSERT_TRUE(QTest::qWaitFor([&] { return usb->spm->device_info.get()->got_info; }, 10000));
    // The bound is far above the 5 seconds allowed below, so a quick return cannot be the timeout.
    usb->setBootloaderBound(std::chrono::seconds(20));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(enterDFUModeFromWorker([&] {
        // Asleep in its wait: only the arrival itself can end it early.
        ASSERT_TRUE(QTest::qWaitFor([&] { return usb->waitingForBootloader(); }, 5000));
        arrive({ bootloader(QStringLiteral("/dev/ttyACM1"), QStringLiteral("1-2")) });
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "woken by the arrival";
}

TEST_F(DfuWait, AlreadyInDfuReturnsAtOnce)
{
    arrive({ device(QStringLiteral("/dev/ttyACM0"), fake::usbIdOf(DeviceTypes::DFU), false) });
    drain();
    // With a 30 second bound, returning within 5 means that the type already stored was enough and
    // no new arrival was needed.
    usb->setBootloaderBound(std::chrono::seconds(30));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(enterDFUModeFromWorker());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// While waiting, only the bootloader is accepted.
struct WaitArrivalCase {
    const char *name;
    UsbId id;
    // Picks a plain serial node with no USB device above it; the id is then not used to build the
    // node.
    bool noParent;
    // Only the last entry is compared, with the last line of the log.
    QStringList tail; // the lines after "Device path: "
};

// Built on Monitor and not on DfuWait: the test sets waitForDFU by hand, so arrivals are judged by
// the rules of the wait with no worker and no timeout.
class DfuWaitArrival : public Monitor, public ::testing::WithParamInterface<WaitArrivalCase> { };

TEST_P(DfuWaitArrival, OnlyTheBootloaderIsTaken)
{
    start();
    usb->waitForDFU = true;
    const auto &c = GetParam();
    auto n = c.noParent ? tree.plainSerial(QStringLiteral("/dev/ttyACM3"))
                        : device(QStringLiteral("/dev/ttyACM3"), c.id);
    arrive({ n });
    drain();
    const QStringList lines = log.lines();
    // An ASSERT, because the next lines index the list and must not run if it is too short.
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Notified service while waiting for DFU: ")));
    EXPECT_EQ(lines[1], QStringLiteral("Device path: /dev/ttyACM3"));
    EXPECT_EQ(lines.last(), c.tail.last());
    // The plain node has no fake line, so a missing line counts as zero opens. Even the accepted
    // bootloader is not opened.
    EXPECT_EQ(
        ports->line(QStringLiteral("/dev/ttyACM3")) ? ports->line(QStringLiteral("/dev/ttyACM3"))->opens : 0,
        0);
    EXPECT_EQ(
        usb->device_type.load() == DeviceTypes::DFU, c.id == fake::usbIdOf(DeviceTypes::DFU) && !c.noParent);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, DfuWaitArrival,
    ::testing::Values(WaitArrivalCase { "corvellian", fake::usbIdOf(DeviceTypes::Corvellian), false,
                          { QStringLiteral("Was not our DFU device") } },
        WaitArrivalCase {
            "foreign", UsbId { 0x0403, 0x6001 }, false, { QStringLiteral("Was not our DFU device") } },
        WaitArrivalCase { "noUsbParent", UsbId {}, true, { QStringLiteral("Was not our DFU device") } },
        WaitArrivalCase {
            "bootloader", fake::usbIdOf(DeviceTypes::DFU), false, { QStringLiteral("Device type: DFU") } }),
    [](const auto &info) { return std::string(info.param.name); });

// Both products share the bootloader's ids: while waiting, only the bootloader on the port of
// the device being updated is taken.
enum class Expect { CurrentPort, Explicit, Unknown };

struct PortCase {
    const char *name;
    // Chooses the call: no argument uses the current device's own port, Explicit passes
    // explicitPort, and Unknown passes nullopt, which accepts a bootloader on whatever port it
    // has.
    Expect expect;
    QString explicitPort; // for Expect::Explicit
    std::vector<std::optional<QString>> arrivals; // bootloaders, one batch each, in order
    int taken; // index into arrivals, -1: none
    QStringList lines; // diagnostic lines that must appear, in this order
};

// gtest finds this overload by its argument type and prints the case name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const PortCase &c, std::ostream *os)
{
    *os << c.name;
}

class DfuWaitPort : public DfuWait, public ::testing::WithParamInterface<PortCase> { };

TEST_P(DfuWaitPort, OnlyTheBootloaderOnTheDevicesPortIsTaken)
{
    const auto &c = GetParam();
    // Each case starts from a Corvellian on port 1-2. Its identity is not waited for, since the
    // port is closed and the wait begins with or without it.
    arrive({ corvellian(QStringLiteral("/dev/ttyACM0"), QStringLiteral("1-2")) });
    drain();
    log.take();
    auto enter = [&c](USBManager &u) {
        switch (c.expect) {
        case Expect::CurrentPort:
            return u.enterDFUMode();
        case Expect::Explicit:
            return u.enterDFUMode(c.explicitPort);
        case Expect::Unknown:
            break;
        }
        return u.enterDFUMode(std::nullopt);
    };
    const bool found = enterDFUModeFromWorker(
        [&] {
            // Node numbers start at 1 because ttyACM0 is the Corvellian, so arrivals[0] is
            // ttyACM1. The checks below use the same shift when they look up taken + 1.
            for (std::size_t i = 0; i < c.arrivals.size(); ++i)
                arrive({ bootloader(QStringLiteral("/dev/ttyACM%1").arg(i + 1), c.arrivals[i]) });
        },
        enter);
    EXPECT_EQ(found, c.taken >= 0);
    if (c.taken >= 0) {
        EXPECT_EQ(usb->device_path, QStringLiteral("/dev/ttyACM%1").arg(c.taken + 1));
        EXPECT_EQ(usb->device_port, c.arrivals[c.taken]);
        EXPECT_EQ(usb->device_type.load(), DeviceTypes::DFU);
    } else {
        // A refused bootloader must leave path, port and type as they were, so the manager still
        // describes the device being updated.
        EXPECT_EQ(usb->device_path, QStringLiteral("/dev/ttyACM0"))
            << "an ignored bootloader changes nothing";
        EXPECT_EQ(usb->device_port, QStringLiteral("1-2"));
        EXPECT_EQ(usb->device_type.load(), DeviceTypes::Corvellian);
    }
    const QStringList l = log.lines();
    qsizetype from = 0;
    for (const QString &want : c.lines) {
        const qsizetype at = l.indexOf(want, from);
        EXPECT_GE(at, 0) << "missing or out of order: " << want.toStdString();
        // A hit moves the start past the line found, which enforces the order. A miss leaves it in
        // place, so one missing line does not make the later ones fail as well.
        from = at < 0 ? from : at + 1;
    }
    EXPECT_EQ(l.count(QStringLiteral("Found DFU device.")), c.taken >= 0 ? 1 : 0);
    EXPECT_TRUE(delegate.bootloaders.empty());
}

// Ports are compared as whole strings: 1-2.1 begins with 1-2 and is still refused. An unknown port
// on the bootloader's side is refused when the expected one is known, but an unknown expected port
// accepts 1-5. That case looks for two lines, and the shorter is a log entry of its own, since the
// search matches complete entries.
INSTANTIATE_TEST_SUITE_P(Ports, DfuWaitPort,
    ::testing::Values(PortCase { "itsOwnPort", Expect::CurrentPort, {}, { QStringLiteral("1-2") }, 0,
                          { QStringLiteral("Found DFU device.") } },
        PortCase { "otherBoardFirst", Expect::CurrentPort, {},
            { QStringLiteral("1-5"), QStringLiteral("1-2") }, 1,
            { QStringLiteral("Bootloader on port 1-5 is not the device being updated (port 1-2)"),
                QStringLiteral("Found DFU device.") } },
        PortCase { "onlyAnotherBoard", Expect::CurrentPort, {}, { QStringLiteral("1-5") }, -1,
            { QStringLiteral("Bootloader on port 1-5 is not the device being updated (port 1-2)") } },
        PortCase { "sameHubOtherPort", Expect::CurrentPort, {}, { QStringLiteral("1-2.1") }, -1,
            { QStringLiteral("Bootloader on port 1-2.1 is not the device being updated (port 1-2)") } },
        PortCase { "bootloaderWithoutPort", Expect::CurrentPort, {}, { std::nullopt }, -1,
            { QStringLiteral("Bootloader on port unknown is not the device being updated (port 1-2)") } },
        PortCase { "explicitPort", Expect::Explicit, QStringLiteral("1-5"),
            { QStringLiteral("1-2"), QStringLiteral("1-5") }, 1,
            { QStringLiteral("Bootloader on port 1-2 is not the device being updated (port 1-5)"),
                QStringLiteral("Found DFU device.") } },
        PortCase { "unknownExpectedTakesAny", Expect::Unknown, {}, { QStringLiteral("1-5") }, 0,
            { QStringLiteral("Port of the device being updated is unknown"),
                QStringLiteral(
                    "Port of the device being updated is unknown; taking the bootloader on port 1-5"),
                QStringLiteral("Found DFU device.") } }),
    [](const auto &info) { return std::string(info.param.name); });

// A device that is already in its bootloader: enterDFUMode returns at once only when that
// bootloader is on the expected port.
struct AlreadyCase {
    const char *name;
    Expect expect;
    QString explicitPort;
    // False means that the call waits out its bound and returns false.
    bool atOnce;
};

void PrintTo(const AlreadyCase &c, std::ostream *os)
{
    *os << c.name;
}

class DfuAlready : public DfuWait, public ::testing::WithParamInterface<AlreadyCase> { };

TEST_P(DfuAlready, ReturnsAtOnceOnlyForThatPort)
{
    const auto &c = GetParam();
    // Arrives before the wait, in normal mode, so it is recorded as the current device together
    // with its port 1-3.
    arrive({ bootloader(QStringLiteral("/dev/ttyACM0"), QStringLiteral("1-3")) });
    drain();
    usb->setBootloaderBound(std::chrono::milliseconds(30));
    // Nothing arrives during this wait, so a true result can only come from the bootloader already
    // recorded. That is why the test needs no clock.
    const bool found = enterDFUModeFromWorker({}, [&c](USBManager &u) {
        if (c.expect == Expect::CurrentPort)
            return u.enterDFUMode();
        return u.enterDFUMode(c.expect == Expect::Explicit ? std::optional(c.explicitPort) : std::nullopt);
    });
    EXPECT_EQ(found, c.atOnce);
    EXPECT_EQ(usb->device_path, QStringLiteral("/dev/ttyACM0"));
}

// With 1-3 recorded, asking for 1-4 must fail even though a bootloader is present, or the wrong
// board could be taken for the one being updated. No argument means the recorded port itself, and
// nullopt rules nothing out, so both succeed.
INSTANTIATE_TEST_SUITE_P(Ports, DfuAlready,
    ::testing::Values(AlreadyCase { "currentPort", Expect::CurrentPort, {}, true },
        AlreadyCase { "itsOwnPort", Expect::Explicit, QStringLiteral("1-3"), true },
        AlreadyCase { "anotherPort", Expect::Explicit, QStringLiteral("1-4"), false },
        AlreadyCase { "unknown", Expect::Unknown, {}, true }),
    [](const auto &info) { return std::string(info.param.name); });
