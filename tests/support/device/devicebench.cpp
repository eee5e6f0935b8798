// GLib and umockdev live only in this file: their headers clash with Qt's
// "signals" keyword, and devicebench.h is included by Qt tests.
#include "devicebench.h"

#include "DeviceKinds.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <glib-unix.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <umockdev.h>
#include <unistd.h>

namespace devicebench {

namespace {

// One row of the table behind every lookup by kind. An id that is std::nullopt makes record()
// leave the attribute out altogether, which is a different case from an id that is present but
// unreadable as hex, such as "zz15".
struct KindInfo {
    Kind kind;
    const char *name;
    std::optional<std::string> vendor; // idVendor attribute, none: no such attribute
    std::optional<std::string> product; // idProduct attribute
    const char *manufacturer;
    const char *productName;
};

// As sysfs writes an id: four lower-case hexadecimal digits.
std::string sysfsId(std::uint16_t id)
{
    // For example 0x0043 gives "0043". Four digits are the most a 16-bit value can need, so with
    // the terminator the text fits the buffer.
    char text[8];
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

// Ours with the ids of the device kinds table; the others are what the updater must leave alone.
const std::vector<KindInfo> &kinds()
{
    // Built on first use and constant afterwards, so the references and name pointers handed out
    // stay valid until exit. Both byType() results are dereferenced unchecked: the device kinds
    // table must have an entry for Corvellian and for Tessaline.
    static const std::vector<KindInfo> all = [] {
        const UsbId corvellian = devicekinds::byType(DeviceTypes::Corvellian)->usb;
        const UsbId tessaline = devicekinds::byType(DeviceTypes::Tessaline)->usb;
        const UsbId bootloader = devicekinds::byType(DeviceTypes::Corvellian)->bootloader;
        return std::vector<KindInfo> {
            { Kind::Corvellian, "Corvellian", sysfsId(corvellian.vendor), sysfsId(corvellian.product),
                "Corvellian Ltd", "Corvellian" },
            { Kind::Tessaline, "Tessaline", sysfsId(tessaline.vendor), sysfsId(tessaline.product),
                "Corvellian Ltd", "Tessaline" },
            { Kind::Bootloader, "Bootloader", sysfsId(bootloader.vendor), sysfsId(bootloader.product),
                "Nordic Semiconductor", "Open DFU Bootloader" },
            { Kind::ForeignVendor, "ForeignVendor", "2341", "0043", "Arduino (www.arduino.cc)",
                "Arduino Uno" },
            { Kind::UnknownProduct, "UnknownProduct", sysfsId(corvellian.vendor), "1234", "Corvellian Ltd",
                "Prototype" },
            { Kind::MissingIds, "MissingIds", std::nullopt, std::nullopt, "Unknown", "Unknown" },
            { Kind::NonNumericIds, "NonNumericIds", "zz15", "19x8", "Unknown", "Unknown" },
            { Kind::NoUsbParent, "NoUsbParent", std::nullopt, std::nullopt, "", "" },
        };
    }();
    return all;
}

// A kind without a row falls back to the first one, Corvellian, instead of failing. A new Kind
// value therefore needs its row in kinds(), or it shows up as a Corvellian device.
const KindInfo &info(Kind kind)
{
    for (const auto &k : kinds())
        if (k.kind == kind)
            return k;
    return kinds().front();
}

// Decides what the emulated bootloader accepts as an image. Apart from Bootloader itself each kind
// passes, the foreign and malformed ones included, so a flash can also turn a device into one of
// those.
bool isNormalFirmware(Kind kind)
{
    return kind != Kind::Bootloader;
}

// Full sysfs path that sysPathOfPort() builds on. The records below name the same node without
// "/sys", so the two have to change together, or plugged devices would have no parent.
constexpr const char *kRootHub = "/sys/devices/pci0000:00/0000:00:14.0/usb1";

// The host controller and its root hub: present for the whole bench.
constexpr const char *kControllerRecord = "P: /devices/pci0000:00/0000:00:14.0\n"
                                          "E: DRIVER=xhci_hcd\n"
                                          "E: PCI_CLASS=C0330\n"
                                          "E: PCI_ID=8086:A36D\n"
                                          "E: PCI_SLOT_NAME=0000:00:14.0\n"
                                          "E: SUBSYSTEM=pci\n"
                                          "A: class=0x0c0330\n"
                                          "A: vendor=0x8086\n"
                                          "A: device=0xa36d\n"
                                          "\n"
                                          "P: /devices/pci0000:00/0000:00:14.0/usb1\n"
                                          "N: bus/usb/001/001\n"
                                          "E: DEVNAME=/dev/bus/usb/001/001\n"
                                          "E: DEVTYPE=usb_device\n"
                                          "E: DRIVER=usb\n"
                                          "E: PRODUCT=1d6b/2/606\n"
                                          "E: TYPE=9/0/1\n"
                                          "E: BUSNUM=001\n"
                                          "E: DEVNUM=001\n"
                                          "E: SUBSYSTEM=usb\n"
                                          "E: ID_VENDOR_ID=1d6b\n"
                                          "E: ID_MODEL_ID=0002\n"
                                          "A: idVendor=1d6b\n"
                                          "A: idProduct=0002\n"
                                          "A: manufacturer=Linux 6.1.0 xhci-hcd\n"
                                          "A: product=xHCI Host Controller\n"
                                          "A: serial=0000:00:14.0\n"
                                          "A: bDeviceClass=09\n"
                                          "A: busnum=1\n"
                                          "A: devnum=1\n"
                                          "A: speed=480\n"
                                          "A: dev=189:0\n"
                                          "\n";

// Flushed at once because stdout is block-buffered when piped: otherwise the lines would appear
// late among other output, or be lost if the process aborts.
void diag(const std::string &line)
{
    std::printf("devicebench: %s\n", line.c_str());
    std::fflush(stdout);
}

// Eight upper-case digits, zero-padded: 0x1A2B becomes "00001A2B". record() uses it as the USB
// serial when the spec names none.
std::string hexSerial(std::uint32_t serial)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", serial);
    return buf;
}

// Low byte first: 0x0102 at offset 6 puts 02 into byte 6 and 01 into byte 7. Nothing checks the
// range, so the caller sizes the vector beforehand.
void putLe16(std::vector<std::uint8_t> &out, size_t at, std::uint16_t v)
{
    out[at] = static_cast<std::uint8_t>(v & 0xff);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Shifts by 0, 8, 16 and 24 bits, so 0x11223344 is stored as 44 33 22 11 whatever the byte order
// of the host. Like putLe16() it expects the vector to be long enough already.
void putLe32(std::vector<std::uint8_t> &out, size_t at, std::uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

} // namespace

const char *kindName(Kind kind)
{
    return info(kind).name;
}

// Ignores ASCII case, so "tessaline" finds Tessaline. A name that matches no row gives
// std::nullopt, which the bootloader answers with "ERR bad image".
std::optional<Kind> kindFromName(const std::string &name)
{
    for (const auto &k : kinds())
        if (g_ascii_strcasecmp(k.name, name.c_str()) == 0)
            return k.kind;
    return std::nullopt;
}

// Builds the 14-byte answer to 0x10: two zero bytes, four fixed ones, then major, minor and serial
// in little-endian order. Firmware 1.2 thus has 01 00 02 00 in bytes 6 to 9, and the serial fills
// bytes 10 to 13.
std::vector<std::uint8_t> infoPacket(const Firmware &firmware)
{
    // Bytes 2..5 mean something to the device only; keep them recognisable.
    std::vector<std::uint8_t> out(14, 0);
    out[2] = 0xC0;
    out[3] = 0xFF;
    out[4] = 0xEE;
    out[5] = 0x01;
    putLe16(out, 6, firmware.major);
    putLe16(out, 8, firmware.minor);
    putLe32(out, 10, firmware.serial);
    return out;
}

// Worker-thread-only view of a plugged device.
struct Live {
    int id = 0;
    // A copy owned by the device, with the claimed port filled in. Restarts derive the next device
    // from it, so changes made by setAnswer() survive a reboot or a flash.
    DeviceSpec spec;
    int ttyIndex = 0;
    int master = -1;
    int slave = -1;
    std::string ttyName;
    // The path as the host sees it, "/dev/ttyACM0" for instance. It is also the key into the modem
    // map and the name the ioctl handler is attached to.
    std::string devNode;
    // Where the node really lies: the testbed root followed by devNode.
    std::string linkPath;
    std::string slavePath; // /dev/pts/N
    std::string sysPath;
    std::string interfacePath;
    std::string usbSysPath;
    std::string platformPath;
    // Holds a reference of its own besides that of the context, so that unplugOnWorker() can
    // destroy the source and then release it.
    GSource *fdSource = nullptr;
    UMockdevIoctlBase *ioctl = nullptr;
    // Timers that must not outlive the device. Fired ones stay in the list too and are released at
    // unplug; destroying a source that has already run has no further effect.
    std::vector<GSource *> timers;
    std::string line; // bootloader: partial request line
    int infoAnswers = 0; // answers to 0x10 so far
    bool leaving = false; // restarting: further input is lost, as on hardware
};

// Everything that touches umockdev, the ptys or `live` runs on one worker thread with its own GLib
// context. Public methods that change a device hand their work over through call(); those that
// only look read `states` and `modem` under the mutex, so they don't wait for the worker's queue.
struct Bench::Impl {
    BenchOptions options;
    GMainContext *ctx = nullptr;
    GMainLoop *loop = nullptr;
    std::thread worker;
    std::thread::id workerId;
    UMockdevTestbed *testbed = nullptr;
    std::string root;

    mutable std::mutex mutex; // guards states and modem
    // Entries stay after an unplug with plugged set to false, so a test can still read what a
    // departed device received. A restarted device gets a new entry under a new id.
    std::map<int, DeviceState> states;
    std::map<std::string, int> modem;

    // Worker thread only.
    std::map<int, std::unique_ptr<Live>> live;
    // Holds a second reference per handler next to the one in Live, because ioctls on a node that
    // a host keeps open arrive through the handler even after the device was unplugged.
    std::vector<UMockdevIoctlBase *> handlers; // every one ever attached, owned
    std::vector<UMockdevIoctlClient *> clients; // every connection, owned
    // Written by the worker before it fulfils `finished`, and read by the destructor after the
    // wait on it succeeded. That order is what makes the plain bool sound without the mutex.
    bool orphaned = false; // set before `finished`
    std::promise<void> finished;
    // Goes up with each plug and is not reused, so a late callback carrying an old id finds
    // nothing in `live` instead of hitting another device.
    int nextId = 1;
    // Shared by hubs and devices. It starts at 2 because the root hub record already holds device
    // number 1 on this bus.
    int nextDevnum = 2;
    int nextPort = 1; // default ports are never handed out twice
    std::set<std::string> hubs; // ports with a hub record, kept for the bench's life

    // ---- running things on the worker ----

    template <typename F> auto call(F &&fn) -> decltype(fn())
    {
        using R = decltype(fn());
        // A job queued from the worker itself would wait for a loop that cannot turn until the job
        // is done, so nested calls run directly.
        if (std::this_thread::get_id() == workerId)
            return fn();
        struct Job {
            std::function<R()> fn;
            std::promise<R> promise;
        };
        // The job has two owners, this frame and the GLib source. If the wait below times out, the
        // source still has a valid function and promise. The job is not cancelled and may run
        // later, so lambdas passed in have to capture by value whatever could be gone by then.
        auto job = std::make_shared<Job>();
        job->fn = std::forward<F>(fn);
        auto future = job->promise.get_future();
        auto *holder = new std::shared_ptr<Job>(job);
        g_main_context_invoke_full(
            ctx, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto &j = *static_cast<std::shared_ptr<Job> *>(data);
                // Exceptions must not unwind through GLib's C frames. They travel in the promise
                // and come out of future.get() on the calling thread, which is how plug() reports
                // a taken port.
                try {
                    if constexpr (std::is_void_v<R>) {
                        j->fn();
                        j->promise.set_value();
                    } else {
                        j->promise.set_value(j->fn());
                    }
                } catch (...) {
                    j->promise.set_exception(std::current_exception());
                }
                return G_SOURCE_REMOVE;
            },
            holder, [](gpointer data) { delete static_cast<std::shared_ptr<Job> *>(data); });
        if (future.wait_for(options.callTimeout) != std::future_status::ready)
            throw std::runtime_error("devicebench: worker did not answer in time");
        return future.get();
    }

    // Makes a one-shot timer on the worker's context. The heap copy of `fn` belongs to the source
    // and is deleted by its destroy notify, whether the timer fired or was destroyed before that.
    GSource *addTimer(Millis delay, std::function<void()> fn)
    {
        GSource *source = g_timeout_source_new(static_cast<guint>(delay.count()));
        auto *heap = new std::function<void()>(std::move(fn));
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()> *>(data))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
        g_source_attach(source, ctx);
        return source; // caller owns the reference
    }

