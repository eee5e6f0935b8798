/*
 * Turns arriving serial devices into a recognised, connected device, and walks a device through
 * its restart into the bootloader. Devices present at construction and later arrivals take the
 * same route: handleMatchedDevices picks the DFU-wait or the normal steps by the two update flags,
 * then announces the arrival to subscribers. The steps record path and port before the release
 * store of the type, and post changes of status, name and delegate calls to run later on the main
 * thread. A worker asking for the bootloader posts its start there too and sleeps on m_dfuChanged
 * until the arrival handling wakes it.
 */
#include "USBManager.h"

#include "Diag.h"
#include "PlatformNotifier.h"
#include "linux/QtSerialPort.h"

#include <QCoreApplication>

namespace {
constexpr char kVendorKey[] = "idVendor";
constexpr char kProductKey[] = "idProduct";
const QByteArray kInfoRequest(1, '\x10');
const QByteArray kDfuEntry(1, '\x08');

// Accepts only values stored as one of the listed integer types. toLongLong would also convert a
// numeric string, so without the type check a text property could pass as an id.
std::optional<std::int64_t> integerProperty(const QVariantMap &properties, const char *key)
{
    const auto it = properties.constFind(QLatin1StringView(key));
    if (it == properties.cend())
        return std::nullopt;
    switch (it->typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return it->toLongLong();
    default:
        return std::nullopt;
    }
}
} // namespace

USBManager::USBManager()
    : USBManager(Backends { makePlatformNotifier(), std::make_shared<QtSerialPortFactory>() })
{
}

USBManager::USBManager(Backends backends)
    : spm(std::make_unique<SerialPortManager>(std::move(backends.serialPorts)))
    , m_notifier(std::move(backends.notifier))
{
    // Must come last: it handles the devices already plugged in before it returns, which needs
    // spm, the flags and m_lifetime fully constructed.
    registerForDeviceNotifications();
}

// Posted work goes first, then the notifier (port and iterator) before the serial connection, so
// no arrival reaches a half-destroyed monitor.
USBManager::~USBManager()
{
    m_lifetime.end();
    m_notifier.reset();
}

void USBManager::post(std::function<void()> work)
{
    m_lifetime.toMain(std::move(work));
}

void USBManager::setDelegate(USBManagerDelegate *delegate)
{
    m_delegate = delegate;
    // A null delegate leaves an empty weak_ptr, which counts as expired, so delegate() needs only
    // the one test for both "none set" and "destroyed".
    m_delegateAlive = delegate ? std::weak_ptr<char>(delegate->m_alive) : std::weak_ptr<char>();
}

USBManagerDelegate *USBManager::delegate() const
{
    return m_delegateAlive.expired() ? nullptr : m_delegate;
}

