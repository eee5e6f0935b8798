// Smoke test of the emulated-device bench, seen the way the app's Linux
// adapters see it: libudev for discovery and hotplug, a plain tty for I/O.
#include "DeviceKinds.h"
#include "devicebench.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libudev.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace devicebench;
using namespace std::chrono_literals;

namespace {

constexpr int kTtyBase = 40; // keeps our lock files apart from other test binaries

// A missing attribute comes back from libudev as null, which must not reach a std::string
// constructor. It reads as "" here, so a comparison fails where the test would otherwise crash.
std::string attr(udev_device *dev, const char *name)
{
    const char *v = udev_device_get_sysattr_value(dev, name);
    return v ? v : "";
}

std::string prop(udev_device *dev, const char *name)
{
    const char *v = udev_device_get_property_value(dev, name);
    return v ? v : "";
}

struct Ids {
    std::string vendor, product;
};

// An id of the device kinds table as sysfs writes it.
Ids sysfsIds(UsbId id)
{
    char vendor[8], product[8];
    // sysfs ids are four lower-case hex digits with leading zeros, so 0x5e3 has to become "05e3"
    // for the string comparisons in the tests to hold.
    std::snprintf(vendor, sizeof vendor, "%04x", id.vendor);
    std::snprintf(product, sizeof product, "%04x", id.product);
    return { vendor, product };
}

// The same walk the app does: ancestors only, nearest first, first one that
// carries idVendor.
std::optional<Ids> ancestorIds(udev *u, const std::string &sysPath)
{
    udev_device *dev = udev_device_new_from_syspath(u, sysPath.c_str());
    if (!dev)
        return std::nullopt;
    std::optional<Ids> found;
    // The walk starts at the parent, so the tty itself is not looked at. Parents are borrowed from
    // `dev`: they are not unreferenced here and go away with it.
    for (udev_device *p = udev_device_get_parent(dev); p; p = udev_device_get_parent(p)) {
        if (udev_device_get_sysattr_value(p, "idVendor")) {
            // attr() copies both strings, which lets the result outlive the unref of `dev` below.
            found = Ids { attr(p, "idVendor"), attr(p, "idProduct") };
            break;
        }
    }
    udev_device_unref(dev);
    return found;
}

// Owns one descriptor for a tty node and closes it at the end of the scope. Copying is deleted
// because two owners would close the same descriptor twice. Opening can fail without an exception,
// so each test checks `fd` before it uses the object.
class Tty {
public:
    explicit Tty(const std::string &node)
        : fd(open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
    }
    ~Tty()
    {
        if (fd >= 0)
            close(fd);
    }
    Tty(const Tty &) = delete;
    Tty &operator=(const Tty &) = delete;

    // False covers an error as well as a full line, since the descriptor is non-blocking and a
    // write that finds no room returns at once.
    bool write1(std::uint8_t b) { return ::write(fd, &b, 1) == 1; }

    // Reads until `want` bytes arrived, the line hangs up or `timeout` passes.
    std::vector<std::uint8_t> read(size_t want, std::chrono::milliseconds timeout, bool *hungUp = nullptr)
    {
        std::vector<std::uint8_t> out;
        // One deadline covers the whole call, so an answer that arrives in pieces does not get a
        // new timeout with each piece.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p { fd, POLLIN, 0 };
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to go on.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            std::uint8_t buf[64];
            // Up to 64 bytes are taken whatever `want` says, so the result can be longer than
            // asked for. Surplus bytes that arrive together with the answer therefore show up in
            // the tests' exact comparisons.
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                out.insert(out.end(), buf, buf + n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // End of file and errors such as EIO both count as a hang-up. The flag is only
                // ever set to true, so the caller has to start it at false. Bytes read before the
                // hang-up are still returned.
                if (hungUp)
                    *hungUp = true;
                break;
            }
        }
        return out;
    }

    int fd;
};

// Gives each test a bench of its own and a libudev context, released in reverse order. Where the
// bench cannot run, SetUp skips: the test body is left out, but TearDown still runs.
class DeviceBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = Bench::unavailableReason(); !why.empty())
            GTEST_SKIP() << why;
        bench = std::make_unique<Bench>(BenchOptions { kTtyBase, 5s });
        u = udev_new();
    }
    void TearDown() override
    {
        // Still null when SetUp skipped before creating the context.
        if (u)
            udev_unref(u);
        bench.reset();
    }

    std::unique_ptr<Bench> bench;
    udev *u = nullptr;
};