    // For work that makes no sense once the device has gone, such as a delayed answer: unplugging
    // cancels it.
    void addDeviceTimer(Live &dev, Millis delay, std::function<void()> fn)
    {
        dev.timers.push_back(addTimer(delay, std::move(fn)));
    }

    // For work that has to outlive the device, above all plugging it in again after a restart. The
    // reference is dropped right away because the context keeps an attached source alive until it
    // has run.
    void addBenchTimer(Millis delay, std::function<void()> fn)
    {
        g_source_unref(addTimer(delay, std::move(fn)));
    }

    // ---- device lifecycle (worker) ----

    int freeTtyIndex() const
    {
        std::set<int> used;
        for (const auto &[id, dev] : live)
            used.insert(dev->ttyIndex);
        int i = options.ttyBase;
        while (used.count(i))
            ++i;
        return i;
    }

    bool portInUse(const std::string &port) const
    {
        for (const auto &[id, dev] : live)
            if (dev->spec.port == port)
                return true;
        return false;
    }

    // The port a device goes to; throws for a malformed or taken one.
    std::string claimPort(const std::string &wanted)
    {
        // Default ports count up as "1-1", "1-2" and so on, skipping those taken explicitly. After
        // a plug on "1-3.2" there is a hub on "1-3", so that number is passed over as well.
        if (wanted.empty()) {
            std::string port;
            do
                port = "1-" + std::to_string(nextPort++);
            while (portInUse(port) || hubs.count(port));
            return port;
        }
        if (!validPort(wanted))
            throw std::invalid_argument(
                "devicebench: \"" + wanted + "\" is no port path on bus 1 (1-N[.M...])");
        // A restart comes through here too, with the port it had before. Between its unplug and
        // its return the port is free, so a device plugged there meanwhile makes the return fail,
        // which reenumerate() logs.
        if (portInUse(wanted))
            throw std::runtime_error("devicebench: port " + wanted + " is taken by a plugged device");
        if (hubs.count(wanted))
            throw std::runtime_error("devicebench: port " + wanted + " has a hub on it");
        // A device with no hub function cannot have others behind it: while one is plugged on
        // "1-2", the port "1-2.3" is refused.
        for (const std::string &hub : hubPrefixes(wanted))
            if (portInUse(hub))
                throw std::runtime_error(
                    "devicebench: " + wanted + " needs a hub where a device is plugged: " + hub);
        return wanted;
    }

