#pragma once

#include "DeviceKinds.h"
#include "DeviceRegistry.h"
#include "Published.h"
#include "SerialPort.h"
#include "SerialPortManager.h"
#include "Threads.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// Receives the monitor's report of a device type connected for the first time.
// The monitor holds its delegate weakly: a delegate that is destroyed is simply no longer called.
class USBManagerDelegate {
public:
    // Called on the main thread with Corvellian or Tessaline, never DFU or None.
    virtual void handleListingVersions(DeviceTypes deviceType) = 0;
    // A bootloader was recognised outside an update (a device left in it), on every arrival:
    // the delegate may offer to recover it. Main thread; the port is where it is plugged in.
    virtual void handleBootloaderConnected(std::optional<QString> /*portLocation*/) { }

protected:
    USBManagerDelegate() = default;
    virtual ~USBManagerDelegate() = default;
    USBManagerDelegate(const USBManagerDelegate &) = delete;
    USBManagerDelegate &operator=(const USBManagerDelegate &) = delete;

private:
    friend class USBManager;
    // Expires with the delegate, so a posted call can tell it is gone.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};

// One of the maker's devices as the monitor found it, whatever it then did with it.
struct DeviceArrival {
    DeviceTypes type = DeviceTypes::None; // Corvellian, Tessaline or DFU
    QString path; // callout node
    std::optional<QString> port; // USB port location, when there is one
};

// The USB device monitor: watches for serial devices, recognises the maker's devices by the USB
// ids of their ancestors, connects to a recognised one and asks for its identity, and reports a
// device type connected for the first time to its delegate. For an update it restarts the device
// into its bootloader and waits for the bootloader's serial device (enterDFUMode).
//
// Create it on the main thread, which must run a Qt event loop: arrivals, the serial layer's
// events and the updates of `status`, `device` and the delegate call all arrive there.
// Construction already handles the devices plugged in at start; what it finds reaches
// `status`, `device` and the delegate later, through the event loop, so subscribing and
// setting the delegate right after construction misses nothing.
class USBManager : public observable::ObservableObject {
public:
    // The platform pieces; tests hand in fakes.
    struct Backends {
        std::unique_ptr<DeviceNotifier> notifier;
        std::shared_ptr<SerialPortFactory> serialPorts;
    };
    // How long a restarted device may take to show up as its bootloader.
    static constexpr std::chrono::milliseconds kBootloaderBound { std::chrono::seconds(20) };

    // Uses the configured device registry (PlatformNotifier.h) and QSerialPort.
    USBManager();
    explicit USBManager(Backends backends);
    ~USBManager();
    USBManager(const USBManager &) = delete;
    USBManager &operator=(const USBManager &) = delete;

    // "Disconnected" until a device of ours is recognised (or the DFU device found), then
    // "Connected"; never set back. Changes on the main thread.
    observable::Published<QString> status { this, QStringLiteral("Disconnected") };
    // Display name of the last announced type: "Corvellian", "Tessaline" or "DFU".
    observable::Published<QString> device { this, QStringLiteral("Disconnected") };
    // Type of the most recently recognised device; kept after unplugging. Written on the main
    // thread after device_path (release), so a reader that loads it (acquire) sees that path.
    std::atomic<DeviceTypes> device_type { DeviceTypes::None };
    // The last Corvellian or Tessaline recognised in normal mode. Main thread only.
    DeviceTypes previousDeviceType = DeviceTypes::None;
    // The serial connection, created with the monitor and never replaced (so there is nothing to
    // publish); observe its `isOpen` and `device_info`. Main thread only.
    const std::unique_ptr<SerialPortManager> spm;
    // Set by enterDFUMode, cleared by the caller when the update ends: only the DFU device is
    // accepted meanwhile.
    std::atomic<bool> waitForDFU { false };
    // Set by the caller around flashing: every arrival is ignored meanwhile.
    std::atomic<bool> isUpdating { false };
    // Device node of the last recognised device; while waiting for DFU, of the DFU device.
    // Read it from another thread only after an acquire load of device_type (see above).
    std::optional<QString> device_path;
    // USB port location of that same device (RegistryEntry::portLocation), written and read
    // like device_path; none when it has no USB ancestor.
    std::optional<QString> device_port;

    // Main thread: every device of ours that arrives, before the update flags decide whether the
    // monitor connects to it, so an owner of an update never misses its device.
    observable::Signal<DeviceArrival> arrivals;
    // Main thread: the bootloader taken for the device being restarted (see beginDFUEntry).
    observable::Signal<DeviceArrival> bootloaderFound;
    // Main thread: the node of a serial device that went away, as the registry tells it (not
    // every registry can; see DeviceNotifier::setDepartures).
    observable::Signal<QString> departures;

    // Main thread: connects to a device that arrived while the monitor was ignoring arrivals
    // (an update's device coming back). False when the monitor is already connected or the
    // node is gone.
    bool adopt(const DeviceArrival &arrival);