TEST_F(DeviceBench, EnumeratesCorvellianWithUdevStyleProperties)
{
    const int id = bench->plug(deviceOf(Kind::Corvellian));
    const auto st = bench->device(id);
    ASSERT_TRUE(st);
    // The first device plugged gets the base number, here ttyACM40.
    EXPECT_EQ(st->ttyName, "ttyACM" + std::to_string(kTtyBase));

    udev_enumerate *e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, "tty");
    udev_enumerate_scan_devices(e);
    std::vector<std::string> found;
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
        // The entry's name is the device's syspath. It is copied because the list belongs to the
        // enumeration, which is released right after the loop.
        found.push_back(udev_list_entry_get_name(entry));
    }
    udev_enumerate_unref(e);
    // One device was plugged, so a second match would mean that ttys from outside this bench show
    // up in the scan.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], st->sysPath);

    udev_device *tty = udev_device_new_from_syspath(u, st->sysPath.c_str());
    ASSERT_TRUE(tty);
    EXPECT_EQ(std::string(udev_device_get_subsystem(tty)), "tty");
    EXPECT_EQ(std::string(udev_device_get_devnode(tty)), st->devNode);
    const Ids corvellian = sysfsIds(devicekinds::byType(DeviceTypes::Corvellian)->usb);
    EXPECT_EQ(prop(tty, "ID_VENDOR_ID"), corvellian.vendor);
    EXPECT_EQ(prop(tty, "ID_MODEL_ID"), corvellian.product);
    // The short serial is eight upper-case hex digits: 0000012A is 298 in decimal.
    EXPECT_EQ(prop(tty, "ID_SERIAL_SHORT"), "0000012A");

    // From here the chain is checked link by link: tty, USB interface, USB device, root hub, PCI
    // controller. All of these parents are borrowed from `tty` and stay valid until its unref at
    // the end.
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    ASSERT_TRUE(usb);
    EXPECT_EQ(attr(usb, "idVendor"), corvellian.vendor);
    EXPECT_EQ(attr(usb, "idProduct"), corvellian.product);
    EXPECT_EQ(attr(usb, "manufacturer"), "Corvellian Ltd");
    udev_device *iface = udev_device_get_parent(tty);
    ASSERT_TRUE(iface);
    EXPECT_EQ(std::string(udev_device_get_devtype(iface)), "usb_interface");
    udev_device *hub = udev_device_get_parent(usb);
    ASSERT_TRUE(hub);
    EXPECT_EQ(std::string(udev_device_get_sysname(hub)), "usb1");
    udev_device *pci = udev_device_get_parent(hub);
    ASSERT_TRUE(pci);
    EXPECT_EQ(std::string(udev_device_get_subsystem(pci)), "pci");
    udev_device_unref(tty);
}

struct KindRow {
    Kind kind;
    std::optional<Ids> nearestIds; // first ancestor carrying idVendor
};

class DeviceBenchKinds : public DeviceBench, public ::testing::WithParamInterface<KindRow> { };

TEST_P(DeviceBenchKinds, ParentWalkFindsTheKindsIdentifiers)
{
    const KindRow row = GetParam();
    const int id = bench->plug(deviceOf(row.kind));
    const auto st = bench->device(id);
    ASSERT_TRUE(st);
    const auto ids = ancestorIds(u, st->sysPath);
    // Presence is compared first and ends the test on a mismatch. Past this line a set `ids`
    // implies a set `row.nearestIds`, which makes the dereferences below valid.
    ASSERT_EQ(ids.has_value(), row.nearestIds.has_value());
    if (ids) {
        EXPECT_EQ(ids->vendor, row.nearestIds->vendor);
        EXPECT_EQ(ids->product, row.nearestIds->product);
    }
}

// The bootloader has an id pair of its own, stored in the Corvellian entry of the table. The
// non-numeric row shows that ids travel as plain text: "zz15" is no hex number and must still
// arrive unchanged.
INSTANTIATE_TEST_SUITE_P(Kinds, DeviceBenchKinds,
    ::testing::Values(
        KindRow { Kind::Corvellian, sysfsIds(devicekinds::byType(DeviceTypes::Corvellian)->usb) },
        KindRow { Kind::Tessaline, sysfsIds(devicekinds::byType(DeviceTypes::Tessaline)->usb) },
        KindRow { Kind::Bootloader, sysfsIds(devicekinds::byType(DeviceTypes::Corvellian)->bootloader) },
        KindRow { Kind::ForeignVendor, Ids { "2341", "0043" } },
        KindRow { Kind::UnknownProduct,
            Ids { sysfsIds(devicekinds::byType(DeviceTypes::Corvellian)->usb).vendor, "1234" } },
        // Without identifiers the walk goes on to the root hub.
        KindRow { Kind::MissingIds, Ids { "1d6b", "0002" } },
        KindRow { Kind::NonNumericIds, Ids { "zz15", "19x8" } }, KindRow { Kind::NoUsbParent, std::nullopt }),
    [](const auto &info) { return std::string(kindName(info.param.kind)); });

