/*
 * Turns repeated listings of the serial ports into arrivals and departures. registerForArrivals()
 * takes the first listing as the baseline and returns it to the caller; after that each timer tick
 * goes through pollNow(), which hands new ports to the callback as one batch. Both paths use
 * arrivals(), which compares a listing with m_known and then replaces it. createPort() has to come
 * before registration, since it makes the timer that registration starts.
 */
#include "QtPortPoller.h"

#include "Diag.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QTimer>
#include <algorithm>

QtPortEntry::QtPortEntry(PortSighting sighting, std::uint64_t handle, bool isUsbDevice)
    : m_sighting(std::move(sighting))
    , m_handle(handle)
    , m_isUsbDevice(isUsbDevice)
{
}

std::unique_ptr<RegistryEntry> QtPortEntry::parent() const
{
    // The chain is two levels deep: port, then USB device, then nothing. Without this stop a walk
    // up the parents would never end.
    if (m_isUsbDevice)
        return nullptr;
    // A serial number alone does not make a parent; an id or a USB port path is needed.
    if (!m_sighting.vendor && !m_sighting.product && !m_sighting.usbPort)
        return nullptr;
    // The parent gets its own copy of the sighting, so it may outlive the port entry. Its handle 0
    // cannot be mistaken for an early arrival's, as those count up from 1.
    return std::make_unique<QtPortEntry>(m_sighting, 0, true);
}

PropertySnapshot QtPortEntry::properties() const
{
    QVariantMap properties;
    if (m_isUsbDevice) {
        if (m_sighting.vendor)
            properties.insert(QStringLiteral("idVendor"), QVariant::fromValue<qint64>(*m_sighting.vendor));
        if (m_sighting.product)
            properties.insert(QStringLiteral("idProduct"), QVariant::fromValue<qint64>(*m_sighting.product));
    }
    // A port entry gives an empty snapshot, not a failed one, so a reader can go on to the parent
    // for the ids.
    return PropertySnapshot::of(std::move(properties));
}

std::optional<QString> QtPortEntry::calloutDevice() const
{
    if (m_isUsbDevice || m_sighting.systemLocation.isEmpty())
        return std::nullopt;
    return m_sighting.systemLocation;
}

// An interval of zero or less becomes 1 ms, because a QTimer at 0 fires on every pass of the event
// loop.
QtPortPoller::QtPortPoller(std::chrono::milliseconds interval, Lister lister)
    : m_interval(std::max(interval, std::chrono::milliseconds(1)))
    , m_lister(lister ? std::move(lister) : Lister(&QtPortPoller::systemPorts))
{
}

// Defined here, where QTimer is a complete type; the header only declares it, and the unique_ptr
// needs the full type to delete it.
QtPortPoller::~QtPortPoller() = default;

bool QtPortPoller::createPort()
{
    m_timer = std::make_unique<QTimer>();
    m_timer->setInterval(m_interval);
    // The timer is also the connection's context and belongs to the poller, so the captured this
    // is not used after the poller is gone.
    QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] { pollNow(); });
    return true;
}

ServiceIterator QtPortPoller::registerForArrivals(Callback callback)
{
    m_callback = std::move(callback);
    // Everything listed now is present at start and comes back to the caller, not the callback.
    auto present = arrivals(m_lister());
    // Started only after the baseline is taken, so the first tick has something to compare with.
    if (m_timer)
        m_timer->start();
    return ServiceIterator(std::move(present));
}

void QtPortPoller::pollNow()
{
    ++m_polls;
    // Runs even when no callback is set, because it also reports departures and moves m_known
    // forward.
    auto arrived = arrivals(m_lister());
    if (arrived.empty() || !m_callback)
        return;
    ServiceIterator batch(std::move(arrived));
    m_callback(batch);
}