    static bool validPort(const std::string &port)
    {
        if (port.rfind("1-", 0) != 0 || port.size() > 32)
            return false;
        std::istringstream parts(port.substr(2));
        std::string part;
        int levels = 0;
        // The order of the tests matters: std::stoi() is reached only for one to three digits, so
        // it can neither throw nor overflow. "1-2..3" fails on its empty part and "1-0" on the
        // lower bound.
        while (std::getline(parts, part, '.')) {
            // USB allows five hubs below the root and ports 1..255 on each.
            if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos
                || std::stoi(part) < 1 || std::stoi(part) > 255 || ++levels > 6)
                return false;
        }
        // std::getline() yields no empty part after a final dot, so "1-2." would pass the loop
        // with one level; the last character is checked for that reason. "1-" alone ends with zero
        // levels and is refused here as well.
        return levels > 0 && port.back() != '.';
    }

    // "1-2.3.4" sits behind the hubs "1-2" and "1-2.3".
    static std::vector<std::string> hubPrefixes(const std::string &port)
    {
        std::vector<std::string> out;
        // Cuts the port at each dot, which gives the outermost hub first. A port without a dot, or
        // an empty one, has no hubs.
        for (size_t at = port.find('.'); at != std::string::npos; at = port.find('.', at + 1))
            out.push_back(port.substr(0, at));
        return out;
    }

    // Each hub adds a directory named by its full port: "1-2.3" becomes kRootHub followed by
    // "/1-2/1-2.3".
    static std::string sysPathOfPort(const std::string &port)
    {
        std::string path = kRootHub;
        for (const std::string &hub : hubPrefixes(port))
            path += "/" + hub;
        return path + "/" + port;
    }

    // Records for the hubs `port` needs that are not there yet (parents first).
    std::string hubRecords(const std::string &port)
    {
        std::ostringstream r;
        for (const std::string &hub : hubPrefixes(port)) {
            // The insert both tests and records the hub, so a second device behind the same hub
            // adds no second record. Unplugging the devices behind it doesn't remove the hub.
            if (!hubs.insert(hub).second)
                continue;
            const int devnum = nextDevnum++;
            char devnumText[8];
            std::snprintf(devnumText, sizeof devnumText, "%03d", devnum);
            // umockdev's records take paths without "/sys", hence the four characters cut off. The
            // "dev" minor below is the device number less one, as the kernel numbers USB nodes on
            // bus 1: device 2 has 189:1.
            r << "P: " << sysPathOfPort(hub).substr(4) << "\n"
              << "N: bus/usb/001/" << devnumText << "\n"
              << "E: DEVNAME=/dev/bus/usb/001/" << devnumText << "\n"
              << "E: DEVTYPE=usb_device\n"
              << "E: DRIVER=usb\n"
              << "E: PRODUCT=5e3/610/9226\n"
              << "E: TYPE=9/0/1\n"
              << "E: BUSNUM=001\n"
              << "E: DEVNUM=" << devnumText << "\n"
              << "E: SUBSYSTEM=usb\n"
              << "E: ID_VENDOR_ID=05e3\n"
              << "E: ID_MODEL_ID=0610\n"
              << "A: idVendor=05e3\n"
              << "A: idProduct=0610\n"
              << "A: manufacturer=GenesysLogic\n"
              << "A: product=USB2.1 Hub\n"
              << "A: bDeviceClass=09\n"
              << "A: busnum=1\n"
              << "A: devnum=" << devnum << "\n"
              << "A: speed=480\n"
              << "A: dev=189:" << devnum - 1 << "\n\n";
        }
        return r.str();
    }

