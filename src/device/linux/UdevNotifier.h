#pragma once

// Serial-device arrivals and the device tree from libudev.

#include "DeviceRegistry.h"

#include <memory>

struct udev;
struct udev_device;
struct udev_monitor;
class QSocketNotifier;

// A udev device. Parent = udev_device_get_parent (the first parent). Properties = the sysfs
// attributes idVendor and idProduct, hexadecimal text turned into integers (other text stays
// text, so it is "not an integer"); a read that fails for another reason than a missing
// attribute fails the snapshot with the negative errno. Callout device = the device node.
// Port location = sysname of the nearest ancestor of subsystem "usb", devtype "usb_device".
class UdevEntry : public RegistryEntry {
public:
    // Takes over one reference of `device`.
    UdevEntry(udev_device *device, std::uint64_t handle);
    ~UdevEntry() override;
    UdevEntry(const UdevEntry &) = delete;
    UdevEntry &operator=(const UdevEntry &) = delete;

    std::unique_ptr<RegistryEntry> parent() const override;
    PropertySnapshot properties() const override;
    std::optional<QString> calloutDevice() const override;
    std::uint64_t handle() const override { return m_handle; }
    std::optional<QString> portLocation() const override;

private:
    udev_device *m_device;
    std::uint64_t m_handle;
};

// A udev monitor for the "tty" subsystem whose socket is watched on the creating thread's
// event loop; the "add" events read in one go form one batch. No timers: it wakes only on events.
class UdevNotifier : public DeviceNotifier {
public:
    UdevNotifier();
    ~UdevNotifier() override;
    UdevNotifier(const UdevNotifier &) = delete;
    UdevNotifier &operator=(const UdevNotifier &) = delete;

    bool createPort() override;
    ServiceIterator registerForArrivals(Callback callback) override;
    void setDepartures(Departure departure) override { m_departure = std::move(departure); }

private:
    void receive();

    udev *m_udev = nullptr;
    udev_monitor *m_monitor = nullptr;
    std::unique_ptr<QSocketNotifier> m_socket;
    Callback m_callback;
    Departure m_departure;
};