// The two flags describe three outcomes: both set for the exact packet, only `expectBytes` for
// garbage of the same length, neither for silence.
struct AnswerRow {
    const char *name;
    Answer answer;
    bool expectPacket; // the exact info packet
    bool expectBytes; // anything at all
};

class DeviceBenchAnswers : public DeviceBench, public ::testing::WithParamInterface<AnswerRow> { };

TEST_P(DeviceBenchAnswers, InfoRequestIsAnsweredAsConfigured)
{
    const AnswerRow row = GetParam();
    const Firmware fw { 3, 14, 0xDEADBEEF };
    DeviceSpec spec = deviceOf(Kind::Tessaline, fw);
    spec.answer = row.answer;
    spec.answerDelay = 200ms;
    const int id = bench->plug(spec);
    Tty tty(bench->device(id)->devNode);
    ASSERT_GE(tty.fd, 0) << std::strerror(errno);
    ASSERT_TRUE(tty.write1(0x10));
    // 14 bytes is the length of an info packet. A row that expects silence always waits out its
    // whole timeout, so it gets 600 ms, three times the answer delay, while the others return as
    // soon as the bytes are there.
    const auto got = tty.read(14, row.expectBytes ? 3s : 600ms);
    if (row.expectPacket) {
        EXPECT_EQ(got, infoPacket(fw));
    } else if (row.expectBytes) {
        ASSERT_EQ(got.size(), 14u);
        // An info packet begins with two zero bytes; garbage must not, or it could pass for the
        // start of one.
        EXPECT_FALSE(got[0] == 0 && got[1] == 0);
    } else {
        EXPECT_TRUE(got.empty());
    }
    // The bench records what it receives on its own time, and a silent device sends nothing to
    // synchronise on, hence the wait before the exact comparison.
    EXPECT_TRUE(Bench::waitFor([&] { return !bench->device(id)->received.empty(); }, 2s));
    EXPECT_EQ(bench->device(id)->received, std::vector<std::uint8_t> { 0x10 });
}

INSTANTIATE_TEST_SUITE_P(Answers, DeviceBenchAnswers,
    ::testing::Values(AnswerRow { "Normal", Answer::Normal, true, true },
        AnswerRow { "Late", Answer::Late, true, true },
        AnswerRow { "InPieces", Answer::InPieces, true, true },
        AnswerRow { "Garbage", Answer::Garbage, false, true },
        AnswerRow { "Silent", Answer::Silent, false, false }),
    [](const auto &info) { return std::string(info.param.name); });

// A stray 0x00 from the line before the first answer, whose last byte is late; the next answer is
// the packet alone.
TEST_F(DeviceBench, StrayZeroAndALateLastByteOnTheFirstAnswerOnly)
{
    const Firmware fw { 1, 7, 0x12A };
    DeviceSpec spec = deviceOf(Kind::Corvellian, fw);
    spec.answer = Answer::StrayZeroLateLastByte;
    spec.answerDelay = 300ms;
    const int id = bench->plug(spec);
    Tty tty(bench->device(id)->devNode);
    ASSERT_GE(tty.fd, 0) << std::strerror(errno);
    // Taken before the write, so the measured span cannot come out shorter than the real delay and
    // the lower bound below holds on a slow machine too.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(tty.write1(0x10));
    // 15 is the stray zero plus the 14 bytes of the packet. As the packet itself starts with two
    // zeros, the reader sees three in a row.
    auto got = tty.read(15, 3s);
    const auto lastByte = std::chrono::steady_clock::now() - asked;
    std::vector<std::uint8_t> expected { 0x00 };
    const auto packet = infoPacket(fw);
    expected.insert(expected.end(), packet.begin(), packet.end());
    EXPECT_EQ(got, expected);
    EXPECT_GE(lastByte, 300ms);

    ASSERT_TRUE(tty.write1(0x10));
    // Asking for 14 is enough here: a stray zero in front would shift the packet by one byte and
    // break the comparison.
    EXPECT_EQ(tty.read(14, 3s), packet);
    EXPECT_TRUE(Bench::waitFor([&] { return bench->device(id)->received.size() == 2; }, 2s));
}

