// Emulated USB serial devices inside a umockdev testbed.
//
// A Bench owns one testbed and one worker thread running a GLib main context.
// Everything that touches the testbed, the pty masters or umockdev's ioctl
// sockets happens on that thread, so the device side keeps answering while the
// test's own thread (and its Qt event loop) does whatever it likes. The public
// API may be called from any thread; calls that change the bench are handed to
// the worker and waited for with a bound.
//
// The process must run with libumockdev-preload (umockdev-wrapper) for the
// emulated /sys and /dev to be visible to libudev and to open().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devicebench {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

enum class Kind {
    Corvellian, // with the ids the device kinds table gives each of these three
    Tessaline,
    Bootloader,
    ForeignVendor, // another vendor's CDC-ACM device
    UnknownProduct, // our vendor with a product we do not know
    MissingIds, // USB device without idVendor/idProduct attributes
    NonNumericIds, // idVendor/idProduct present but not hexadecimal
    NoUsbParent, // a tty whose ancestors are no USB devices at all
};

const char *kindName(Kind kind);
std::optional<Kind> kindFromName(const std::string &name);

// How a normal device answers the 0x10 info request.
enum class Answer {
    Normal, // at once, in one write
    Late, // after answerDelay
    InPieces, // split into pieceCount writes, pieceGap apart
    Garbage, // 14 bytes that do not start with two zero bytes
    Silent, // never
    // The first answer follows a stray 0x00 from the line, and its last byte comes answerDelay
    // after the rest (a slow or busy line); later answers as Normal.
    StrayZeroLateLastByte,
};

// What a bootloader does once it has taken a flash request.
enum class AfterFlash {
    BootNew, // "OK", then restarts as the flashed kind and version
    BootOld, // "OK", then restarts with the firmware it had before (the flash did not take)
    StayInBootloader, // "ERR flash failed" and stays, ready for another request
    Vanish, // no answer: hangs up and never comes back
};

struct Firmware {
    std::uint16_t major = 1;
    std::uint16_t minor = 0;
    std::uint32_t serial = 0x12A;
};

struct DeviceSpec {
    Kind kind = Kind::Corvellian;
    Firmware firmware;
    Answer answer = Answer::Normal;
    Millis answerDelay = 300ms;
    int pieceCount = 3;
    Millis pieceGap = 50ms;
    // 0x08: time between the device vanishing and its bootloader appearing.
    Millis bootloaderDelay = 300ms;
    // Bootloader: time between accepting a flash request and answering "OK".
    Millis flashDuration = 100ms;
    // Bootloader: time between "OK" and the device restarting with the new
    // firmware (vanish, then appear as a normal device).
    Millis rebootDelay = 300ms;
    // USB "serial" attribute; empty means derived from firmware.serial.
    std::string usbSerial;
    // Permission bits for the device node, e.g. 0 for a node this user may not open. The
    // node is a pty owned by the bench's user; unset keeps the pty's own mode.
    std::optional<unsigned> nodeMode;
    // USB port path on bus 1, "1-N" or behind hubs "1-N.M..." (the hubs appear with the first
    // device behind them and stay). Empty: a port of its own, never used before on this bench.
    // A device restarting (0x08, or a bootloader after a flash) comes back on the same port.
    std::string port;
    // Bootloader: what happens after a flash request.
    AfterFlash afterFlash = AfterFlash::BootNew;
    // Bootloader: the kind it boots with AfterFlash::BootOld (with `firmware`). Set when a
    // device restarts into its bootloader; unset, the kind named in the flash request.
    std::optional<Kind> firmwareKind;
};

inline DeviceSpec deviceOf(Kind kind, Firmware firmware = {})
{
    DeviceSpec spec;
    spec.kind = kind;
    spec.firmware = firmware;
    return spec;
}

// A bare bootloader on a chosen port, as a second board left in DFU mode would be.
inline DeviceSpec bootloaderOn(std::string port, Firmware firmware = {})
{
    DeviceSpec spec = deviceOf(Kind::Bootloader, firmware);
    spec.port = std::move(port);
    return spec;
}

// The 14-byte answer to 0x10.
std::vector<std::uint8_t> infoPacket(const Firmware &firmware);

// One device as the bench last saw it. A device that re-enumerates (0x08, or
// the bootloader finishing a flash) is a new entry with a new id.
struct DeviceState {
    int id = 0;
    Kind kind = Kind::Corvellian;
    Firmware firmware;
    std::string ttyName; // "ttyACM0"
    std::string devNode; // "/dev/ttyACM0" as seen through the testbed
    std::string sysPath; // of the tty, "/sys/devices/..."
    std::string usbSysPath; // of the USB device, empty for NoUsbParent
    std::string port; // USB port path ("1-2.3"), the USB device's sysname; empty for NoUsbParent
    bool plugged = false;
    std::vector<std::uint8_t> received; // every byte the host wrote
    int flashRequests = 0; // bootloader: well-formed flash requests, whatever came of them
};

// Modem-control bits (TIOCM_*) that the host last set on a device node.
struct ModemLines {
    bool dtr = false;
    bool rts = false;
    int raw = 0;
};

struct BenchOptions {
    // First ttyACM index this bench hands out. Benches in different test
    // binaries must not share names: QSerialPort locks /var/lock/LCK..<name>.
    int ttyBase = 0;
    // Bound for handing a call to the worker thread.
    Millis callTimeout = 5s;
};

class Bench {
public:
    explicit Bench(BenchOptions options = {});
    ~Bench();
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // $UMOCKDEV_DIR of the testbed (also set in this process's environment).
    std::string rootDir() const;

    // Plug a device: sysfs tree, pty-backed /dev node, ioctl handler, then
    // "add" uevents parent first. Returns its id. Throws std::invalid_argument for a
    // malformed port and std::runtime_error when the port is taken by a plugged device.
    int plug(const DeviceSpec &spec);
    // Unplug like real hardware: hang up the tty, "remove" uevents children
    // first, then remove the nodes. Unknown or already unplugged ids are ignored.
    void unplug(int id);
    // Unplug everything still plugged.
    void unplugAll();

    // Change how a plugged device answers 0x10 from now on.
    void setAnswer(int id, Answer answer, Millis delay = 300ms);

    std::vector<DeviceState> devices() const; // all, including unplugged ones
    std::optional<DeviceState> device(int id) const;
    // The plugged device of that kind with the highest id.
    std::optional<DeviceState> plugged(Kind kind) const;
    std::optional<DeviceState> pluggedOn(const std::string &ttyName) const;
    // Modem lines last set through ioctl on a node, e.g. "/dev/ttyACM0".
    ModemLines modemLines(const std::string &devNode) const;

    // Waits (sleeping, never spinning an event loop) until pred() holds or the
    // timeout passes; returns the last value of pred(). For tests whose own
    // thread runs a Qt event loop, use QTRY_* / QTest::qWaitFor instead.
    // Empty when this process runs inside umockdev's preload; otherwise what to do about it.
    static std::string unavailableReason();

    static bool waitFor(const std::function<bool()> &pred, Millis timeout, Millis step = 10ms);
    // waitFor(plugged(kind)).
    std::optional<DeviceState> waitForPlugged(Kind kind, Millis timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace devicebench
