// The QSerialPortInfo poller on scripted listings: what counts as an arrival, the entries it
// hands to identification, and the USB port read from a sysfs path.
#include "DeviceTestSupport.h"
#include "FakeDevices.h"
#include "QtPortPoller.h"
#include "USBManager.h"

#include <QTest>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Runs QtPortPoller on scripted listings in place of real serial ports. The poller tests call
// createPort, then registerForArrivals, which returns the ports present at the start, and then
// poll; later arrivals reach the callback in batches. The entry suite builds QtPortEntry objects
// directly and passes them to USBManager::identifyDevice to check type and log lines. The last two
// suites cover plain functions: the USB port taken from a sysfs path, and the removal of dial-in
// twins from a listing.
PortSighting port(const char *node, UsbId id, const char *usbPort = "1-2", const char *serial = "12A")
{
    return PortSighting { QString::fromLatin1(node), id.vendor, id.product, QString::fromLatin1(serial),
        usbPort ? std::optional(QString::fromLatin1(usbPort)) : std::nullopt };
}

// Takes the ids from the device type, so that the listings below need no numbers of their own.
PortSighting port(const char *node, DeviceTypes type, const char *usbPort = "1-2", const char *serial = "12A")
{
    return port(node, fake::usbIdOf(type), usbPort, serial);
}

// What identification writes for a device with `id`, and its verdict when it is one of ours.
QStringList identificationLines(UsbId id, const char *verdict = nullptr)
{
    // These three lines stand for one examined ancestor that has both ids. A port's entry has a
    // single ancestor, so they are not repeated.
    QStringList lines {
        QStringLiteral("Successfully created CFProperties"),
        QStringLiteral("Found vendorID: %1, productID: %2").arg(id.vendor).arg(id.product),
        QStringLiteral("Checking parent device: vendorID = %1, productID = %2").arg(id.vendor).arg(id.product)
    };
    // A null verdict stands for ids that match no row: identification then stops after the
    // checking line.
    if (verdict)
        lines << QStringLiteral("Device matched our criteria with device type: ")
                + QLatin1StringView(verdict);
    return lines;
}

const PortSighting corvellian = port("/dev/ttyACM0", DeviceTypes::Corvellian);
// Same node, USB port and serial number as corvellian; only the ids differ. A poller that compared
// node names alone would miss the change.
const PortSighting bootloaderSameNode = port("/dev/ttyACM0", DeviceTypes::DFU);
// Differs from corvellian in the USB port alone, for a device moved to another socket between two
// listings.
const PortSighting corvellianOtherPort = port("/dev/ttyACM0", DeviceTypes::Corvellian, "1-3");
const PortSighting tessaline = port("/dev/ttyACM1", DeviceTypes::Tessaline);

// Listings handed out one per call; the last one repeats.
struct Script {
    // Must hold at least one listing, because size() - 1 would wrap around for an empty vector.
    std::vector<std::vector<PortSighting>> listings;
    std::size_t next = 0;
    std::vector<PortSighting> operator()()
    {
        // next keeps growing but the index stops at the last listing: with two listings, three
        // calls return the first, the second and the second again.
        const auto &l = listings[std::min(next, listings.size() - 1)];
        ++next;
        return l;
    }
};

QStringList nodes(ServiceIterator &batch)
{
    QStringList out;
    // Reading uses the batch up, so it can be listed once. An entry without a callout device shows
    // as "?" and is not dropped, which keeps the count right.
    while (auto e = batch.next())
        out << e->calloutDevice().value_or(QStringLiteral("?"));
    return out;
}

struct PollCase {
    const char *name;
    std::vector<std::vector<PortSighting>> listings; // the first is the listing at registration
    // Nodes in the iterator that registerForArrivals returns; they must not turn up in batches
    // too.
    QStringList present;
    std::vector<QStringList> batches; // arrivals delivered by the polls, one batch per poll that had any
};

class PollerListings : public ::testing::TestWithParam<PollCase> { };

} // namespace