    // Held weakly (see USBManagerDelegate); looked up when a posted call runs. Main thread.
    void setDelegate(USBManagerDelegate *delegate);
    USBManagerDelegate *delegate() const;

    // Restarts the connected device into its bootloader and waits for it: sends 0x08 if the
    // identity was read, closes the port, then waits until the bootloader on `expectedPort` is
    // recognised. Both products share the bootloader's ids, so a bootloader on any other port
    // (another board) is ignored. An already recognised DFU device on that port counts at once.
    // With no expected port any bootloader is taken, as a device without a known port cannot be
    // told apart.
    // True when the DFU device was found; device_path and device_port then hold its node and
    // port. Blocks its worker thread for up to bootloaderBound(), woken by the arrival itself;
    // the main thread must run its event loop meanwhile (the port is handed to it), and must
    // never block waiting for this call. Leaves waitForDFU set for the caller to clear.
    bool enterDFUMode(std::optional<QString> expectedPort);
    // The same, expecting the bootloader on the current device_port.
    bool enterDFUMode();
    // Any thread: an enterDFUMode has sent its command and now sleeps until the bootloader comes
    // (or its bound); whatever arrives from now on must wake it.
    bool waitingForBootloader() const;
    // Any thread: the bound of a wait for the bootloader (kBootloaderBound unless set; tests
    // shorten it). An update's own wait takes it from here too.
    void setBootloaderBound(std::chrono::milliseconds bound);
    std::chrono::milliseconds bootloaderBound() const;

    // The two halves of enterDFUMode for a caller that waits on arrivals itself. Main thread:
    // sets waitForDFU, sends 0x08 when the identity was read and closes the port. Only a
    // bootloader that arrives after this call, on `expectedPort` when that is known, and not at a
    // node in `present` (bootloaders there before the command; without a port, also every
    // port-less bootloader the monitor has seen) is then taken.
    void beginDFUEntry(std::optional<QString> expectedPort, QStringList present);
    // Any thread: the bootloader taken since beginDFUEntry, if any.
    bool dfuFound() const { return m_dfuFound.load(std::memory_order_acquire); }

    // USB identification, usable on their own and from any thread.
    static std::optional<std::pair<std::int64_t, std::int64_t>> readVendorAndProduct(
        const RegistryEntry &entry);
    static std::optional<DeviceTypes> identifyDevice(const RegistryEntry &service);
    // Logs the type's line and, for a named type, posts `device` = its name. Any thread.
    void announceDeviceType(DeviceTypes type);

    // The arrival handler: handles the first acceptable service of the batch, drains the rest.
    void handleMatchedDevices(ServiceIterator &services);

private:
    void registerForDeviceNotifications();
    void connectToPort(const QString &path);
    bool enterDFUModeOn(bool useCurrentPort, std::optional<QString> expectedPort);
    bool isExpectedBootloader(const std::optional<QString> &port) const;
    // Each says what type it identified the service as, if it got that far.
    void dfuWaitSteps(
        const RegistryEntry &service, bool &handled, std::optional<std::optional<DeviceTypes>> &identified);
    void normalSteps(
        const RegistryEntry &service, bool &handled, std::optional<std::optional<DeviceTypes>> &identified);
    static std::optional<DeviceTypes> identifyQuietly(const RegistryEntry &service);
    void tellArrival(const RegistryEntry &service, std::optional<DeviceTypes> type);
    // Runs `work` later on the main thread, in posting order; dropped with the monitor.
    void post(std::function<void()> work);
    // Any thread: sets dfuFound and wakes a waiting enterDFUMode.
    void setDfuFound(bool found);

    std::unique_ptr<DeviceNotifier> m_notifier;
    USBManagerDelegate *m_delegate = nullptr;
    std::weak_ptr<char> m_delegateAlive;
    // The port of the device being updated while waiting for DFU. Main thread only.
    std::optional<QString> m_expectedPort;
    // Bootloader nodes present before the restart command: never taken for it. Main thread only.
    QStringList m_presentBootloaders;
    // Port-less bootloader nodes seen outside a wait, the newest last. Main thread only.
    QStringList m_seenBootloaders;
    // Set (release) once the expected bootloader is recorded; written under m_dfuMutex, so a
    // waiting enterDFUMode cannot miss it.
    std::atomic<bool> m_dfuFound { false };
    std::atomic<std::int64_t> m_bootloaderBoundMs { kBootloaderBound.count() };
    mutable std::mutex m_dfuMutex;
    std::condition_variable m_dfuChanged;
    // enterDFUMode's waits: asked, begun on the main thread, and asleep. Under m_dfuMutex.
    std::uint64_t m_entriesAsked = 0;
    std::uint64_t m_entryBegun = 0;
    bool m_waitingForBootloader = false;
    // Last: work posted to the main thread is dropped once the monitor starts to go.
    threads::Lifetime m_lifetime;
};