TEST(DeviceBenchPacket, InfoPacketLayoutIsLittleEndian)
{
    // Each value has distinct bytes, so a swapped order cannot go unnoticed. From offset 6 on,
    // 0x0102 is stored as 02 01, 0x0304 as 04 03 and the four-byte 0x05060708 as 08 07 06 05.
    const auto p = infoPacket({ 0x0102, 0x0304, 0x05060708 });
    ASSERT_EQ(p.size(), 14u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ((std::vector<std::uint8_t>(p.begin() + 6, p.end())),
        (std::vector<std::uint8_t> { 0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05 }));
}

// Events of the tty subsystem in arrival order, as "add ttyACM40".
std::vector<std::string> drainMonitor(udev_monitor *mon, std::chrono::milliseconds timeout, size_t want)
{
    std::vector<std::string> events;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (events.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p { udev_monitor_get_fd(mon), POLLIN, 0 };
        // Waiting in slices of 50 ms brings the loop back to its deadline check, so a call may
        // overrun `timeout` by about one slice.
        if (poll(&p, 1, 50) <= 0)
            continue;
        // Takes everything already queued, even beyond `want`. An unexpected extra event then
        // makes the comparison in the test fail. Each received device is owned by this loop and
        // released after its name is copied.
        while (udev_device *dev = udev_monitor_receive_device(mon)) {
            events.push_back(std::string(udev_device_get_action(dev)) + " " + udev_device_get_sysname(dev));
            udev_device_unref(dev);
        }
    }
    return events;
}

TEST_F(DeviceBench, DfuCommandHangsUpAndTheBootloaderTakesTheSameName)
{
    udev_monitor *mon = udev_monitor_new_from_netlink(u, "udev");
    ASSERT_TRUE(mon);
    // The filter goes in before receiving is enabled, and both happen before the plug, so that the
    // first "add" is neither missed nor mixed with events of other subsystems.
    udev_monitor_filter_add_match_subsystem_devtype(mon, "tty", nullptr);
    ASSERT_EQ(udev_monitor_enable_receiving(mon), 0);

    DeviceSpec spec = deviceOf(Kind::Corvellian, { 2, 1, 77 });
    spec.bootloaderDelay = 200ms;
    const int id = bench->plug(spec);
    const std::string name = bench->device(id)->ttyName;
    // Also takes this event off the queue, so the later call sees only what the restart causes.
    EXPECT_EQ(drainMonitor(mon, 2s, 1), std::vector<std::string> { "add " + name });

    Tty tty(bench->device(id)->devNode);
    ASSERT_GE(tty.fd, 0);
    // A repeated command reaches a device that is already restarting.
    const std::uint8_t twice[] = { 0x08, 0x08 };
    // Both commands go out in a single write, so the second is already on the line when the first
    // one is handled. The count of plugged devices further down checks that only one bootloader
    // came of it.
    ASSERT_EQ(::write(tty.fd, twice, sizeof twice), 2);
    bool hungUp = false;
    // No data is expected; the read serves to wait until the line hangs up.
    tty.read(1, 3s, &hungUp);
    EXPECT_TRUE(hungUp) << "the tty should hang up like a vanished USB device";

    // The old descriptor is still open at this point, and the bootloader must get the same tty
    // name nevertheless.
    EXPECT_EQ(drainMonitor(mon, 3s, 2), (std::vector<std::string> { "remove " + name, "add " + name }));
    const auto boot = bench->plugged(Kind::Bootloader);
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->ttyName, name);
    EXPECT_FALSE(bench->device(id)->plugged);
    // The serial given to the original device, 77, shows that the bootloader is the same unit
    // restarted.
    EXPECT_EQ(boot->firmware.serial, 77u);
    const auto ids = ancestorIds(u, boot->sysPath);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->product, sysfsIds(devicekinds::byType(DeviceTypes::Corvellian)->bootloader).product);
    // Twice the bootloader delay of 200 ms, so a second restart caused by the repeated command
    // would have appeared by now.
    std::this_thread::sleep_for(400ms);
    int pluggedCount = 0;
    for (const auto &d : bench->devices())
        pluggedCount += d.plugged ? 1 : 0;
    EXPECT_EQ(pluggedCount, 1);

    // The new node is a fresh tty; the bootloader does not answer 0x10.
    Tty again(boot->devNode);
    ASSERT_GE(again.fd, 0);
    ASSERT_TRUE(again.write1(0x10));
    EXPECT_TRUE(again.read(1, 400ms).empty());
    udev_monitor_unref(mon);
}

