#pragma once

// Observable state for the windows: an owner announces "about to change" before any of its
// published fields changes, and each field offers a stream of its values (the current one on
// subscription, then every new one). Single-threaded by design: owners hop to the main thread
// before they write.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace observable {

// Cancels its subscription when destroyed; safe to outlive the publisher.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel)
        : m_cancel(std::move(cancel))
    {
    }
    Subscription(Subscription &&other) noexcept
        : m_cancel(std::exchange(other.m_cancel, nullptr))
    {
    }
    Subscription &operator=(Subscription &&other) noexcept
    {
        if (this != &other) {
            cancel();
            m_cancel = std::exchange(other.m_cancel, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription() { cancel(); }

    void cancel()
    {
        if (auto f = std::exchange(m_cancel, nullptr))
            f();
    }

private:
    std::function<void()> m_cancel;
};

template <typename... Args> class Signal {
public:
    using Slot = std::function<void(const Args &...)>;

    Subscription connect(Slot slot)
    {
        const auto id = m_state->nextId++;
        m_state->receivers.emplace(id, std::move(slot));
        std::weak_ptr<State> weak = m_state;
        return Subscription([weak, id] {
            if (auto state = weak.lock())
                state->receivers.erase(id);
        });
    }

    void send(const Args &...args) const
    {
        // A slot may subscribe or cancel while we deliver: walk by id, not by iterator.
        auto state = m_state;
        for (auto it = state->receivers.begin(); it != state->receivers.end();) {
            const auto id = it->first;
            auto slot = it->second;
            slot(args...);
            it = state->receivers.upper_bound(id);
        }
    }

    bool empty() const { return m_state->receivers.empty(); }

private:
    struct State {
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, Slot> receivers;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Base of observable objects: `objectWillChange` fires before any published field changes.
class ObservableObject {
public:
    Signal<> objectWillChange;

protected:
    ObservableObject() = default;
    ~ObservableObject() = default;
};

template <typename T> class Published {
public:
    explicit Published(ObservableObject *owner, T initial = T {})
        : m_owner(owner)
        , m_value(std::move(initial))
    {
    }
    Published(const Published &) = delete;
    Published &operator=(const Published &) = delete;

    const T &get() const { return m_value; }
    operator const T &() const { return m_value; }

    // Every assignment notifies, as a plain stored property would; observers compare if they care.
    void set(T value)
    {
        if (m_owner)
            m_owner->objectWillChange.send();
        m_value = std::move(value);
        m_values.send(m_value);
    }
    Published &operator=(T value)
    {
        set(std::move(value));
        return *this;
    }

    Subscription sink(std::function<void(const T &)> receiver)
    {
        receiver(m_value);
        return m_values.connect(std::move(receiver));
    }

private:
    ObservableObject *m_owner;
    T m_value;
    Signal<T> m_values;
};

} // namespace observable
