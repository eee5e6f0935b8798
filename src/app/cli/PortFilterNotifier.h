#pragma once

// Arrivals of one device only: the monitor under it then sees nothing else, so the view model
// works on the device the command line was pointed at, however many are plugged in.

#include "DeviceRegistry.h"

#include <functional>
#include <memory>

namespace cli {

class PortFilterNotifier final : public DeviceNotifier {
public:
    using Accept = std::function<bool(const RegistryEntry &)>;

    PortFilterNotifier(std::unique_ptr<DeviceNotifier> inner, Accept accept);

    // The device at USB port `port` in any mode (its bootloader and its return after a flash come
    // back on the same port); without a port, the entry with device node `node`.
    static Accept at(const std::optional<QString> &port, const QString &node);

    bool createPort() override { return m_inner->createPort(); }
    ServiceIterator registerForArrivals(Callback callback) override;

private:
    ServiceIterator filter(ServiceIterator &services) const;

    std::unique_ptr<DeviceNotifier> m_inner;
    Accept m_accept;
};

} // namespace cli
