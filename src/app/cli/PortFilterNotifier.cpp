/*
 * Wraps another notifier and passes on only the entries a predicate accepts, both those present at
 * registration and those arriving later.
 */
#include "PortFilterNotifier.h"

#include <deque>

namespace cli {

PortFilterNotifier::PortFilterNotifier(std::unique_ptr<DeviceNotifier> inner, Accept accept)
    : m_inner(std::move(inner))
    , m_accept(std::move(accept))
{
}

PortFilterNotifier::Accept PortFilterNotifier::at(const std::optional<QString> &port, const QString &node)
{
    if (port)
        return [port](const RegistryEntry &e) { return e.portLocation() == port; };
    return [node](const RegistryEntry &e) { return e.calloutDevice() == node; };
}

ServiceIterator PortFilterNotifier::registerForArrivals(Callback callback)
{
    // The lambda holds this object, so it must outlive the registration.
    ServiceIterator present = m_inner->registerForArrivals([this, callback](ServiceIterator &arrived) {
        ServiceIterator mine = filter(arrived);
        callback(mine);
    });
    return filter(present);
}

// Drains the given iterator: refused entries are destroyed here, accepted ones move on in their
// order.
ServiceIterator PortFilterNotifier::filter(ServiceIterator &services) const
{
    std::deque<std::unique_ptr<RegistryEntry>> kept;
    while (auto s = services.next()) {
        if (m_accept(*s))
            kept.push_back(std::move(s));
    }
    return ServiceIterator(std::move(kept));
}

} // namespace cli
