#pragma once

// What the device link needs of the operating system's device registry: entries of the device
// tree with a parent chain and properties, and notifications of arriving serial devices.
// device/linux/ supplies them from libudev; device/fake/ from an in-memory tree.

#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

// All properties of one entry, or the registry's failure code for reading them.
struct PropertySnapshot {
    std::int32_t result = 0; // non-zero: the snapshot failed with this code
    std::optional<QVariantMap> dictionary; // none: the entry gave no dictionary at all

    static PropertySnapshot failed(std::int32_t code) { return { code, std::nullopt }; }
    static PropertySnapshot of(QVariantMap properties) { return { 0, std::move(properties) }; }
};

// One entry of the device tree: a serial device, or one of its ancestors. Owning it keeps the
// underlying registry handle alive; destroying it releases the handle.
class RegistryEntry {
public:
    virtual ~RegistryEntry() = default;

    // The first parent, or none at the top of the tree.
    virtual std::unique_ptr<RegistryEntry> parent() const = 0;
    // The USB ids appear as the properties "idVendor" and "idProduct"; an integer value is a
    // qint64, anything else is not an integer.
    virtual PropertySnapshot properties() const = 0;
    // The device node for outgoing connections, when the entry is a serial device.
    virtual std::optional<QString> calloutDevice() const = 0;
    // The number shown in the "Notified service" lines.
    virtual std::uint64_t handle() const = 0;
    // Where the device is plugged in: the port path of the nearest USB device among the
    // ancestors ("1-2.3", never an interface such as "1-2.3:1.0"); none without a USB ancestor.
    // Both products share the bootloader's ids, so this is what tells two boards apart.
    virtual std::optional<QString> portLocation() const = 0;
};

// One batch of arrived serial devices, taken one at a time until it yields none.
class ServiceIterator {
public:
    ServiceIterator() = default;
    explicit ServiceIterator(std::deque<std::unique_ptr<RegistryEntry>> services)
        : m_services(std::move(services))
    {
    }

    std::unique_ptr<RegistryEntry> next()
    {
        if (m_services.empty())
            return nullptr;
        auto s = std::move(m_services.front());
        m_services.pop_front();
        return s;
    }

private:
    std::deque<std::unique_ptr<RegistryEntry>> m_services;
};

// Arrivals of serial devices, delivered on the thread that registered (its event loop).
class DeviceNotifier {
public:
    using Callback = std::function<void(ServiceIterator &arrived)>;

    virtual ~DeviceNotifier() = default;

    // Creates the notification port; false when the platform refuses one.
    virtual bool createPort() = 0;
    // Starts delivering arrivals to `callback` and returns the serial devices already present,
    // which the caller handles at once as the first batch.
    virtual ServiceIterator registerForArrivals(Callback callback) = 0;

    // The device node (as calloutDevice gave it) of every serial device that goes away, on the
    // same thread as arrivals. Set before registerForArrivals. A registry that cannot tell never
    // calls it: a port that opened hears of its removal from the port itself, one that never
    // opened (no access) only from here.
    using Departure = std::function<void(const QString &node)>;
    virtual void setDepartures(Departure departure) { (void)departure; }
};
