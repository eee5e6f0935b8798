#include "UdevNotifier.h"

#include "UsbIds.h"

#include <QSocketNotifier>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <libudev.h>

UdevEntry::UdevEntry(udev_device *device, std::uint64_t handle)
    : m_device(device)
    , m_handle(handle)
{
}

UdevEntry::~UdevEntry()
{
    udev_device_unref(m_device);
}

std::unique_ptr<RegistryEntry> UdevEntry::parent() const
{
    // The parent is owned by the child; take a reference of our own so it may outlive us.
    udev_device *p = udev_device_get_parent(m_device);
    if (!p)
        return nullptr;
    return std::make_unique<UdevEntry>(udev_device_ref(p), 0);
}

PropertySnapshot UdevEntry::properties() const
{
    QVariantMap properties;
    for (const char *key : { "idVendor", "idProduct" }) {
        errno = 0;
        const char *text = udev_device_get_sysattr_value(m_device, key);
        if (!text) {
            // libudev reports a missing attribute as ENOENT; that is an entry without the key.
            const int err = errno;
            if (err != 0 && err != ENOENT)
                return PropertySnapshot::failed(-err);
            continue;
        }
        if (const auto value = parseUsbId(text))
            properties.insert(QLatin1StringView(key), QVariant::fromValue<qint64>(*value));
        else
            properties.insert(QLatin1StringView(key), QString::fromUtf8(text));
    }
    return PropertySnapshot::of(std::move(properties));
}

std::optional<QString> UdevEntry::calloutDevice() const
{
    const char *node = udev_device_get_devnode(m_device);
    if (!node)
        return std::nullopt;
    return QString::fromUtf8(node);
}

std::optional<QString> UdevEntry::portLocation() const
{
    // The interface (1-2.3:1.0) sits between the tty and the device; asking for the usb_device
    // devtype skips it. The result is owned by m_device.
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(m_device, "usb", "usb_device");
    if (!usb)
        return std::nullopt;
    const char *name = udev_device_get_sysname(usb);
    if (!name || !*name)
        return std::nullopt;
    // sysfs names are short; a longer one is not a port path we could compare.
    constexpr std::size_t kMaxPortPath = 64;
    if (strnlen(name, kMaxPortPath + 1) > kMaxPortPath)
        return std::nullopt;
    return QString::fromUtf8(name);
}

UdevNotifier::UdevNotifier() = default;

UdevNotifier::~UdevNotifier()
{
    m_socket.reset();
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
}

bool UdevNotifier::createPort()
{
    m_udev = udev_new();
    if (!m_udev)
        return false;
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor)
        return false;
    if (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "tty", nullptr) < 0
        || udev_monitor_enable_receiving(m_monitor) < 0) {
        udev_monitor_unref(m_monitor);
        m_monitor = nullptr;
        return false;
    }
    return true;
}

ServiceIterator UdevNotifier::registerForArrivals(Callback callback)
{
    m_callback = std::move(callback);
    // The monitor is receiving before we enumerate, so nothing plugged in meanwhile is lost.
    m_socket = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read);
    QObject::connect(m_socket.get(), &QSocketNotifier::activated, m_socket.get(), [this] { receive(); });

    std::deque<std::unique_ptr<RegistryEntry>> present;
    udev_enumerate *enumerate = udev_enumerate_new(m_udev);
    if (enumerate) {
        udev_enumerate_add_match_subsystem(enumerate, "tty");
        udev_enumerate_scan_devices(enumerate);
        udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate))
        {
            udev_device *dev = udev_device_new_from_syspath(m_udev, udev_list_entry_get_name(entry));
            if (!dev)
                continue;
            // Devices present at start came with no event of ours: their handle is the device
            // number (dev_t) instead of an event's sequence number.
            const std::uint64_t handle = udev_device_get_devnum(dev);
            present.push_back(std::make_unique<UdevEntry>(dev, handle));
        }
        udev_enumerate_unref(enumerate);
    }
    return ServiceIterator(std::move(present));
}

void UdevNotifier::receive()
{
    // Everything queued on the (non-blocking) monitor socket is one batch, as a burst of arrivals
    // is on other systems: the handler connects to at most one device per batch, and a later
    // batch is read only after the port's queued "opened" event has run.
    std::deque<std::unique_ptr<RegistryEntry>> arrived;
    QStringList departed;
    while (udev_device *dev = udev_monitor_receive_device(m_monitor)) {
        const char *action = udev_device_get_action(dev);
        if (action && std::strcmp(action, "remove") == 0) {
            if (const char *node = udev_device_get_devnode(dev))
                departed.append(QString::fromUtf8(node));
        }
        if (!action || std::strcmp(action, "add") != 0) {
            udev_device_unref(dev);
            continue;
        }
        // The handle of an arrival is the udev event's sequence number.
        arrived.push_back(std::make_unique<UdevEntry>(dev, udev_device_get_seqnum(dev)));
    }
    if (m_departure) {
        for (const QString &node : departed)
            m_departure(node);
    }
    if (arrived.empty())
        return;
    ServiceIterator batch(std::move(arrived));
    m_callback(batch);
}