    // Writes the text that umockdev turns into sysfs entries, parent before child: USB device,
    // interface, tty. Records are separated by an empty line, so each block has to end with two
    // newlines or it runs into the next one.
    std::string record(const Live &dev, int devnum) const
    {
        const KindInfo &k = info(dev.spec.kind);
        const std::string serial
            = dev.spec.usbSerial.empty() ? hexSerial(dev.spec.firmware.serial) : dev.spec.usbSerial;
        const std::string tty = dev.ttyName;
        const int minor = dev.ttyIndex;
        std::ostringstream r;

        // Here the tty hangs below a platform device, with no USB ancestor and no id properties to
        // find on the way up. The kind's empty texts in the table are not used on this path.
        if (dev.spec.kind == Kind::NoUsbParent) {
            const std::string plat = dev.platformPath.substr(4); // without "/sys"
            r << "P: " << plat << "\n"
              << "E: DRIVER=serial-emul\n"
              << "E: MODALIAS=platform:serial-emul\n"
              << "E: SUBSYSTEM=platform\n"
              << "A: driver_override=(null)\n\n";
            r << "P: " << plat << "/tty/" << tty << "\n"
              << "E: DEVNAME=/dev/" << tty << "\n"
              << "E: MAJOR=166\n"
              << "E: MINOR=" << minor << "\n"
              << "E: SUBSYSTEM=tty\n"
              << "A: dev=166:" << minor << "\n\n";
            return r.str();
        }

        const std::string usb = dev.usbSysPath.substr(4);
        const std::string vendor = k.vendor.value_or("");
        const std::string product = k.product.value_or("");
        char devnumText[8];
        std::snprintf(devnumText, sizeof devnumText, "%03d", devnum);

        r << "P: " << usb << "\n"
          << "N: bus/usb/001/" << devnumText << "\n"
          << "E: DEVNAME=/dev/bus/usb/001/" << devnumText << "\n"
          << "E: DEVTYPE=usb_device\n"
          << "E: DRIVER=usb\n"
          << "E: TYPE=239/2/1\n"
          << "E: BUSNUM=001\n"
          << "E: DEVNUM=" << devnumText << "\n"
          << "E: MAJOR=189\n"
          << "E: MINOR=" << devnum - 1 << "\n"
          << "E: SUBSYSTEM=usb\n";
        // With an id missing, the properties are left out just like the attributes further down,
        // so that a host cannot pick up from the udev properties what sysfs lacks.
        if (k.vendor && k.product)
            r << "E: PRODUCT=" << vendor << "/" << product << "/100\n"
              << "E: ID_VENDOR_ID=" << vendor << "\n"
              << "E: ID_MODEL_ID=" << product << "\n";
        r << "E: ID_SERIAL_SHORT=" << serial << "\n"
          << "E: ID_BUS=usb\n";
        if (k.vendor)
            r << "A: idVendor=" << vendor << "\n";
        if (k.product)
            r << "A: idProduct=" << product << "\n";
        r << "A: serial=" << serial << "\n"
          << "A: manufacturer=" << k.manufacturer << "\n"
          << "A: product=" << k.productName << "\n"
          << "A: bcdDevice=0100\n"
          << "A: bDeviceClass=ef\n"
          << "A: bNumInterfaces= 2\n"
          << "A: busnum=1\n"
          << "A: devnum=" << devnum << "\n"
          << "A: speed=12\n"
          << "A: dev=189:" << devnum - 1 << "\n\n";

        r << "P: " << dev.interfacePath.substr(4) << "\n"
          << "E: DEVTYPE=usb_interface\n"
          << "E: DRIVER=cdc_acm\n"
          << "E: INTERFACE=2/2/1\n"
          << "E: SUBSYSTEM=usb\n"
          << "A: bInterfaceClass=02\n"
          << "A: bInterfaceSubClass=02\n"
          << "A: bInterfaceProtocol=01\n"
          << "A: bInterfaceNumber=00\n"
          << "A: bNumEndpoints=01\n\n";

        // The tty's own record repeats the ids as udev properties, so a host may identify the
        // device from here or by walking up to the USB parent.
        r << "P: " << dev.sysPath.substr(4) << "\n"
          << "E: DEVNAME=/dev/" << tty << "\n"
          << "E: MAJOR=166\n"
          << "E: MINOR=" << minor << "\n"
          << "E: SUBSYSTEM=tty\n";
        if (k.vendor && k.product)
            r << "E: ID_VENDOR_ID=" << vendor << "\n"
              << "E: ID_MODEL_ID=" << product << "\n";
        r << "E: ID_SERIAL_SHORT=" << serial << "\n"
          << "E: ID_BUS=usb\n"
          << "E: ID_USB_DRIVER=cdc_acm\n"
          << "E: ID_USB_INTERFACE_NUM=00\n"
          << "A: dev=166:" << minor << "\n\n";
        return r.str();
    }

    // Builds a device from the inside out: pty, link, ioctl handler, input source, and last the
    // sysfs records that announce it. It returns the new id, or throws when the port is refused,
    // the pty cannot be made or umockdev rejects the records.
    int plugOnWorker(const DeviceSpec &spec)
    {
        auto dev = std::make_unique<Live>();
        dev->spec = spec;
        // Claimed before anything is made, so a refused port leaves nothing behind; kept in the
        // spec, so a restart comes back on the same port.
        dev->spec.port = spec.kind == Kind::NoUsbParent ? std::string() : claimPort(spec.port);
        dev->id = nextId++;
        // Chosen while the new device is not in `live` yet, so it doesn't count itself as taken.
        dev->ttyIndex = freeTtyIndex();
        dev->ttyName = "ttyACM" + std::to_string(dev->ttyIndex);
        dev->devNode = "/dev/" + dev->ttyName;
        dev->linkPath = root + dev->devNode;
        if (spec.kind == Kind::NoUsbParent) {
            dev->platformPath = "/sys/devices/platform/serial-emul." + std::to_string(dev->id);
            dev->sysPath = dev->platformPath + "/tty/" + dev->ttyName;
        } else {
            const std::string &port = dev->spec.port;
            dev->usbSysPath = sysPathOfPort(port);
            dev->interfacePath = dev->usbSysPath + "/" + port + ":1.0";
            dev->sysPath = dev->interfacePath + "/tty/" + dev->ttyName;
        }

        // Close-on-exec from the start: a child that inherited the master
        // (the app runs the flashing tool while devices re-enumerate) would
        // keep the tty from hanging up on unplug.
        dev->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        char slaveName[64] = {};
        if (dev->master < 0 || grantpt(dev->master) != 0 || unlockpt(dev->master) != 0
            || ptsname_r(dev->master, slaveName, sizeof slaveName) != 0) {
            // Saved before close(), which may overwrite errno.
            const std::string why = std::strerror(errno);
            if (dev->master >= 0)
                close(dev->master);
            throw std::runtime_error("devicebench: cannot create a pty: " + why);
        }
        dev->slavePath = slaveName;
        // The bench keeps one slave fd open so that reading the master never
        // fails while no host has the tty open.
        dev->slave = open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios raw { };
        if (dev->slave < 0 || tcgetattr(dev->slave, &raw) != 0) {
            const std::string why = std::strerror(errno);
            close(dev->master);
            if (dev->slave >= 0)
                close(dev->slave);
            throw std::runtime_error("devicebench: cannot open the pty slave: " + why);
        }
        // Without raw mode the line discipline would echo the device's answers back to the master
        // as if the host had sent them, hold input until a newline and translate line ends, which
        // ruins a binary packet.
        cfmakeraw(&raw);
        cfsetspeed(&raw, B115200);
        tcsetattr(dev->slave, TCSANOW, &raw);
        // The mode is set on the pty slave itself, since the node is a symbolic link and the
        // permissions of its target decide whether a host may open it. A failure is logged and the
        // device is plugged all the same.
        if (spec.nodeMode && fchmod(dev->slave, static_cast<mode_t>(*spec.nodeMode)) != 0)
            diag("chmod " + dev->slavePath + ": " + std::strerror(errno));

        // umockdev makes no node for an added device; the node is a link to
        // the pty slave, so open() through the preload lands on a real tty.
        g_mkdir_with_parents((root + "/dev").c_str(), 0755);
        // A link of the same name may be left over, and symlink() fails with EEXIST rather than
        // replacing it.
        unlink(dev->linkPath.c_str());
        if (symlink(dev->slavePath.c_str(), dev->linkPath.c_str()) != 0)
            diag("symlink " + dev->linkPath + ": " + std::strerror(errno));

        {
            std::lock_guard lock(mutex);
            // Device names are reused, so DTR and RTS of an earlier device under this name are
            // reset to off.
            modem[dev->devNode] = 0;
        }
        GError *error = nullptr;
        dev->ioctl = umockdev_ioctl_base_new();
        g_signal_connect(dev->ioctl, "handle-ioctl", G_CALLBACK(&Impl::onIoctl), this);
        g_signal_connect(dev->ioctl, "client-connected", G_CALLBACK(&Impl::onClientConnected), this);
        // Kept until the bench goes: a host may hold the node open past the unplug.
        handlers.push_back(UMOCKDEV_IOCTL_BASE(g_object_ref(dev->ioctl)));
        if (!umockdev_testbed_attach_ioctl(testbed, dev->devNode.c_str(), dev->ioctl, &error)) {
            diag(std::string("attach_ioctl ") + dev->devNode + ": " + (error ? error->message : "?"));
            g_clear_error(&error);
        }

        dev->fdSource = g_unix_fd_source_new(dev->master, G_IO_IN);
        // The callback gets the id and not a pointer to Live, and onReadable() looks the device up
        // each time. The pair belongs to the source, which deletes it when it is destroyed.
        auto *ctxPair = new std::pair<Impl *, int>(this, dev->id);
        GUnixFDSourceFunc onFd = [](gint, GIOCondition, gpointer data) -> gboolean {
            auto *p = static_cast<std::pair<Impl *, int> *>(data);
            return p->first->onReadable(p->second);
        };
        // An fd source calls back with descriptor, condition and data, while
        // g_source_set_callback() takes the plain GSourceFunc type; the double cast bridges the
        // two signatures. GLib calls it with the arguments of GUnixFDSourceFunc.
        g_source_set_callback(dev->fdSource,
            reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(onFd)), ctxPair,
            [](gpointer data) { delete static_cast<std::pair<Impl *, int> *>(data); });
        g_source_attach(dev->fdSource, ctx);