void USBManager::setBootloaderBound(std::chrono::milliseconds bound)
{
    // Relaxed is enough because the bound is a lone number; no other data is published through it.
    m_bootloaderBoundMs.store(bound.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds USBManager::bootloaderBound() const
{
    return std::chrono::milliseconds(m_bootloaderBoundMs.load(std::memory_order_relaxed));
}

void USBManager::setDfuFound(bool found)
{
    {
        // The flag is atomic, yet the store takes the mutex: a waiter holds it from testing its
        // predicate until it sleeps, so the change cannot fall between the two and lose its
        // wake-up.
        std::lock_guard lock(m_dfuMutex);
        m_dfuFound.store(found, std::memory_order_release);
    }
    m_dfuChanged.notify_all();
}

// ---- identification ----

std::optional<std::pair<std::int64_t, std::int64_t>> USBManager::readVendorAndProduct(
    const RegistryEntry &entry)
{
    const PropertySnapshot snapshot = entry.properties();
    if (snapshot.result != 0) {
        diag::line(QStringLiteral("Error: IORegistryEntryCreateCFProperties failed with result %1")
                       .arg(snapshot.result));
        return std::nullopt;
    }
    diag::line(QStringLiteral("Successfully created CFProperties"));
    if (!snapshot.dictionary)
        return std::nullopt;
    const auto vendor = integerProperty(*snapshot.dictionary, kVendorKey);
    // The product is looked up only once a vendor was found; an entry with just one of the two ids
    // counts as having none.
    const auto product = vendor ? integerProperty(*snapshot.dictionary, kProductKey) : std::nullopt;
    if (!vendor || !product) {
        diag::line(QStringLiteral("Failed to get vendorID and productID from properties"));
        return std::nullopt;
    }
    diag::line(QStringLiteral("Found vendorID: %1, productID: %2").arg(*vendor).arg(*product));
    return std::pair(*vendor, *product);
}

std::optional<DeviceTypes> USBManager::identifyDevice(const RegistryEntry &service)
{
    // Only ancestors count: the serial device's own properties are never examined.
    std::unique_ptr<RegistryEntry> current = service.parent();
    std::optional<DeviceTypes> result;
    while (current) {
        if (const auto ids = readVendorAndProduct(*current)) {
            const auto [vendor, product] = *ids;
            diag::line(QStringLiteral("Checking parent device: vendorID = %1, productID = %2")
                           .arg(vendor)
                           .arg(product));
            result = devicekinds::typeForUsbIds(vendor, product);
            // An ancestor whose ids match no known type does not end the climb; the nearest one
            // that matches decides.
            if (result)
                break;
        }
        // parent() is called on the old entry before the assignment destroys it, so the climb
        // holds one entry at a time.
        current = current->parent();
    }
    if (!result)
        return std::nullopt;
    diag::line(QStringLiteral("Device matched our criteria with device type: ")
        + QLatin1StringView(toString(*result)));
    return result;
}

void USBManager::announceDeviceType(DeviceTypes type)
{
    const QString name = QLatin1StringView(toString(type));
    diag::line(QStringLiteral("Device type: ") + name);
    // None is logged but leaves `device` at the last announced name.
    if (type == DeviceTypes::None)
        return;
    post([this, name] { device = name; });
}

// ---- arrivals ----

void USBManager::registerForDeviceNotifications()
{
    // Without a notifier or its port the monitor stays idle: nothing is handled and `status` keeps
    // its initial value.
    if (!m_notifier || !m_notifier->createPort())
        return;
    m_notifier->setDepartures([this](const QString &node) { departures.send(node); });
    ServiceIterator present = m_notifier->registerForArrivals(
        [this](ServiceIterator &arrived) { handleMatchedDevices(arrived); });
    handleMatchedDevices(present);
}

void USBManager::handleMatchedDevices(ServiceIterator &services)
{
    bool handled = false;
    while (auto service = services.next()) {
        // Two levels of "none": the outer one means the steps never got as far as identifying, the
        // inner one that they did and found no device of ours. When the port is already open,
        // normalSteps leaves the outer one empty and identifyQuietly looks instead; a foreign
        // device sets it with an empty inner value, so its ancestors are not climbed twice.
        std::optional<std::optional<DeviceTypes>> identified;
        // isUpdating outranks waitForDFU. Both are read afresh for each service, and once one is
        // handled the others are still drained and announced, but not connected to.
        if (!handled && !isUpdating.load()) {
            if (waitForDFU.load())
                dfuWaitSteps(*service, handled, identified);
            else
                normalSteps(*service, handled, identified);
        }
        // Told whatever the flags decided: an update's owner keeps what arrives while it flashes.
        tellArrival(*service, identified ? *identified : identifyQuietly(*service));
    }
}

// The same climb and matching as identifyDevice without its log lines, for services the steps
// skipped.
std::optional<DeviceTypes> USBManager::identifyQuietly(const RegistryEntry &service)
{
    for (auto current = service.parent(); current; current = current->parent()) {
        const PropertySnapshot snapshot = current->properties();
        if (snapshot.result != 0 || !snapshot.dictionary)
            continue;
        const auto vendor = integerProperty(*snapshot.dictionary, kVendorKey);
        const auto product = integerProperty(*snapshot.dictionary, kProductKey);
        if (vendor && product) {
            if (const auto type = devicekinds::typeForUsbIds(*vendor, *product))
                return type;
        }
    }
    return std::nullopt;
}

void USBManager::tellArrival(const RegistryEntry &service, std::optional<DeviceTypes> type)
{
    const auto path = service.calloutDevice();
    if (!type || !path)
        return;
    const auto port = service.portLocation();
    // Without a port a bootloader is told apart only by having been there before.
    if (*type == DeviceTypes::DFU && !port && !waitForDFU.load() && !m_seenBootloaders.contains(*path)) {
        // Only nodes not yet listed get here, so the list has no duplicates. The 33rd node pushes
        // out the oldest, which keeps the list at 32.
        m_seenBootloaders.append(*path);
        if (m_seenBootloaders.size() > 32)
            m_seenBootloaders.removeFirst();
    }
    arrivals.send(DeviceArrival { *type, *path, port });
}

void USBManager::dfuWaitSteps(
    const RegistryEntry &service, bool &handled, std::optional<std::optional<DeviceTypes>> &identified)
{
    diag::line(QStringLiteral("Notified service while waiting for DFU: %1").arg(service.handle()));
    const auto path = service.calloutDevice();
    if (!path)
        return;
    diag::line(QStringLiteral("Device path: ") + *path);
    // Stored before any of the returns below, so the caller can announce the arrival without
    // identifying it again.
    identified = identifyDevice(service);
    // An empty optional also compares unequal to DFU, so this turns away foreign devices as well
    // as our own in normal mode.
    if (*identified != DeviceTypes::DFU) {
        diag::line(QStringLiteral("Was not our DFU device"));
        return;
    }
    const auto port = service.portLocation();
    if (!isExpectedBootloader(port))
        return;
    // Applies even when the port matched: a node listed before the restart is refused.
    if (m_presentBootloaders.contains(*path)) {
        diag::line(
            QStringLiteral("Bootloader at ") + *path + QStringLiteral(" was there before the restart"));
        return;
    }
    diag::line(QStringLiteral("Found DFU device."));
    // Path, port and type are all written before setDfuFound, because the worker it wakes may
    // return to its caller and read them at once.
    device_path = *path;
    device_port = port;
    device_type.store(DeviceTypes::DFU, std::memory_order_release);
    setDfuFound(true);
    announceDeviceType(DeviceTypes::DFU);
    post([this] { status = QStringLiteral("Connected"); });
    handled = true;
    bootloaderFound.send(DeviceArrival { DeviceTypes::DFU, *path, port });
}

bool USBManager::isExpectedBootloader(const std::optional<QString> &port) const
{
    const auto text = [](const std::optional<QString> &p) { return p ? *p : QStringLiteral("unknown"); };
    if (!m_expectedPort) {
        diag::line(
            QStringLiteral("Port of the device being updated is unknown; taking the bootloader on port ")
            + text(port));
        return true;
    }
    // A bootloader without a port compares unequal to a known one. With "1-2" expected, "1-2" is
    // taken, while "1-3" and no port at all are refused.
    if (port == m_expectedPort)
        return true;
    diag::line(QStringLiteral("Bootloader on port %1 is not the device being updated (port %2)")
                   .arg(text(port), *m_expectedPort));
    return false;
}

void USBManager::normalSteps(
    const RegistryEntry &service, bool &handled, std::optional<std::optional<DeviceTypes>> &identified)
{
    if (spm->isOpen.get())
        return;
    diag::line(QStringLiteral("Notified service: %1").arg(service.handle()));
    const auto path = service.calloutDevice();
    if (!path)
        return;
    diag::line(QStringLiteral("Device path: ") + *path);
    const auto type = identifyDevice(service);
    identified = type;
    if (!type) {
        diag::line(QStringLiteral("Was not our device"));
        return;
    }
    diag::line(QStringLiteral("Found VID and PID in parents."));
    const auto port = service.portLocation();
    device_path = *path;
    device_port = port;
    device_type.store(*type, std::memory_order_release);
    announceDeviceType(*type);
    post([this] { status = QStringLiteral("Connected"); });
    connectToPort(*path);
    if (*type == DeviceTypes::DFU) {
        // A device left in its bootloader: reported every time, so it can be recovered.
        post([this, port] {
            if (auto *d = delegate())
                d->handleBootloaderConnected(port);
        });
        handled = true;
        return;
    }
    // Compares with the last normal type only, so the delegate is called when the type changes.
    // Corvellian, Corvellian, Tessaline, Corvellian gives calls for the first, third and fourth.
    // DFU returned above without being recorded, so Corvellian, DFU, Corvellian gives one call.
    if (*type != previousDeviceType) {
        diag::line(QStringLiteral("Calling delegate to handle first-time connection"));
        const DeviceTypes reported = *type;
        post([this, reported] {
            if (auto *d = delegate())
                d->handleListingVersions(reported);
        });
    }
    previousDeviceType = *type;
    // isOpen turns true only with the later "opened" event, so this flag is what keeps a second
    // device in the same batch from replacing the port just prepared.
    handled = true;
}

void USBManager::connectToPort(const QString &path)
{
    // The order matters: openPort opens the port that preparePort set up. The info request follows
    // at once, without waiting for the "opened" event.
    spm->preparePort(path);
    spm->openPort();
    spm->send(kInfoRequest);
}

// ---- bootloader ----

bool USBManager::enterDFUMode()
{
    // The empty port is ignored here: `true` makes the main thread read device_port when the entry
    // begins. In the other overload an empty port means that any port will do.
    return enterDFUModeOn(true, std::nullopt);
}

bool USBManager::enterDFUMode(std::optional<QString> expectedPort)
{
    return enterDFUModeOn(false, std::move(expectedPort));
}

void USBManager::beginDFUEntry(std::optional<QString> expectedPort, QStringList present)
{
    m_expectedPort = std::move(expectedPort);
    m_presentBootloaders = std::move(present);
    if (!m_expectedPort) {
        diag::line(QStringLiteral("Port of the device being updated is unknown"));
        m_presentBootloaders += m_seenBootloaders;
    }
    // A device already in its bootloader on that port needs no restart.
    setDfuFound(device_type.load() == DeviceTypes::DFU && m_expectedPort && device_port == m_expectedPort
        && !m_presentBootloaders.contains(device_path.value_or(QString())));
    waitForDFU.store(true);
    if (spm->device_info.get()->got_info)
        spm->send(kDfuEntry);
    if (spm->serialPort && spm->serialPort->isOpen()) {
        // Closed only after the command was sent, since send writes to an open port. isOpen is
        // cleared here directly, so adopt is not refused for want of the "closed" event.
        spm->serialPort->close();
        spm->isOpen = false;
    }
}

bool USBManager::enterDFUModeOn(bool useCurrentPort, std::optional<QString> expectedPort)
{
    // The port, the expected port and the fields the DFU-wait steps write belong to the main
    // thread: everything is handed over at once, so no arrival sees a half-started wait.
    std::uint64_t entry = 0;
    {
        std::lock_guard lock(m_dfuMutex);
        // Numbers this call so that overlapping calls can tell their entries apart in the waits
        // below.
        entry = ++m_entriesAsked;
    }
    // Captures copies, never references to locals: when posted, it may run after this call has
    // timed out and returned.
    auto begin = [this, useCurrentPort, expectedPort, entry] {
        const auto port = useCurrentPort ? device_port : expectedPort;
        // The device being updated may itself be the bootloader (left there earlier).
        const bool alreadyThere = device_type.load() == DeviceTypes::DFU && (!port || device_port == port);
        beginDFUEntry(port, {});
        // Covers a bootloader with no known port, for which beginDFUEntry has just set the flag to
        // false because it requires a port. With a known port both reach the same answer.
        if (alreadyThere)
            setDfuFound(true);
        {
            // Written after dfuFound was reset, so a worker that sees its own number cannot take a
            // result left from an earlier entry.
            std::lock_guard lock(m_dfuMutex);
            m_entryBegun = entry;
        }
        m_dfuChanged.notify_all();
    };
    if (threads::isMainThread()) {
        qWarning("USBManager::enterDFUMode called on the main thread: the bootloader cannot be noticed while "
                 "it waits");
        // Run directly, because posted work could not run while this thread sleeps below. The wait
        // then ends early only if begin itself found the bootloader.
        begin();
    } else {
        post(begin);
    }
    // Woken when this entry has begun on the main thread, then when the bootloader is taken; the
    // bound counts from the restart command.
    const auto bound = bootloaderBound();
    std::unique_lock lock(m_dfuMutex);
    // Uses >= because a later call may have begun before this thread wakes: entry 5 must not sleep
    // on when the counter already reads 6. Each wait gets the whole bound: with 20 s, a main
    // thread that needs 3 s to begin still leaves 20 s for the bootloader.
    if (!m_dfuChanged.wait_for(lock, bound, [&] { return m_entryBegun >= entry; }))
        return false;
    m_waitingForBootloader = true;
    // Uses == so that entry 5 cannot claim the bootloader found for entry 6; once overtaken, it
    // runs out its bound and returns false. The flag set above is visible to other threads only
    // after wait_for releases the lock to sleep.
    const bool found = m_dfuChanged.wait_for(
        lock, bound, [&] { return m_entryBegun == entry && m_dfuFound.load(std::memory_order_acquire); });
    m_waitingForBootloader = false;
    return found;
}

bool USBManager::waitingForBootloader() const
{
    std::lock_guard lock(m_dfuMutex);
    return m_waitingForBootloader;
}

bool USBManager::adopt(const DeviceArrival &arrival)
{
    if (spm->isOpen.get() || arrival.type == DeviceTypes::None)
        return false;
    spm->preparePort(arrival.path);
    // Checked before any field is written, so a node that has gone leaves the recorded device as
    // it was.
    if (!spm->serialPort) {
        diag::line(QStringLiteral("Device at ") + arrival.path + QStringLiteral(" is gone"));
        return false;
    }
    diag::line(QStringLiteral("Connecting to the device that came back at ") + arrival.path);
    device_path = arrival.path;
    device_port = arrival.port;
    device_type.store(arrival.type, std::memory_order_release);
    announceDeviceType(arrival.type);
    post([this] { status = QStringLiteral("Connected"); });
    spm->openPort();
    spm->send(kInfoRequest);
    // Recorded without calling the delegate, so plugging the same type in again later is not
    // reported as a change. DFU is left out, as in normalSteps.
    if (arrival.type != DeviceTypes::DFU)
        previousDeviceType = arrival.type;
    return true;
}