TEST_P(PollerListings, ArrivalsAreListedPortsNotSeenInThePreviousListing)
{
    const PollCase &c = GetParam();
    // Shared so that copies of the lambda go on using one position in the script; a Script
    // captured by value would be copied along with its own counter.
    auto script = std::make_shared<Script>(Script { c.listings });
    // The interval of an hour keeps the timer out of the test, which leaves pollNow as the one
    // source of polls.
    QtPortPoller poller(std::chrono::hours(1), [script] { return (*script)(); });
    ASSERT_TRUE(poller.createPort());
    std::vector<QStringList> batches;
    ServiceIterator present
        = poller.registerForArrivals([&](ServiceIterator &b) { batches.push_back(nodes(b)); });
    EXPECT_EQ(nodes(present), c.present);
    // Starts at 1 because registration has already used up the first listing.
    for (std::size_t i = 1; i < c.listings.size(); ++i)
        poller.pollNow();
    // A poll without arrivals must not call back at all: "plugged" has three listings and two
    // polls but expects a single batch.
    EXPECT_EQ(batches, c.batches);
    // The listing taken at registration does not count as a poll.
    EXPECT_EQ(poller.polls(), c.listings.size() - 1);
}

// Comparison is with the previous listing alone, so a device that was gone for one poll arrives
// again. New ids or a new USB port under an unchanged node also make an arrival, while a port that
// disappears makes none. Within a batch the order of the listing is kept, which is why ttyACM1
// comes before ttyACM0 in the case with two at once.
INSTANTIATE_TEST_SUITE_P(Listings, PollerListings,
    ::testing::Values(PollCase { "presentAtStartGoesToTheCallerOnly", { { corvellian }, { corvellian } },
                          { QStringLiteral("/dev/ttyACM0") }, {} },
        PollCase { "plugged", { {}, {}, { corvellian } }, {}, { { QStringLiteral("/dev/ttyACM0") } } },
        PollCase { "bootloaderUnderTheSameNode", { { corvellian }, { bootloaderSameNode } },
            { QStringLiteral("/dev/ttyACM0") }, { { QStringLiteral("/dev/ttyACM0") } } },
        PollCase { "sameDeviceOnAnotherPort", { { corvellian }, { corvellianOtherPort } },
            { QStringLiteral("/dev/ttyACM0") }, { { QStringLiteral("/dev/ttyACM0") } } },
        PollCase { "unpluggedThenBack", { { corvellian }, {}, { corvellian } },
            { QStringLiteral("/dev/ttyACM0") }, { { QStringLiteral("/dev/ttyACM0") } } },
        PollCase { "twoAtOnceAreOneBatchInListingOrder", { {}, { tessaline, corvellian } }, {},
            { { QStringLiteral("/dev/ttyACM1"), QStringLiteral("/dev/ttyACM0") } } },
        PollCase { "oneOfTwoLeavesTheOtherIsNoArrival", { { corvellian, tessaline }, { tessaline } },
            { QStringLiteral("/dev/ttyACM0"), QStringLiteral("/dev/ttyACM1") }, {} }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QtPortPoller, HandlesCountUpAcrossBatches)
{
    auto script = std::make_shared<Script>(Script { { { corvellian }, { corvellian, tessaline } } });
    QtPortPoller poller(std::chrono::hours(1), [script] { return (*script)(); });
    ASSERT_TRUE(poller.createPort());
    std::vector<std::uint64_t> handles;
    ServiceIterator present = poller.registerForArrivals([&](ServiceIterator &b) {
        while (auto e = b.next())
            handles.push_back(e->handle());
    });
    // Drained before the poll, so that the handle given at registration is stored ahead of the one
    // from the callback.
    while (auto e = present.next())
        handles.push_back(e->handle());
    poller.pollNow();
    // The second listing still contains corvellian, but it gets no new entry: tessaline takes 2,
    // and the count does not start again at 1 for the new batch.
    EXPECT_EQ(handles, (std::vector<std::uint64_t> { 1, 2 }));
}

TEST(QtPortPoller, ALongListingIsCutAndSaidOnce)
{
    std::vector<PortSighting> many;
    // qPrintable points into a temporary that lives until the end of this statement, which is long
    // enough because port() copies the text into a QString.
    for (int i = 0; i < 300; ++i)
        many.push_back(port(qPrintable(QStringLiteral("/dev/ttyUSB%1").arg(i)), DeviceTypes::Corvellian));
    auto script = std::make_shared<Script>(Script { { many, many } });
    diag::Capture log;
    QtPortPoller poller(std::chrono::hours(1), [script] { return (*script)(); });
    ASSERT_TRUE(poller.createPort());
    ServiceIterator present = poller.registerForArrivals([](ServiceIterator &) {});
    // 300 ports are listed and 256 kept; the other 44 are not handed out.
    EXPECT_EQ(nodes(present).size(), qsizetype(QtPortPoller::maxPorts));
    poller.pollNow();
    // Both listings are too long, yet a single line is expected: the poll after registration must
    // not repeat the message.
    EXPECT_EQ(
        log.lines(), QStringList { QStringLiteral("More than 256 serial ports; looking at the first 256") });
}

TEST(QtPortPoller, TheTimerPollsOnTheEventLoop)
{
    auto script = std::make_shared<Script>(Script { { {}, { corvellian } } });
    // A short interval this time, and no call to pollNow: the arrival has to come from the timer.
    QtPortPoller poller(std::chrono::milliseconds(20), [script] { return (*script)(); });
    ASSERT_TRUE(poller.createPort());
    QStringList arrived;
    ServiceIterator present = poller.registerForArrivals([&](ServiceIterator &b) { arrived << nodes(b); });
    // qWaitFor processes events while it waits, which the timer needs in order to fire. It returns
    // as soon as something arrives and gives up after five seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !arrived.isEmpty(); }, 5000));
    // More ticks may pass before the wait ends, but the script repeats its last listing, so they
    // add no second arrival.
    EXPECT_EQ(arrived, QStringList { QStringLiteral("/dev/ttyACM0") });
}

// What identification makes of the entries: the same walk and lines as on any registry.
struct EntryCase {
    const char *name;
    PortSighting sighting;
    std::optional<DeviceTypes> type;
    QStringList lines;
};

class PollerEntries : public ::testing::TestWithParam<EntryCase> { };

TEST_P(PollerEntries, IdentifiedFromTheReportedIds)
{
    const EntryCase &c = GetParam();
    // Built directly, without a poller; the handle 7 plays no part in the checks.
    const QtPortEntry entry(c.sighting, 7);
    EXPECT_EQ(entry.calloutDevice(), c.sighting.systemLocation);
    EXPECT_EQ(entry.portLocation(), c.sighting.usbPort);
    EXPECT_EQ(entry.properties().dictionary, QVariantMap()) << "the port itself is never examined";
    // A port with no USB details has no parent. Where there is one, it stands for the USB device:
    // it has the same port location, no callout device and nothing above it, so the walk ends
    // after one step.
    if (const auto parent = entry.parent()) {
        EXPECT_FALSE(parent->parent());
        EXPECT_FALSE(parent->calloutDevice());
        EXPECT_EQ(parent->portLocation(), c.sighting.usbPort);
    }
    // Started after the direct calls above, so that the lines compared are those of identifyDevice
    // alone.
    diag::Capture log;
    EXPECT_EQ(USBManager::identifyDevice(entry), c.type);
    EXPECT_EQ(log.lines(), c.lines);
}

// A USB port without ids, or a vendor without a product, is enough for the entry to have a parent,
// whose read then logs a failure. "noUsbAtAll" has nothing to walk to, so its list of lines is
// empty.
INSTANTIATE_TEST_SUITE_P(Entries, PollerEntries,
    ::testing::Values(EntryCase { "corvellian", corvellian, DeviceTypes::Corvellian,
                          identificationLines(fake::usbIdOf(DeviceTypes::Corvellian), "Corvellian") },
        EntryCase { "bootloader", bootloaderSameNode, DeviceTypes::DFU,
            identificationLines(fake::usbIdOf(DeviceTypes::DFU), "DFU") },
        EntryCase { "unknownProduct", port("/dev/ttyACM3", UsbId { corvellian.vendor.value(), 0x1234 }),
            std::nullopt, identificationLines(UsbId { corvellian.vendor.value(), 0x1234 }) },
        EntryCase { "usbPortButNoIds",
            PortSighting {
                QStringLiteral("/dev/ttyACM4"), std::nullopt, std::nullopt, {}, QStringLiteral("1-6") },
            std::nullopt,
            { QStringLiteral("Successfully created CFProperties"),
                QStringLiteral("Failed to get vendorID and productID from properties") } },
        EntryCase { "onlyTheVendor",
            PortSighting {
                QStringLiteral("/dev/ttyACM5"), corvellian.vendor, std::nullopt, {}, std::nullopt },
            std::nullopt,
            { QStringLiteral("Successfully created CFProperties"),
                QStringLiteral("Failed to get vendorID and productID from properties") } },
        EntryCase {
            "noUsbAtAll", PortSighting { QStringLiteral("/dev/ttyS0"), {}, {}, {}, {} }, std::nullopt, {} }),
    [](const auto &info) { return std::string(info.param.name); });

struct SysfsCase {
    const char *path;
    std::optional<QString> port;
};

class SysfsPort : public ::testing::TestWithParam<SysfsCase> { };

TEST_P(SysfsPort, NearestUsbDeviceAboveTheTty)
{
    EXPECT_EQ(usbPortOfSysfsPath(QString::fromLatin1(GetParam().path)), GetParam().port) << GetParam().path;
}

// The deepest directory named like a bus and port wins: with 1-2/1-2.3/1-2.3:1.0 the answer is
// 1-2.3, the device behind the hub and not the hub. Names with a colon are interfaces and do not
// count, so a path with 1-3:1.0 but no 1-3 gives nothing. Neither usb1 nor 1-2-3 has the right
// form, and an extra ttyUSB0 level in between does no harm.
INSTANTIATE_TEST_SUITE_P(Paths, SysfsPort,
    ::testing::Values(SysfsCase { "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/tty/ttyACM0",
                          QStringLiteral("1-3") },
        SysfsCase { "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0/tty/ttyACM1",
            QStringLiteral("1-2.3") },
        SysfsCase { "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1.4/3-1.4.2/3-1.4.2:1.2/tty/ttyACM2",
            QStringLiteral("3-1.4.2") },
        SysfsCase { "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/ttyUSB0/tty/ttyUSB0",
            QStringLiteral("2-1") },
        SysfsCase { "/sys/devices/platform/serial8250/tty/ttyS0", std::nullopt },
        SysfsCase { "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3:1.0/tty/ttyACM0", std::nullopt },
        SysfsCase { "", std::nullopt }, SysfsCase { "1-2-3/ttyACM0", std::nullopt }));

struct TwinCase {
    const char *name;
    QStringList listed;
    QStringList kept;
};

class DialInTwins : public ::testing::TestWithParam<TwinCase> { };

TEST_P(DialInTwins, OnlyTheCalloutNodeOfAPairIsKept)
{
    std::vector<PortSighting> ports;
    // The ports share their ids and have no serial number or USB port, so the node name is all
    // that can tell them apart.
    for (const QString &node : GetParam().listed)
        ports.push_back(PortSighting { node, corvellian.vendor, corvellian.product, {}, {} });
    QStringList kept;
    // Collected in the order returned, so the comparison also checks that the remaining ports keep
    // their places.
    for (const PortSighting &s : withoutDialInTwins(ports))
        kept << s.systemLocation;
    EXPECT_EQ(kept, GetParam().kept);
}

// On macOS one device appears as both /dev/cu.X and /dev/tty.X. The tty. node is dropped when a
// cu. node with the same ending is listed, before or after it. tty.usbmodem2201 next to
// cu.usbmodem1101 is no pair, so both stay. Linux names such as ttyACM0 have no dot after tty and
// are left alone, as are COM names.
INSTANTIATE_TEST_SUITE_P(Listings, DialInTwins,
    ::testing::Values(TwinCase { "macPair",
                          { QStringLiteral("/dev/cu.usbmodem1101"), QStringLiteral("/dev/tty.usbmodem1101") },
                          { QStringLiteral("/dev/cu.usbmodem1101") } },
        TwinCase { "dialInFirst",
            { QStringLiteral("/dev/tty.usbmodem1101"), QStringLiteral("/dev/cu.usbmodem1101") },
            { QStringLiteral("/dev/cu.usbmodem1101") } },
        TwinCase { "dialInWithoutTwinStays",
            { QStringLiteral("/dev/tty.usbmodem2201"), QStringLiteral("/dev/cu.usbmodem1101") },
            { QStringLiteral("/dev/tty.usbmodem2201"), QStringLiteral("/dev/cu.usbmodem1101") } },
        TwinCase { "linuxNamesUntouched", { QStringLiteral("/dev/ttyACM0"), QStringLiteral("/dev/ttyUSB0") },
            { QStringLiteral("/dev/ttyACM0"), QStringLiteral("/dev/ttyUSB0") } },
        TwinCase { "windowsNamesUntouched", { QStringLiteral("COM3"), QStringLiteral("COM4") },
            { QStringLiteral("COM3"), QStringLiteral("COM4") } }),
    [](const auto &info) { return std::string(info.param.name); });
