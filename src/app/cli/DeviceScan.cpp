#include "DeviceScan.h"

#include "SerialPortManager.h"
#include "USBManager.h"

#include <QEventLoop>
#include <QTimer>
#include <algorithm>

namespace cli {

bool FoundDevice::matches(const QString &wanted) const
{
    return wanted == node || QStringLiteral("/dev/") + wanted == node || (port && wanted == *port);
}

QString FoundDevice::where() const
{
    return port ? QStringLiteral("port ") + *port : node;
}

namespace {

// A normal-mode device being asked for its identity over a connection of its own.
struct Asking {
    qsizetype index;
    std::unique_ptr<SerialPortManager> link;
    observable::Subscription denied;
};

// A tray of devices is a few dozen at most; this keeps a misbehaving registry finite.
constexpr int kMaxDevices = 256;

// The maker's devices among the services present, each bootloader with what is remembered of it.
QList<FoundDevice> ourDevices(ServiceIterator &present, const RecoveryStore &recovery)
{
    QList<FoundDevice> found;
    int seen = 0;
    while (auto service = present.next()) {
        if (++seen > kMaxDevices)
            break;
        const auto node = service->calloutDevice();
        const auto type = node ? USBManager::identifyDevice(*service) : std::nullopt;
        if (!type)
            continue;
        FoundDevice d;
        d.node = *node;
        d.port = service->portLocation();
        d.type = *type;
        if (*type == DeviceTypes::DFU && d.port)
            d.remembered = recovery.find(*d.port);
        found.append(d);
    }
    return found;
}

// Opens every normal-mode device and sends it the identity request.
std::vector<Asking> ask(QList<FoundDevice> &found, const std::shared_ptr<SerialPortFactory> &ports)
{
    std::vector<Asking> asking;
    for (qsizetype i = 0; i < found.size(); ++i) {
        if (found[i].type == DeviceTypes::DFU)
            continue;
        Asking a { i, std::make_unique<SerialPortManager>(ports), {} };
        a.denied
            = a.link->accessDenied.connect([&found, i](const QString &) { found[i].accessDenied = true; });
        a.link->preparePort(found[i].node);
        a.link->openPort();
        a.link->send(QByteArray(1, '\x10'));
        asking.push_back(std::move(a));
    }
    return asking;
}

// Runs the event loop until every device answered, was refused or closed, or `bound` passed:
// looked at after each of those events, never on a tick.
void awaitAnswers(
    std::vector<Asking> &asking, const QList<FoundDevice> &found, std::chrono::milliseconds bound)
{
    const auto answered = [&asking, &found] {
        return std::all_of(asking.cbegin(), asking.cend(), [&found](const Asking &a) {
            return a.link->device_info.get()->got_info || found[a.index].accessDenied || !a.link->serialPort;
        });
    };
    if (answered())
        return;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(bound);
    const auto look = [&loop, &answered] {
        QMetaObject::invokeMethod(
            &loop,
            [&loop, &answered] {
                if (answered())
                    loop.quit();
            },
            Qt::QueuedConnection);
    };
    std::vector<observable::Subscription> changes;
    for (Asking &a : asking) {
        changes.push_back(a.link->objectWillChange.connect(look));
        changes.push_back(a.link->accessDenied.connect([look](const QString &) { look(); }));
        // The packet fills the current DeviceInfo in place: its version is set last.
        changes.push_back(a.link->device_info.sink([&changes, look](const std::shared_ptr<DeviceInfo> &info) {
            changes.push_back(info->strFw_ver.sink([look](const QString &) { look(); }));
        }));
    }
    loop.exec();
}

} // namespace

QList<FoundDevice> scanDevices(DeviceNotifier &notifier, const std::shared_ptr<SerialPortFactory> &ports,
    const RecoveryStore &recovery, std::chrono::milliseconds bound, AskIdentity askIdentity)
{
    if (!notifier.createPort())
        return {};
    // Later arrivals are not this scan's business.
    ServiceIterator present = notifier.registerForArrivals([](ServiceIterator &) {});
    QList<FoundDevice> found = ourDevices(present, recovery);
    if (askIdentity == AskIdentity::Yes) {
        std::vector<Asking> asking = ask(found, ports);
        awaitAnswers(asking, found, bound);
        for (Asking &a : asking) {
            const auto info = a.link->device_info.get();
            if (info->got_info) {
                found[a.index].serial = info->strSerial.get();
                found[a.index].firmware = info->strFw_ver.get();
            }
            if (a.link->serialPort && a.link->serialPort->isOpen())
                a.link->serialPort->close();
        }
    }
    std::sort(found.begin(), found.end(), [](const FoundDevice &a, const FoundDevice &b) {
        return a.node.size() != b.node.size() ? a.node.size() < b.node.size() : a.node < b.node;
    });
    return found;
}

} // namespace cli
