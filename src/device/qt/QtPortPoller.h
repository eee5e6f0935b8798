#pragma once

// Serial-device arrivals from QSerialPortInfo, for platforms without a device-event monitor we
// wrap: the port list is read on a timer and compared with the previous one.

#include "DeviceRegistry.h"

#include <QString>
#include <QStringView>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

// What one listing tells of one serial port.
struct PortSighting {
    QString systemLocation; // the device node for outgoing connections
    std::optional<quint16> vendor;
    std::optional<quint16> product;
    QString serialNumber;
    // The USB port path ("1-2.3"), where the platform lets us derive it (Linux: from sysfs).
    std::optional<QString> usbPort;

    friend bool operator==(const PortSighting &, const PortSighting &) = default;
};

// A serial port seen by the poller. Its one parent stands for the USB device it belongs to and
// carries the ids QSerialPortInfo reports; the port itself has no properties. Without ids and
// without a USB port there is no parent, so identification finds nothing.
class QtPortEntry : public RegistryEntry {
public:
    QtPortEntry(PortSighting sighting, std::uint64_t handle, bool isUsbDevice = false);

    std::unique_ptr<RegistryEntry> parent() const override;
    PropertySnapshot properties() const override;
    std::optional<QString> calloutDevice() const override;
    std::uint64_t handle() const override { return m_handle; }
    std::optional<QString> portLocation() const override { return m_sighting.usbPort; }

private:
    PortSighting m_sighting;
    std::uint64_t m_handle;
    bool m_isUsbDevice;
};

// Polls the port list on the creating thread's event loop. A port is new when no port of the
// previous listing matches it in every field, so a device that comes back with other ids (a
// restart into its bootloader) or on another USB port is an arrival even under the same node
// name. A device pulled and plugged back into the same port between two polls is not seen.
class QtPortPoller : public DeviceNotifier {
public:
    using Lister = std::function<std::vector<PortSighting>()>;

    static constexpr std::chrono::milliseconds defaultInterval { 1000 };
    // More ports than this in one listing are not looked at (logged once).
    static constexpr std::size_t maxPorts = 256;
    static constexpr qsizetype maxTextLength = 256;

    // An empty lister reads QSerialPortInfo::availablePorts().
    explicit QtPortPoller(std::chrono::milliseconds interval = defaultInterval, Lister lister = {});
    ~QtPortPoller() override;
    QtPortPoller(const QtPortPoller &) = delete;
    QtPortPoller &operator=(const QtPortPoller &) = delete;

    bool createPort() override;
    ServiceIterator registerForArrivals(Callback callback) override;
    // Ports missing from a listing that were in the one before.
    void setDepartures(Departure departure) override { m_departure = std::move(departure); }

    // One poll now, as the timer would do it; arrivals go to the callback.
    void pollNow();
    // Polls made since registration (for the idle figures of the benchmark).
    std::uint64_t polls() const { return m_polls; }

    static std::vector<PortSighting> systemPorts();

private:
    std::deque<std::unique_ptr<RegistryEntry>> arrivals(std::vector<PortSighting> listing);

    std::chrono::milliseconds m_interval;
    Lister m_lister;
    std::unique_ptr<QTimer> m_timer;
    Callback m_callback;
    Departure m_departure;
    std::vector<PortSighting> m_known;
    std::uint64_t m_nextHandle = 1;
    std::uint64_t m_polls = 0;
    bool m_cutLogged = false;
};

// macOS lists each serial device twice, as its callout node /dev/cu.X and its dial-in node
// /dev/tty.X, whose open waits for carrier. Keeps the callout node of such a pair only.
std::vector<PortSighting> withoutDialInTwins(std::vector<PortSighting> ports);

// The USB port path in a Linux sysfs device path: the last component that names a USB device
// ("1-2.3", not the interface "1-2.3:1.0" nor the root hub "usb1"); none when there is none.
std::optional<QString> usbPortOfSysfsPath(QStringView path);
