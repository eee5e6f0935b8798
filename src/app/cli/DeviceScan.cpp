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

QList<FoundDevice> scanDevices(DeviceNotifier &notifier, const std::shared_ptr<SerialPortFactory> &ports,
    const RecoveryStore &recovery, std::chrono::milliseconds bound, AskIdentity ask)
{
    QList<FoundDevice> found;
    if (!notifier.createPort())
        return found;
    // Later arrivals are not this scan's business.
    ServiceIterator present = notifier.registerForArrivals([](ServiceIterator &) {});

    struct Asking {
        qsizetype index;
        std::unique_ptr<SerialPortManager> link;
        observable::Subscription denied;
    };
    std::vector<Asking> asking;
    // A tray of devices is a few dozen at most; this keeps a misbehaving registry finite.
    constexpr int kMaxDevices = 256;
    int seen = 0;
    while (auto service = present.next()) {
        if (++seen > kMaxDevices)
            break;
        const auto node = service->calloutDevice();
        if (!node)
            continue;
        const auto type = USBManager::identifyDevice(*service);
        if (!type)
            continue;
        FoundDevice d;
        d.node = *node;
        d.port = service->portLocation();
        d.type = *type;
        if (*type == DeviceTypes::DFU) {
            if (d.port)
                d.remembered = recovery.find(*d.port);
            found.append(d);
            continue;
        }
        found.append(d);
        if (ask == AskIdentity::No)
            continue;
        Asking a { found.size() - 1, std::make_unique<SerialPortManager>(ports), {} };
        const qsizetype index = a.index;
        a.denied = a.link->accessDenied.connect(
            [&found, index](const QString &) { found[index].accessDenied = true; });
        a.link->preparePort(*node);
        a.link->openPort();
        a.link->send(QByteArray(1, '\x10'));
        asking.push_back(std::move(a));
    }

    const auto answered = [&asking, &found] {
        return std::all_of(asking.cbegin(), asking.cend(), [&found](const Asking &a) {
            return a.link->device_info.get()->got_info || found[a.index].accessDenied || !a.link->serialPort;
        });
    };
    if (!answered()) {
        // Looked at after each answer, refusal or closing, and once at the bound: no ticking.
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

    for (Asking &a : asking) {
        const auto info = a.link->device_info.get();
        if (info->got_info) {
            found[a.index].serial = info->strSerial.get();
            found[a.index].firmware = info->strFw_ver.get();
        }
        if (a.link->serialPort && a.link->serialPort->isOpen())
            a.link->serialPort->close();
    }
    std::sort(found.begin(), found.end(), [](const FoundDevice &a, const FoundDevice &b) {
        return a.node.size() != b.node.size() ? a.node.size() < b.node.size() : a.node < b.node;
    });
    return found;
}

} // namespace cli