std::deque<std::unique_ptr<RegistryEntry>> QtPortPoller::arrivals(std::vector<PortSighting> listing)
{
    if (listing.size() > maxPorts) {
        if (!m_cutLogged)
            diag::line(QStringLiteral("More than %1 serial ports; looking at the first %1").arg(maxPorts));
        m_cutLogged = true;
        // A port pushed beyond the first 256 is treated as absent: it counts as departed if it was
        // known before.
        listing.resize(maxPorts);
    }
    std::deque<std::unique_ptr<RegistryEntry>> arrived;
    for (const PortSighting &s : listing) {
        if (std::find(m_known.cbegin(), m_known.cend(), s) == m_known.cend())
            arrived.push_back(std::make_unique<QtPortEntry>(s, m_nextHandle++));
    }
    // Ports gone since the last listing are forgotten, so their return is an arrival.
    for (const PortSighting &s : m_known) {
        // The whole sighting is compared, so a port whose product id changes under the same node
        // is both a departure and an arrival. The departure is reported here, before pollNow()
        // passes on the arrival.
        if (m_departure && std::find(listing.cbegin(), listing.cend(), s) == listing.cend())
            m_departure(s.systemLocation);
    }
    m_known = std::move(listing);
    return arrived;
}

std::vector<PortSighting> QtPortPoller::systemPorts()
{
    const auto bounded = [](const QString &text) { return text.left(maxTextLength); };
    std::vector<PortSighting> ports;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos) {
        if (ports.size() > maxPorts)
            break; // one more than the bound, so arrivals() can tell the list was cut
        // A longer node name is nothing we could open; skip rather than cut it.
        if (info.systemLocation().isEmpty() || info.systemLocation().size() > maxTextLength)
            continue;
        PortSighting s;
        s.systemLocation = info.systemLocation();
        if (info.hasVendorIdentifier())
            s.vendor = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            s.product = info.productIdentifier();
        s.serialNumber = bounded(info.serialNumber());
        // Only Linux has this tree; elsewhere the path does not exist and the port stays unknown.
        const QString sysfs
            = QFileInfo(QStringLiteral("/sys/class/tty/") + info.portName()).canonicalFilePath();
        if (!sysfs.isEmpty())
            s.usbPort = usbPortOfSysfsPath(sysfs);
        ports.push_back(std::move(s));
    }
    return withoutDialInTwins(std::move(ports));
}

std::vector<PortSighting> withoutDialInTwins(std::vector<PortSighting> ports)
{
    const QString dialIn = QStringLiteral("/dev/tty.");
    const QString callout = QStringLiteral("/dev/cu.");
    // For "/dev/tty.usb1" this looks for "/dev/cu.usb1" in the same listing. A Linux name such as
    // "/dev/ttyUSB0" lacks the dot after "tty" and is kept.
    const auto hasCalloutTwin = [&](const PortSighting &s) {
        if (!s.systemLocation.startsWith(dialIn))
            return false;
        const QString twin = callout + s.systemLocation.mid(dialIn.size());
        return std::any_of(
            ports.cbegin(), ports.cend(), [&](const PortSighting &o) { return o.systemLocation == twin; });
    };
    // Built as a second list because the lambda searches all of ports for each entry.
    std::vector<PortSighting> kept;
    for (const PortSighting &s : ports)
        if (!hasCalloutTwin(s))
            kept.push_back(s);
    return kept;
}

std::optional<QString> usbPortOfSysfsPath(QStringView path)
{
    // Bus number, then one port number per hub level.
    static const QRegularExpression usbDevice(QStringLiteral("^[0-9]{1,3}-[0-9]{1,3}(\\.[0-9]{1,3}){0,6}$"));
    constexpr qsizetype kMaxPath = 4096;
    if (path.size() > kMaxPath)
        return std::nullopt;
    const auto parts = path.split(u'/', Qt::SkipEmptyParts);
    // Searched from the end so that the deepest device wins over the hubs above it: in
    // ".../usb1/1-2/1-2.3/1-2.3:1.0/ttyUSB0" the interface fails on its colon and "1-2.3" is
    // returned, not "1-2".
    for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
        if (usbDevice.match(it->toString()).hasMatch())
            return it->toString();
    }
    return std::nullopt;
}