        DeviceState st;
        st.id = dev->id;
        st.kind = spec.kind;
        st.firmware = spec.firmware;
        st.ttyName = dev->ttyName;
        st.devNode = dev->devNode;
        st.sysPath = dev->sysPath;
        st.usbSysPath = dev->usbSysPath;
        st.port = dev->spec.port;
        st.plugged = true;

        // Adding sends the "add" uevents, in the order of the records: parent
        // first. Node, ioctl handler and emulator are ready by then, so whoever
        // reacts to "add" can open the tty at once. The state is published under
        // the same lock: whoever sees it plugged finds it in sysfs, and whoever
        // asks on the "add" event waits the moment it takes to see it plugged.
        const std::string text = hubRecords(dev->spec.port) + record(*dev, nextDevnum++);
        bool added = false;
        {
            std::lock_guard lock(mutex);
            added = umockdev_testbed_add_from_string(testbed, text.c_str(), &error);
            if (added)
                states[dev->id] = st;
        }
        if (!added) {
            std::string msg = error ? error->message : "unknown";
            g_clear_error(&error);
            // The id is copied since `dev` is moved on the next line. Handing the half-plugged
            // device to `live` lets unplugOnWorker() release its pty, link, source and ioctl
            // handler in one place.
            const int failed = dev->id;
            live[failed] = std::move(dev);
            unplugOnWorker(failed);
            throw std::runtime_error("devicebench: cannot add device: " + msg);
        }