TEST_F(DeviceBench, PlugAndUnplugAnnounceTheWholeChainInKernelOrder)
{
    udev_monitor *mon = udev_monitor_new_from_netlink(u, "udev");
    ASSERT_TRUE(mon);
    // No subsystem filter this time, because the events of the USB device and its interface are to
    // be seen as well as those of the tty.
    ASSERT_EQ(udev_monitor_enable_receiving(mon), 0);
    const int id = bench->plug(deviceOf(Kind::Corvellian));
    // A copy of the state, since the paths and names are still needed after the unplug.
    const auto st = *bench->device(id);
    // Parents are announced before their children: the device 1-1, its interface 1-1:1.0, then the
    // tty. Removal runs the other way round, so a listener does not see a child whose parent has
    // already gone.
    EXPECT_EQ(drainMonitor(mon, 2s, 3),
        (std::vector<std::string> { "add 1-1", "add 1-1:1.0", "add " + st.ttyName }));
    bench->unplug(id);
    const auto events = drainMonitor(mon, 2s, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "remove " + st.ttyName);
    EXPECT_EQ(events[1], "remove 1-1:1.0");
    EXPECT_EQ(events[2], "remove 1-1");
    // The node's file lives under the bench's root directory, so this plain path lookup needs the
    // prefix.
    EXPECT_EQ(access((bench->rootDir() + st.devNode).c_str(), F_OK), -1);
    udev_device *gone = udev_device_new_from_syspath(u, st.sysPath.c_str());
    EXPECT_EQ(gone, nullptr);
    if (gone)
        udev_device_unref(gone);

    // Same name again, and it is a working tty.
    const int id2 = bench->plug(deviceOf(Kind::Tessaline, { 9, 9, 9 }));
    // The tty number is free again after the unplug and is reused, unlike default USB ports, which
    // are not handed out twice.
    EXPECT_EQ(bench->device(id2)->ttyName, st.ttyName);
    Tty tty(bench->device(id2)->devNode);
    ASSERT_GE(tty.fd, 0);
    ASSERT_TRUE(tty.write1(0x10));
    EXPECT_EQ(tty.read(14, 2s), infoPacket({ 9, 9, 9 }));
    udev_monitor_unref(mon);
}

TEST_F(DeviceBench, ModemLinesAreEmulatedAndTermiosPassesThrough)
{
    const int id = bench->plug(deviceOf(Kind::Corvellian));
    const std::string node = bench->device(id)->devNode;
    Tty tty(node);
    ASSERT_GE(tty.fd, 0);

    termios t {};
    ASSERT_EQ(tcgetattr(tty.fd, &t), 0) << std::strerror(errno);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    ASSERT_EQ(tcsetattr(tty.fd, TCSANOW, &t), 0) << std::strerror(errno);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));

    // Opening the node does not raise DTR on the bench; it changes only by the explicit ioctls
    // below.
    EXPECT_FALSE(bench->modemLines(node).dtr);
    int bits = TIOCM_DTR;
    // TIOCMBIS raises only the lines named in `bits` and TIOCMBIC lowers only those. That is why
    // RTS must still read low here, and why it stays up below when DTR is dropped.
    ASSERT_EQ(ioctl(tty.fd, TIOCMBIS, &bits), 0) << std::strerror(errno);
    EXPECT_TRUE(bench->modemLines(node).dtr);
    EXPECT_FALSE(bench->modemLines(node).rts);

    int got = 0;
    ASSERT_EQ(ioctl(tty.fd, TIOCMGET, &got), 0);
    EXPECT_TRUE(got & TIOCM_DTR);
    EXPECT_FALSE(got & TIOCM_RTS);

    bits = TIOCM_RTS;
    ASSERT_EQ(ioctl(tty.fd, TIOCMBIS, &bits), 0);
    bits = TIOCM_DTR;
    ASSERT_EQ(ioctl(tty.fd, TIOCMBIC, &bits), 0);
    EXPECT_FALSE(bench->modemLines(node).dtr);
    EXPECT_TRUE(bench->modemLines(node).rts);

    bits = 0;
    // TIOCMSET replaces the whole set of lines, so a zero also lowers RTS, which was still up.
    ASSERT_EQ(ioctl(tty.fd, TIOCMSET, &bits), 0);
    EXPECT_EQ(bench->modemLines(node).raw, 0);
}

// ---- USB ports ----

// The sysname of the nearest USB device above a tty, as the app's port location reads it.
std::string usbPortOf(udev *u, const std::string &ttySysPath)
{
    udev_device *tty = udev_device_new_from_syspath(u, ttySysPath.c_str());
    // A text that cannot equal a port name keeps a vanished tty apart from a tty without a USB
    // ancestor, which gives "".
    if (!tty)
        return "(no tty)";
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    std::string name = usb ? udev_device_get_sysname(usb) : "";
    udev_device_unref(tty);
    return name;
}

