/*
 * Turns the monitor's arrivals, bootloader finds and identity reads, plus notes from callers, into
 * one numbered event log that a thread can wait on. Every source goes through push(), which
 * numbers the event under the mutex and wakes the waiters. A caller takes mark() before it
 * triggers something and passes it to waitFor(), so an event that lands in between is still found.
 */
#include "DeviceWatch.h"

// A run lasts minutes and a device sends a few events; the bound only guards against a storm.
constexpr std::size_t kMaxEvents = 4096;

DeviceWatch::DeviceWatch(USBManager &usb)
    : m_usb(usb)
{
    m_arrivals = usb.arrivals.connect([this](const DeviceArrival &arrival) {
        Event e;
        e.kind = Event::Kind::Arrival;
        e.device = arrival;
        push(std::move(e));
    });
    m_bootloaders = usb.bootloaderFound.connect([this](const DeviceArrival &arrival) {
        Event e;
        e.kind = Event::Kind::Bootloader;
        e.device = arrival;
        push(std::move(e));
    });
    m_infos
        = usb.spm->device_info.sink([this](const std::shared_ptr<DeviceInfo> &info) { watchIdentity(info); });
}

void DeviceWatch::watchIdentity(const std::shared_ptr<DeviceInfo> &info)
{
    m_identity = {};
    if (!info)
        return;
    // The version is set last when a packet is parsed: a non-empty one means the identity is read.
    m_identity = info->strFw_ver.sink([this, weak = std::weak_ptr(info)](const QString &version) {
        const auto current = weak.lock();
        if (version.isEmpty() || !current || !current->got_info)
            return;
        Event e;
        e.kind = Event::Kind::Identity;
        e.device.type = m_usb.device_type.load(std::memory_order_acquire);
        e.device.path = m_usb.device_path.value_or(QString());
        e.device.port = m_usb.device_port;
        e.serial = current->strSerial.get();
        e.version = version;
        push(std::move(e));
    });
}

void DeviceWatch::push(Event event)
{
    {
        std::lock_guard lock(m_mutex);
        event.seq = m_next++;
        m_events.push_back(std::move(event));
        // Numbers keep rising when the oldest event is dropped, so marks stay valid, but a late
        // waiter can miss what was dropped.
        if (m_events.size() > kMaxEvents)
            m_events.pop_front();
    }
    m_changed.notify_all();
}

std::uint64_t DeviceWatch::mark() const
{
    std::lock_guard lock(m_mutex);
    return m_next;
}

void DeviceWatch::note(int what, bool answer)
{
    Event e;
    e.kind = Event::Kind::Note;
    e.note = what;
    e.answer = answer;
    push(std::move(e));
}

// `matches` runs with the mutex held, so it must not call back into this object. A matching event
// already logged wins over a cancel or a passed deadline.
std::optional<DeviceWatch::Event> DeviceWatch::waitFor(std::uint64_t from,
    const std::function<bool(const Event &)> &matches, std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(m_mutex);
    std::uint64_t seen = from;
    for (;;) {
        for (const Event &e : m_events) {
            if (e.seq >= seen && matches(e))
                return e;
        }
        // Later passes skip what was tested: with m_next at 7, only events from 7 on are tried.
        seen = m_next;
        if (m_cancelled)
            return std::nullopt;
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // An event may be pushed between the timeout and retaking the lock, hence a last look.
            for (const Event &e : m_events) {
                if (e.seq >= seen && matches(e))
                    return e;
            }
            return std::nullopt;
        }
    }
}

std::deque<DeviceWatch::Event> DeviceWatch::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

void DeviceWatch::cancel()
{
    {
        // Setting the flag under the mutex keeps a waiter from missing the wake-up between its
        // test and its wait.
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
    }
    m_changed.notify_all();
}

bool DeviceWatch::cancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}