        const int id = dev->id;
        diag("plugged " + std::string(kindName(spec.kind)) + " #" + std::to_string(id) + " as " + dev->ttyName
            + (dev->spec.port.empty() ? "" : " on " + dev->spec.port) + " fw "
            + std::to_string(spec.firmware.major) + "." + std::to_string(spec.firmware.minor));
        live[id] = std::move(dev);
        return id;
    }

    // Undoes plugOnWorker(): stops the callbacks, hangs up the tty, sends "remove" events child
    // first, takes down the sysfs entries and clears `plugged` last. Whoever sees `plugged` turn
    // false therefore finds the tty closed already. An unknown or already unplugged id is ignored.
    void unplugOnWorker(int id)
    {
        auto it = live.find(id);
        if (it == live.end())
            return;
        std::unique_ptr<Live> dev = std::move(it->second);
        // Taken out of the map before the teardown, so lookups by id from pending work no longer
        // find the device while its descriptors are being closed.
        live.erase(it);

        if (dev->fdSource) {
            g_source_destroy(dev->fdSource);
            g_source_unref(dev->fdSource);
        }
        for (GSource *t : dev->timers) {
            g_source_destroy(t);
            g_source_unref(t);
        }
        // Closing the master hangs up every open slave: readers get EIO/HUP,
        // which is what a serial library sees when a USB device goes away.
        close(dev->master);
        // The bench's own slave descriptor goes too; a host's descriptor stays open but is hung
        // up.
        close(dev->slave);

        // The events go out while the sysfs entries still exist; these are removed further down.
        umockdev_testbed_uevent(testbed, dev->sysPath.c_str(), "remove");
        if (dev->spec.kind == Kind::NoUsbParent) {
            umockdev_testbed_uevent(testbed, dev->platformPath.c_str(), "remove");
        } else {
            umockdev_testbed_uevent(testbed, dev->interfacePath.c_str(), "remove");
            umockdev_testbed_uevent(testbed, dev->usbSysPath.c_str(), "remove");
        }

        GError *error = nullptr;
        if (!umockdev_testbed_detach_ioctl(testbed, dev->devNode.c_str(), &error))
            g_clear_error(&error);
        g_object_unref(dev->ioctl);

        // Children first: removing a parent leaves the children's bus and
        // class links behind, and a later device of the same name trips on them.
        umockdev_testbed_remove_device(testbed, dev->sysPath.c_str());
        if (dev->spec.kind == Kind::NoUsbParent) {
            umockdev_testbed_remove_device(testbed, dev->platformPath.c_str());
        } else {
            umockdev_testbed_remove_device(testbed, dev->interfacePath.c_str());
            umockdev_testbed_remove_device(testbed, dev->usbSysPath.c_str());
        }
        unlink(dev->linkPath.c_str());

        {
            std::lock_guard lock(mutex);
            states[id].plugged = false;
        }
        diag("unplugged " + std::string(kindName(dev->spec.kind)) + " #" + std::to_string(id) + " from "
            + dev->ttyName);
    }

    // ---- the emulated firmware (worker) ----

    void writeMaster(int id, const std::vector<std::uint8_t> &bytes)
    {
        auto it = live.find(id);
        if (it == live.end())
            return;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(it->second->master, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                diag(std::string("write to ") + it->second->ttyName + " failed: " + std::strerror(errno));
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // Answers one 0x10 in the way the spec asks for. The packet is built now and copied into the
    // timers, so a delayed answer shows the firmware as it was at the request.
    void answerInfo(Live &dev)
    {
        const int id = dev.id;
        const auto packet = infoPacket(dev.spec.firmware);
        switch (dev.spec.answer) {
        case Answer::Normal:
            writeMaster(id, packet);
            break;
        case Answer::Late:
            addDeviceTimer(dev, dev.spec.answerDelay, [this, id, packet] { writeMaster(id, packet); });
            break;
        case Answer::InPieces: {
            // Clamped to between one piece and one per byte: 0 counts as 1 and 20 as 14.
            const int pieces
                = std::max(1, std::min<int>(dev.spec.pieceCount, static_cast<int>(packet.size())));
            // Rounded up so that the pieces cover the whole packet. Four pieces of 14 bytes have
            // step 4 and lengths 4, 4, 4 and 2; six have step 3, lengths 3, 3, 3, 3 and 2, and a
            // last one that is empty and writes nothing.
            const size_t step = (packet.size() + pieces - 1) / pieces;
            for (int i = 0; i < pieces; ++i) {
                const size_t from = std::min(packet.size(), i * step);
                const size_t to = std::min(packet.size(), from + step);
                std::vector<std::uint8_t> piece(packet.begin() + from, packet.begin() + to);
                if (i == 0)
                    writeMaster(id, piece);
                else
                    addDeviceTimer(dev, dev.spec.pieceGap * i, [this, id, piece] { writeMaster(id, piece); });
            }
            break;
        }
        case Answer::Garbage: {
            // As long as a real answer, so a host cannot tell by the length alone. The bytes begin
            // A5 A4 A7 A6.
            std::vector<std::uint8_t> junk(packet.size());
            for (size_t i = 0; i < junk.size(); ++i)
                junk[i] = static_cast<std::uint8_t>(0xA5 ^ i);
            writeMaster(id, junk);
            break;
        }
        case Answer::Silent:
            break;
        case Answer::StrayZeroLateLastByte: {
            // Only the first request to this device is answered badly; a host that asks again gets
            // a clean packet. The counter sits in Live, so it starts over after a restart.
            if (dev.infoAnswers++ > 0) {
                writeMaster(id, packet);
                break;
            }
            std::vector<std::uint8_t> first { 0x00 };
            // The stray zero and the first 13 bytes make 14, just the length of a full packet, but
            // shifted by one. The true last byte follows after answerDelay, and a host that
            // doesn't resynchronise takes it for the start of the next answer.
            first.insert(first.end(), packet.begin(), packet.end() - 1);
            writeMaster(id, first);
            const std::vector<std::uint8_t> last { packet.back() };
            addDeviceTimer(dev, dev.spec.answerDelay, [this, id, last] { writeMaster(id, last); });
            break;
        }
        }
    }

    // Unplug now, come back as `next` after `delay`.
    void reenumerate(int id, DeviceSpec next, Millis delay)
    {
        // The old id ends here and the device comes back under a new one. `next` is held by value
        // in the timer, since the Live it came from is destroyed by this call.
        unplugOnWorker(id);
        addBenchTimer(delay, [this, next] {
            // Nobody waits for this plug, so an exception has no caller to go to and would
            // otherwise escape into GLib's loop.
            try {
                plugOnWorker(next);
            } catch (const std::exception &e) {
                diag(e.what());
            }
        });
    }

    void enterBootloader(Live &dev)
    {
        // The copy keeps the port, the delays and the firmware version, so the bootloader appears
        // in the same place and still knows what it replaced.
        DeviceSpec boot = dev.spec;
        boot.kind = Kind::Bootloader;
        boot.firmwareKind = dev.spec.kind; // what it boots when a flash leaves the old firmware
        // With the serial cleared, record() falls back to the hexadecimal form of the firmware
        // serial.
        boot.usbSerial.clear();
        const int id = dev.id;
        const Millis delay = dev.spec.bootloaderDelay;
        dev.leaving = true;
        diag(std::string(dev.ttyName) + ": restarting into the bootloader");
        // Let the read callback return before the device goes away.
        addBenchTimer(0ms, [this, id, boot, delay] { reenumerate(id, boot, delay); });
    }

    void handleBootloaderLine(Live &dev, const std::string &line)
    {
        const int id = dev.id;
        // Captures the id by value, because some replies are sent from timers long after `dev` and
        // this call are done.
        auto reply = [this, id](const std::string &text) {
            writeMaster(id, std::vector<std::uint8_t>(text.begin(), text.end()));
        };
        // "FLASH kind=<Name> version=<major>.<minor>"
        std::istringstream in(line);
        std::string verb, kindField, versionField;
        in >> verb >> kindField >> versionField;
        // Words are split at white space and must come in this order; anything after the third is
        // ignored. An empty line lands here too and gets "ERR bad request".
        if (verb != "FLASH" || kindField.rfind("kind=", 0) != 0 || versionField.rfind("version=", 0) != 0) {
            diag(dev.ttyName + ": bootloader rejects \"" + line + "\"");
            reply("ERR bad request\n");
            return;
        }
        const auto kind = kindFromName(kindField.substr(5));
        unsigned major = 0, minor = 0;
        // The 8 skips "version=", so "version=2.5" gives 2 and 5. Text after the second number is
        // ignored, and the upper bound keeps the casts to 16 bits below from cutting a value.
        if (!kind || !isNormalFirmware(*kind)
            || std::sscanf(versionField.c_str() + 8, "%u.%u", &major, &minor) != 2 || major > 0xffff
            || minor > 0xffff) {
            diag(dev.ttyName + ": bootloader rejects \"" + line + "\"");
            reply("ERR bad image\n");
            return;
        }
        {
            std::lock_guard lock(mutex);
            // Counts well-formed requests whatever their outcome, a failed flash included, under
            // the id of the bootloader and not that of the device that follows.
            states[id].flashRequests++;
        }
        DeviceSpec next = dev.spec;
        next.kind = *kind;
        next.firmware.major = static_cast<std::uint16_t>(major);
        next.firmware.minor = static_cast<std::uint16_t>(minor);
        next.usbSerial.clear();
        next.firmwareKind.reset();
        switch (dev.spec.afterFlash) {
        case AfterFlash::BootNew:
            break;
        case AfterFlash::BootOld:
            // Set when the device came here through enterBootloader(). A bootloader that was
            // plugged directly has no earlier kind, so it boots the requested one, but with the
            // version from its own spec.
            next.kind = dev.spec.firmwareKind.value_or(*kind);
            next.firmware = dev.spec.firmware;
            break;
        case AfterFlash::StayInBootloader:
            diag(dev.ttyName + ": bootloader fails to flash and stays");
            // `leaving` is not set here, so the bootloader goes on reading and a host may send
            // another FLASH line.
            addDeviceTimer(dev, dev.spec.flashDuration, [reply] { reply("ERR flash failed\n"); });
            return;
        case AfterFlash::Vanish:
            dev.leaving = true;
            diag(dev.ttyName + ": bootloader vanishes while flashing");
            addDeviceTimer(dev, dev.spec.flashDuration, [this, id] {
                // Off the timer's own dispatch: unplugging destroys this timer.
                addBenchTimer(0ms, [this, id] { unplugOnWorker(id); });
            });
            return;
        }
        const Millis reboot = dev.spec.rebootDelay;
        // Input is ignored from here on, so a second FLASH line during the flash cannot start a
        // second restart.
        dev.leaving = true;
        diag(dev.ttyName + ": bootloader flashing " + kindName(*kind) + " " + std::to_string(major) + "."
            + std::to_string(minor) + " (boots " + kindName(next.kind) + " "
            + std::to_string(next.firmware.major) + "." + std::to_string(next.firmware.minor) + ")");
        // Two timed steps: "OK" after flashDuration, and 100 ms later the unplug, with the new
        // device following after rebootDelay. As both timers belong to the device, an unplug by
        // the test in between cancels the flash and nothing comes back.
        addDeviceTimer(dev, dev.spec.flashDuration, [this, id, reply, next, reboot] {
            reply("OK\n");
            // Give the host a moment to read "OK" before the tty hangs up.
            auto it = live.find(id);
            if (it == live.end())
                return;
            addDeviceTimer(*it->second, 100ms, [this, id, next, reboot] { reenumerate(id, next, reboot); });
        });
    }

    gboolean onReadable(int id)
    {
        auto it = live.find(id);
        if (it == live.end())
            return G_SOURCE_REMOVE;
        Live &dev = *it->second;
        std::uint8_t buf[256];
        ssize_t n = read(dev.master, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return G_SOURCE_CONTINUE;
        if (n <= 0) {
            // We hold a slave fd, so this should not happen; don't spin on it.
            diag(dev.ttyName + ": pty read failed: " + std::strerror(errno));
            dev.fdSource = nullptr;
            return G_SOURCE_REMOVE;
        }
        {
            // Each byte is recorded before it is interpreted, so `received` also holds those that
            // are ignored below because the device is leaving.
            std::lock_guard lock(mutex);
            auto &rec = states[id].received;
            rec.insert(rec.end(), buf, buf + n);
        }
        // `leaving` is tested for each byte, as one read may hold several commands: with 08 10 the
        // first byte starts the restart and the second gets no answer.
        for (ssize_t i = 0; i < n && !dev.leaving; ++i) {
            if (dev.spec.kind == Kind::Bootloader) {
                if (buf[i] == '\n') {
                    // Copied and cleared before the call, so the handler works on a finished line
                    // while the device's buffer is ready for the next request.
                    std::string line = dev.line;
                    dev.line.clear();
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    // Input can arrive in any split: a partial line stays in dev.line until a
                    // later read brings the newline. Characters beyond 4096 are dropped, which
                    // bounds the buffer for a host that sends no newline.
                    handleBootloaderLine(dev, line);
                } else if (buf[i] >= 0x20 && dev.line.size() < 4096) {
                    // Like a real bootloader's framing, stray command bytes (a monitor's 0x10
                    // on connecting) are not part of a request.
                    dev.line.push_back(static_cast<char>(buf[i]));
                }
                continue;
            }
            // Normal firmware knows two one-byte commands, 0x10 for the info packet and 0x08 for
            // the restart into the bootloader. Other bytes are recorded but have no effect.
            if (buf[i] == 0x10)
                answerInfo(dev);
            else if (buf[i] == 0x08)
                enterBootloader(dev);
        }
        return G_SOURCE_CONTINUE;
    }

    // ---- modem lines (worker, called by umockdev for every ioctl on a node) ----

    static void onClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
    {
        // The extra reference keeps the client object valid until tearDown(), which asks each one
        // whether it is still connected.
        static_cast<Impl *>(self)->clients.push_back(UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)));
    }

    // After the bench is gone: every device is unplugged, so ioctls go to
    // the hung-up pty and fail there as on a vanished device.
    static gboolean onOrphanIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer)
    {
        return passThrough(client);
    }

    // Runs the ioctl on the real pty; a pty that is gone answers EIO.
    static gboolean passThrough(UMockdevIoctlClient *client)
    {
        int err = 0;
        GError *error = nullptr;
        // `err` is the errno of the ioctl itself and goes back to the host with the result.
        // `error` means that the call could not be carried out at all, and that case becomes EIO.
        const int res = umockdev_ioctl_client_execute(client, &err, &error);
        if (error) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EIO);
            return TRUE;
        }
        umockdev_ioctl_client_complete(client, res, err);
        return TRUE;
    }

    // Worker, after its loop ended. Returns true when some host still has a
    // node open: its ioctls are forwarded to this thread's context, which must
    // then keep running or the host blocks for ever.
    bool tearDown()
    {
        // The ids are copied first, because unplugOnWorker() erases from `live` and would
        // invalidate the loop's iterator.
        std::vector<int> ids;
        for (const auto &[id, dev] : live)
            ids.push_back(id);
        for (int id : ids)
            unplugOnWorker(id);

        bool stillOpen = false;
        for (UMockdevIoctlClient *c : clients)
            stillOpen = stillOpen || umockdev_ioctl_client_get_connected(c);
        if (stillOpen) {
            for (UMockdevIoctlBase *h : handlers) {
                // Removes both signal handlers that carry this Impl, which is about to be
                // destroyed. The replacement gets no data pointer and so can run without a Bench.
                g_signal_handlers_disconnect_by_data(h, this);
                g_signal_connect(h, "handle-ioctl", G_CALLBACK(&Impl::onOrphanIoctl), nullptr);
            }
            diag("a device node is still open; its ioctls are served until the process ends");
            return true;
        }
        for (UMockdevIoctlClient *c : clients)
            g_object_unref(c);
        for (UMockdevIoctlBase *h : handlers)
            g_object_unref(h);
        // Reached only with no node open: releasing the testbed removes its directory and sockets,
        // which a host in the middle of an ioctl would still need.
        g_object_unref(testbed);
        testbed = nullptr;
        return false;
    }

    // Runs on the worker while the host waits inside its ioctl call. A pty has no modem lines, so
    // these requests are answered from the `modem` map, and the mutex is needed because
    // modemLines() reads that map from other threads.
    static gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
    {
        auto *d = static_cast<Impl *>(self);
        const gulong request = umockdev_ioctl_client_get_request(client);
        if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
            GError *error = nullptr;
            UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
            // The argument is a pointer in the host's memory; this fetches the int behind it. If
            // it cannot be read the host gets EFAULT, as from the kernel.
            UMockdevIoctlData *data = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
            if (!data) {
                g_clear_error(&error);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            const std::string node = umockdev_ioctl_client_get_devnode(client);
            int value = 0;
            std::memcpy(&value, data->data, sizeof value);
            {
                std::lock_guard lock(d->mutex);
                int &lines = d->modem[node];
                // CTS is reported along with carrier and DSR, so a host that waits for it may
                // send. With the usual Linux values, DTR and RTS on (0x006) read back as 0x166.
                if (request == TIOCMGET) {
                    // A CDC-ACM device reports carrier and DSR; a pty has none.
                    value = lines | TIOCM_CAR | TIOCM_DSR | TIOCM_CTS;
                    std::memcpy(data->data, &value, sizeof value);
                } else if (request == TIOCMSET) {
                    // Only DTR and RTS are the host's to set; the other bits are inputs and are
                    // masked off, here and in the two cases below. TIOCMSET replaces both lines,
                    // while TIOCMBIS and TIOCMBIC change just those named in the argument.
                    lines = value & (TIOCM_DTR | TIOCM_RTS);
                } else if (request == TIOCMBIS) {
                    lines |= value & (TIOCM_DTR | TIOCM_RTS);
                } else {
                    lines &= ~(value & (TIOCM_DTR | TIOCM_RTS));
                }
            }
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(data);
            return TRUE;
        }
        // Everything else (termios, TIOCEXCL, flushing) goes to the real pty.
        return passThrough(client);
    }
};