TEST_F(DeviceBench, EachPlugHasItsOwnPortAndHubsAppearForNestedOnes)
{
    const int a = bench->plug(deviceOf(Kind::Corvellian));
    const int b = bench->plug(deviceOf(Kind::Tessaline));
    EXPECT_EQ(bench->device(a)->port, "1-1");
    EXPECT_EQ(bench->device(b)->port, "1-2");
    bench->unplug(a);
    // Port 1-1 is free again by now, yet the next default port is 1-3.
    const int c = bench->plug(deviceOf(Kind::Corvellian));
    EXPECT_EQ(bench->device(c)->port, "1-3") << "a default port is never handed out twice";

    DeviceSpec nested = deviceOf(Kind::Bootloader);
    nested.port = "1-4.2";
    const auto st = bench->device(bench->plug(nested));
    EXPECT_EQ(st->port, "1-4.2");
    // Only 1-4.2 was asked for; the hub 1-4 in the path was created along with it.
    EXPECT_EQ(st->usbSysPath, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4.2");
    EXPECT_EQ(usbPortOf(u, st->sysPath), "1-4.2");
    for (const auto &d : { *bench->device(b), *bench->device(c) })
        EXPECT_EQ(usbPortOf(u, d.sysPath), d.port);

    // The hub is a USB device of its own between the device and the root hub.
    udev_device *dev = udev_device_new_from_syspath(u, st->usbSysPath.c_str());
    ASSERT_TRUE(dev);
    udev_device *hub = udev_device_get_parent(dev);
    ASSERT_TRUE(hub);
    EXPECT_EQ(std::string(udev_device_get_sysname(hub)), "1-4");
    EXPECT_EQ(attr(hub, "idVendor"), "05e3");
    // 09 is the USB class code for hubs.
    EXPECT_EQ(attr(hub, "bDeviceClass"), "09");
    udev_device_unref(dev);

    DeviceSpec sibling = deviceOf(Kind::Corvellian);
    // Port 1-4 is already in use, but by a hub, so a second device may go behind it. Behind an
    // ordinary device the plug is refused, as the "behindADevice" row below shows.
    sibling.port = "1-4.3";
    EXPECT_EQ(bench->device(bench->plug(sibling))->usbSysPath,
        "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4.3")
        << "a second device behind the same hub";

    const std::string noUsb = bench->device(bench->plug(deviceOf(Kind::NoUsbParent)))->port;
    EXPECT_EQ(noUsb, "");
}

struct BadPortRow {
    const char *name;
    std::string port;
    bool malformed; // invalid_argument; otherwise runtime_error (taken)
};

class DeviceBenchBadPorts : public DeviceBench, public ::testing::WithParamInterface<BadPortRow> { };

TEST_P(DeviceBenchBadPorts, PlugIsRefusedAndLeavesNothing)
{
    // Occupies 1-2 for the rows "taken" and "behindADevice". Both names are well formed and fail
    // only because of this device.
    DeviceSpec first = deviceOf(Kind::Corvellian);
    first.port = "1-2";
    bench->plug(first);
    DeviceSpec spec = deviceOf(Kind::Tessaline);
    spec.port = GetParam().port;
    // The two exception types are unrelated, as invalid_argument derives from logic_error. A row
    // therefore cannot pass with the other row type's exception.
    if (GetParam().malformed)
        EXPECT_THROW(bench->plug(spec), std::invalid_argument);
    else
        EXPECT_THROW(bench->plug(spec), std::runtime_error);
    // Counts what is still plugged after the refusal: only the first device may be there, with no
    // half-created second one.
    int plugged = 0;
    for (const auto &d : bench->devices())
        plugged += d.plugged ? 1 : 0;
    EXPECT_EQ(plugged, 1);
}

INSTANTIATE_TEST_SUITE_P(Ports, DeviceBenchBadPorts,
    ::testing::Values(BadPortRow { "taken", "1-2", false }, BadPortRow { "behindADevice", "1-2.1", false },
        BadPortRow { "otherBus", "2-1", true }, BadPortRow { "noPort", "1-", true },
        BadPortRow { "portZero", "1-0", true }, BadPortRow { "trailingDot", "1-3.", true },
        BadPortRow { "notANumber", "1-x", true }, BadPortRow { "interface", "1-3:1.0", true }),
    [](const auto &info) { return std::string(info.param.name); });

// Reads one reply line from a bootloader, "" on timeout or hang-up.
std::string replyLine(Tty &tty, std::chrono::milliseconds timeout, bool *hungUp = nullptr)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A remainder below one millisecond truncates to zero, for which read() would return
        // without polling; the minimum gives it one last look.
        const auto got = tty.read(1, std::max(left, 1ms), hungUp);
        // Nothing arrived before the deadline or the line hung up. A line begun but not ended is
        // dropped, and only `hungUp` tells the two cases apart.
        if (got.empty())
            return "";
        for (const std::uint8_t c : got) {
            // The newline is not part of the result. Bytes that follow it in the same read are
            // discarded, so this suits one request and one reply at a time.
            if (c == '\n')
                return line;
            line.push_back(static_cast<char>(c));
        }
    }
    return "";
}

