#pragma once

// The maker's devices plugged in right now, each identified the way the monitor does it and each
// normal-mode one asked for its identity over its own serial connection.

#include "DeviceKinds.h"
#include "DeviceRegistry.h"
#include "RecoveryStore.h"
#include "SerialPort.h"

#include <QList>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

namespace cli {

struct FoundDevice {
    QString node; // "/dev/ttyACM0"
    std::optional<QString> port; // USB port location, "1-3"
    DeviceTypes type = DeviceTypes::None; // Corvellian, Tessaline or DFU
    QString serial; // empty until the device answered (a bootloader never does)
    QString firmware;
    bool accessDenied = false; // this user may not open its port
    std::optional<BootloaderRecord> remembered; // a bootloader the app sent there

    // Whether `wanted` names this device: its node, the node's name, or its USB port.
    bool matches(const QString &wanted) const;
    // "port 1-3" or the node when there is no port.
    QString where() const;
};

enum class AskIdentity { No, Yes };

// Main thread with a Qt event loop. With AskIdentity::Yes asks every normal-mode device at once and
// waits at most `bound` for their answers; a silent device is listed without serial and version.
// Without, only what the registry tells (a command that opens the device itself next would read it
// twice). Sorted by node.
QList<FoundDevice> scanDevices(DeviceNotifier &notifier, const std::shared_ptr<SerialPortFactory> &ports,
    const RecoveryStore &recovery, std::chrono::milliseconds bound, AskIdentity ask = AskIdentity::Yes);

} // namespace cli
