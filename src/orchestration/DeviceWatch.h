#pragma once

#include "USBManager.h"

#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

// What an update run hears of the device monitor for its whole life, kept in arrival order so
// that nothing that happens while the run is busy elsewhere (flashing, downloading) is lost.
// Fed on the main thread by the monitor's signals; waited on by the run's worker.
class DeviceWatch {
public:
    struct Event {
        enum class Kind {
            Arrival, // a device of ours appeared (whatever the monitor did with it)
            Identity, // the connected device reported its serial number and version
            Bootloader, // the monitor took this bootloader for the device being restarted
            Note, // something the run handed to the main thread has happened (see note())
        };
        Kind kind = Kind::Arrival;
        std::uint64_t seq = 0;
        DeviceArrival device; // Arrival: the device; Identity: the connected device
        QString serial; // Identity
        QString version; // Identity
        int note = 0; // Note: what happened
        bool answer = false; // Note: a yes/no answer, where it carries one
    };

    // Main thread: subscribes to `usb` at once.
    explicit DeviceWatch(USBManager &usb);
    DeviceWatch(const DeviceWatch &) = delete;
    DeviceWatch &operator=(const DeviceWatch &) = delete;

    // Any thread: the sequence number the next event will get.
    std::uint64_t mark() const;
    // Any thread: records a note (main-thread work done, an answer given) and wakes waiters.
    void note(int what, bool answer = false);
    // Worker: the first event from `from` on that `matches`, waiting for it until `deadline`;
    // none at the deadline or once cancel() was called.
    std::optional<Event> waitFor(std::uint64_t from, const std::function<bool(const Event &)> &matches,
        std::chrono::steady_clock::time_point deadline) const;
    // Any thread: every event so far (a copy).
    std::deque<Event> events() const;
    // Any thread: every wait returns at once, now and later.
    void cancel();
    bool cancelled() const;

private:
    void push(Event event);
    void watchIdentity(const std::shared_ptr<DeviceInfo> &info);

    USBManager &m_usb;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<Event> m_events;
    std::uint64_t m_next = 0;
    bool m_cancelled = false;
    observable::Subscription m_arrivals;
    observable::Subscription m_bootloaders;
    observable::Subscription m_infos;
    observable::Subscription m_identity;
};