bool writeLine(Tty &tty, const std::string &line)
{
    const std::string text = line + "\n";
    return ::write(tty.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A device restarted into its bootloader, then one flash request, for each bootloader behaviour.
struct AfterFlashRow {
    const char *name;
    AfterFlash after;
    std::string reply; // the bootloader's answer, "" for none (hang-up)
    std::optional<Kind> bootsAs; // what comes back on the same port; none: nothing
    // Compared only when `bootsAs` is set; the other rows leave it empty.
    Firmware bootsWith;
};

class DeviceBenchAfterFlash : public DeviceBench, public ::testing::WithParamInterface<AfterFlashRow> { };

TEST_P(DeviceBenchAfterFlash, FlashRequestOutcome)
{
    const AfterFlashRow row = GetParam();
    // With the lowest tty and port occupied, the device under test sits at 1-3.1, a place no
    // default choice would give. Finding the bootloader there shows that the port was kept.
    bench->plug(deviceOf(Kind::Tessaline)); // takes the lowest tty and port first
    DeviceSpec spec = deviceOf(Kind::Corvellian, { 1, 7, 298 });
    spec.port = "1-3.1";
    spec.bootloaderDelay = 100ms;
    spec.flashDuration = 50ms;
    spec.rebootDelay = 100ms;
    spec.afterFlash = row.after;
    const int id = bench->plug(spec);
    {
        // The inner scope closes this descriptor as soon as the restart command is written, before
        // the bootloader's node is opened.
        Tty tty(bench->device(id)->devNode);
        ASSERT_GE(tty.fd, 0);
        ASSERT_TRUE(tty.write1(0x08));
    }
    const auto boot = bench->waitForPlugged(Kind::Bootloader, 3s);
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->port, "1-3.1") << "the bootloader comes up where the device was";
    EXPECT_EQ(usbPortOf(u, boot->sysPath), "1-3.1");

    Tty tty(boot->devNode);
    ASSERT_GE(tty.fd, 0);
    termios t {};
    ASSERT_EQ(tcgetattr(tty.fd, &t), 0);
    // Raw mode keeps the line discipline from echoing the reply back to the bootloader or
    // rewriting line ends in the request.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(tty.fd, TCSANOW, &t), 0);
    ASSERT_TRUE(writeLine(tty, "FLASH kind=Corvellian version=1.8"));
    bool hungUp = false;
    EXPECT_EQ(replyLine(tty, 3s, &hungUp), row.reply);
    // The reply and the counter are not read at the same moment, and a vanishing bootloader sends
    // no reply at all, so the count is polled.
    EXPECT_TRUE(Bench::waitFor([&] { return bench->device(boot->id)->flashRequests == 1; }, 2s));

    if (row.bootsAs) {
        const auto back = bench->waitForPlugged(*row.bootsAs, 3s);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->port, "1-3.1");
        // The request names 1.8. "BootNew" comes back with it, while "BootOld" also replies OK but
        // returns as 1.7, so the reply alone does not tell whether the version changed.
        EXPECT_EQ(back->firmware.major, row.bootsWith.major);
        EXPECT_EQ(back->firmware.minor, row.bootsWith.minor);
        EXPECT_EQ(back->firmware.serial, 298u) << "the serial number survives the flash";
        EXPECT_FALSE(bench->device(boot->id)->plugged);
    } else if (row.after == AfterFlash::StayInBootloader) {
        std::this_thread::sleep_for(400ms); // longer than a reboot would take
        EXPECT_TRUE(bench->device(boot->id)->plugged);
        ASSERT_TRUE(writeLine(tty, "FLASH kind=Corvellian version=1.8"));
        EXPECT_EQ(replyLine(tty, 3s), row.reply) << "it takes another request";
    } else {
        // An empty reply could also be a timeout; the flag proves that the line really went away.
        EXPECT_TRUE(hungUp);
        // Flashing and rebooting take 150 ms together in this spec, so a device that meant to
        // return would be back by now.
        std::this_thread::sleep_for(600ms);
        EXPECT_FALSE(bench->device(boot->id)->plugged);
        EXPECT_FALSE(bench->plugged(Kind::Corvellian)) << "never comes back";
        EXPECT_FALSE(bench->plugged(Kind::Bootloader));
    }
}