// Starts the worker and returns once the testbed exists and the controller record has been tried,
// so a plug() right afterwards finds its parent. A worker that isn't ready within callTimeout
// makes it throw.
Bench::Bench(BenchOptions options)
    : d(std::make_unique<Impl>())
{
    d->options = options;
    d->ctx = g_main_context_new();
    d->loop = g_main_loop_new(d->ctx, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    d->worker = std::thread([this, &ready] {
        // Comes before the testbed and its handlers are made, so that their ioctl events are
        // delivered to this context and thus to this thread.
        g_main_context_push_thread_default(d->ctx);
        // Set before `ready` is fulfilled, as are `testbed` and `root`. The promise orders these
        // writes before any use by the creating thread, so they are read later without a lock.
        d->workerId = std::this_thread::get_id();
        // Sets $UMOCKDEV_DIR for this process and its future children.
        d->testbed = umockdev_testbed_new();
        gchar *root = umockdev_testbed_get_root_dir(d->testbed);
        d->root = root;
        g_free(root);
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(d->testbed, kControllerRecord, &error)) {
            diag(std::string("cannot add the host controller: ") + (error ? error->message : "?"));
            g_clear_error(&error);
        }
        ready.set_value();
        g_main_loop_run(d->loop);
        // Tear down on the thread that owns the testbed and its sockets.
        Impl *impl = d.get();
        // Copied out of the Impl while it still exists; the code after `finished` has to do with
        // these copies.
        GMainContext *ctx = impl->ctx;
        GMainLoop *loop = impl->loop;
        impl->orphaned = impl->tearDown();
        const bool orphaned = impl->orphaned;
        // What the open nodes still need moves onto this thread's stack; the
        // testbed too, since removing it would cut their ioctl connections.
        UMockdevTestbed *testbed = impl->testbed;
        std::vector<UMockdevIoctlBase *> handlers;
        std::vector<UMockdevIoctlClient *> clients;
        if (orphaned) {
            // Swapping empties the vectors in the Impl, so the references now belong to this stack
            // frame and not to an object that is about to go.
            handlers.swap(impl->handlers);
            clients.swap(impl->clients);
        }
        impl->finished.set_value();
        // From here on the Bench may be gone: locals only.
        if (orphaned) {
            g_main_loop_run(loop); // never quits: serves the open nodes until exit
            for (auto *c : clients)
                g_object_unref(c);
            for (auto *h : handlers)
                g_object_unref(h);
            g_object_unref(testbed);
        }
        g_main_context_pop_thread_default(ctx);
    });
    if (started.wait_for(d->options.callTimeout) != std::future_status::ready)
        throw std::runtime_error("devicebench: worker thread did not start");
}