INSTANTIATE_TEST_SUITE_P(Behaviours, DeviceBenchAfterFlash,
    ::testing::Values(AfterFlashRow { "BootNew", AfterFlash::BootNew, "OK", Kind::Corvellian, { 1, 8, 298 } },
        AfterFlashRow { "BootOld", AfterFlash::BootOld, "OK", Kind::Corvellian, { 1, 7, 298 } },
        AfterFlashRow {
            "StayInBootloader", AfterFlash::StayInBootloader, "ERR flash failed", std::nullopt, {} },
        AfterFlashRow { "Vanish", AfterFlash::Vanish, "", std::nullopt, {} }),
    [](const auto &info) { return std::string(info.param.name); });

// These bootloaders were plugged as such, with no earlier device whose kind they could return to.
// The kind therefore comes from the request, and the version from the request or from the given
// firmware.
TEST_F(DeviceBench, BareBootloaderBootsWhatItIsToldOrTheFirmwareItHad)
{
    DeviceSpec fresh = bootloaderOn("1-5", { 0, 0, 0x51 });
    fresh.flashDuration = 20ms;
    fresh.rebootDelay = 50ms;
    DeviceSpec stuck = bootloaderOn("1-6", { 2, 5, 0x52 });
    stuck.flashDuration = 20ms;
    stuck.rebootDelay = 50ms;
    // Requested is 3.0, but this one keeps the 2.5 it was created with, while `fresh` goes from
    // 0.0 to 3.0.
    stuck.afterFlash = AfterFlash::BootOld;
    for (const DeviceSpec &spec : { fresh, stuck }) {
        const auto st = bench->device(bench->plug(spec));
        EXPECT_EQ(st->port, spec.port);
        Tty tty(st->devNode);
        ASSERT_GE(tty.fd, 0);
        ASSERT_TRUE(writeLine(tty, "FLASH kind=Tessaline version=3.0"));
        EXPECT_EQ(replyLine(tty, 3s), "OK");
    }
    // Both reboots run on their own after the replies, so the test waits until two Tessaline
    // devices are plugged at once.
    ASSERT_TRUE(Bench::waitFor(
        [&] {
            int n = 0;
            for (const auto &d : bench->devices())
                n += d.plugged && d.kind == Kind::Tessaline ? 1 : 0;
            return n == 2;
        },
        3s));
    for (const auto &d : bench->devices()) {
        // The list also keeps devices that have gone, among them the two bootloaders, so they are
        // passed over.
        if (!d.plugged)
            continue;
        if (d.port == "1-5") {
            EXPECT_EQ(d.firmware.major, 3);
            EXPECT_EQ(d.firmware.serial, 0x51u);
        } else {
            EXPECT_EQ(d.port, "1-6");
            EXPECT_EQ(d.firmware.major, 2) << "BootOld without a known kind: the requested kind, old version";
            EXPECT_EQ(d.firmware.minor, 5);
        }
    }
}

TEST_F(DeviceBench, ASecondBootloaderCanBePluggedWhileADeviceRestarts)
{
    DeviceSpec spec = deviceOf(Kind::Corvellian, { 1, 7, 298 });
    spec.port = "1-2";
    // Long enough to leave a gap in which the device has gone and its bootloader is not there yet;
    // the second bootloader is plugged into that gap.
    spec.bootloaderDelay = 800ms;
    const int id = bench->plug(spec);
    {
        Tty tty(bench->device(id)->devNode);
        ASSERT_GE(tty.fd, 0);
        ASSERT_TRUE(tty.write1(0x08));
    }
    ASSERT_TRUE(Bench::waitFor([&] { return !bench->device(id)->plugged; }, 3s));
    const int other = bench->plug(bootloaderOn("1-5"));
    EXPECT_FALSE(bench->plugged(Kind::Corvellian));
    // Looks for the port as well as the kind, since the bootloader on 1-5 is already plugged and
    // would satisfy a search by kind alone.
    ASSERT_TRUE(Bench::waitFor(
        [&] {
            for (const auto &d : bench->devices())
                if (d.plugged && d.kind == Kind::Bootloader && d.port == "1-2")
                    return true;
            return false;
        },
        3s));
    const auto theirs = bench->device(other);
    EXPECT_TRUE(theirs->plugged);
    EXPECT_EQ(usbPortOf(u, theirs->sysPath), "1-5");
    for (const auto &d : bench->devices())
        if (d.plugged && d.port == "1-2") {
            EXPECT_EQ(usbPortOf(u, d.sysPath), "1-2");
            // The first device's tty number was free when the second bootloader came, so either
            // may end up with it. What matters is that they do not share one.
            EXPECT_NE(d.ttyName, theirs->ttyName);
        }
}

} // namespace