Bench::~Bench()
{
    auto finished = d->finished.get_future();
    // The quit is queued on the context and so runs inside the loop. Called directly, it would be
    // lost if the worker had reported ready but not yet entered g_main_loop_run().
    g_main_context_invoke(
        d->ctx,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        },
        d->loop);
    // When the wait times out, the worker's state is unknown and `orphaned` is not looked at. In
    // both cases the loop and the context are not released here, because the detached thread still
    // uses them.
    if (finished.wait_for(d->options.callTimeout) != std::future_status::ready || d->orphaned) {
        // The worker keeps the context, the loop and its own handlers.
        d->worker.detach();
        return;
    }
    d->worker.join();
    g_main_loop_unref(d->loop);
    g_main_context_unref(d->ctx);
}

std::string Bench::rootDir() const
{
    return d->root;
}

int Bench::plug(const DeviceSpec &spec)
{
    // The spec is captured by value, so the job doesn't depend on the caller's object if the wait
    // times out and the plug happens later.
    return d->call([this, spec] { return d->plugOnWorker(spec); });
}

void Bench::unplug(int id)
{
    // Returns after the device is down, or at once for an id that isn't plugged. A device between
    // unplug and return in a restart has no live id, so this doesn't stop it from coming back.
    d->call([this, id] { d->unplugOnWorker(id); });
}

void Bench::unplugAll()
{
    d->call([this] {
        std::vector<int> ids;
        for (const auto &[id, dev] : d->live)
            ids.push_back(id);
        for (int id : ids)
            d->unplugOnWorker(id);
    });
}

void Bench::setAnswer(int id, Answer answer, Millis delay)
{
    d->call([this, id, answer, delay] {
        auto it = d->live.find(id);
        if (it == d->live.end())
            return;
        // Applies from the next request on; an answer already waiting in a timer is sent as
        // planned. An id that isn't plugged is ignored.
        it->second->spec.answer = answer;
        it->second->spec.answerDelay = delay;
    });
}

// A snapshot in the order of plugging, since the map is sorted by id. It includes devices that
// have been unplugged.
std::vector<DeviceState> Bench::devices() const
{
    std::lock_guard lock(d->mutex);
    std::vector<DeviceState> out;
    for (const auto &[id, st] : d->states)
        out.push_back(st);
    return out;
}

std::optional<DeviceState> Bench::device(int id) const
{
    std::lock_guard lock(d->mutex);
    auto it = d->states.find(id);
    if (it == d->states.end())
        return std::nullopt;
    return it->second;
}

std::optional<DeviceState> Bench::plugged(Kind kind) const
{
    std::lock_guard lock(d->mutex);
    // Searched from the highest id down, so with several devices of a kind plugged the latest one
    // is returned.
    for (auto it = d->states.rbegin(); it != d->states.rend(); ++it)
        if (it->second.plugged && it->second.kind == kind)
            return it->second;
    return std::nullopt;
}

std::optional<DeviceState> Bench::pluggedOn(const std::string &ttyName) const
{
    std::lock_guard lock(d->mutex);
    for (const auto &[id, st] : d->states)
        if (st.plugged && st.ttyName == ttyName)
            return st;
    return std::nullopt;
}

ModemLines Bench::modemLines(const std::string &devNode) const
{
    std::lock_guard lock(d->mutex);
    ModemLines m;
    // A node that never existed gives default lines. After an unplug the last lines stay readable
    // until a new device takes the name.
    auto it = d->modem.find(devNode);
    if (it != d->modem.end()) {
        m.raw = it->second;
        m.dtr = (it->second & TIOCM_DTR) != 0;
        m.rts = (it->second & TIOCM_RTS) != 0;
    }
    return m;
}

bool Bench::waitFor(const std::function<bool()> &pred, Millis timeout, Millis step)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(step);
    }
    return true;
}

std::optional<DeviceState> Bench::waitForPlugged(Kind kind, Millis timeout) const
{
    waitFor([&] { return plugged(kind).has_value(); }, timeout);
    // Looked up afresh instead of being kept from the wait, so a device that left again in between
    // gives std::nullopt, as does a timeout.
    return plugged(kind);
}

std::string Bench::unavailableReason()
{
    // The preload library has to be loaded when the process starts, so the environment shows
    // whether path redirection is in force. An empty result means the bench can be used; otherwise
    // the text serves as the reason to skip.
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "umockdev-preload"))
        return {};
    return "needs libumockdev-preload: run under umockdev-wrapper (ctest does)";
}

} // namespace devicebench
