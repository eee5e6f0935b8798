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

// Qt's keyword macros `emit` and `slots` would mangle the names below when a Qt header comes first.
#pragma push_macro("emit")
#pragma push_macro("slots")
#undef emit
#undef slots

namespace observable {

// Cancels its subscription when destroyed; safe to outlive the publisher.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : m_cancel(std::move(cancel)) { }
    Subscription(Subscription &&other) noexcept : m_cancel(std::exchange(other.m_cancel, nullptr)) { }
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

template <typename... Args>
class Signal {
public:
    using Slot = std::function<void(const Args &...)>;

    Subscription connect(Slot slot)
    {
        const auto id = m_state->nextId++;
        m_state->slots.emplace(id, std::move(slot));
        std::weak_ptr<State> weak = m_state;
        return Subscription([weak, id] {
            if (auto state = weak.lock())
                state->slots.erase(id);
        });
    }

    void emit(const Args &...args) const
    {
        // A slot may subscribe or cancel while we deliver: walk by id, not by iterator.
        auto state = m_state;
        for (auto it = state->slots.begin(); it != state->slots.end();) {
            const auto id = it->first;
            auto slot = it->second;
            slot(args...);
            it = state->slots.upper_bound(id);
        }
    }

    bool empty() const { return m_state->slots.empty(); }

private:
    struct State {
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, Slot> slots;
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

template <typename T>
class Published {
public:
    explicit Published(ObservableObject *owner, T initial = T{}) : m_owner(owner), m_value(std::move(initial)) { }
    Published(const Published &) = delete;
    Published &operator=(const Published &) = delete;

    const T &get() const { return m_value; }
    operator const T &() const { return m_value; }

    // Every assignment notifies, as a plain stored property would; observers compare if they care.
    void set(T value)
    {
        if (m_owner)
            m_owner->objectWillChange.emit();
        m_value = std::move(value);
        m_values.emit(m_value);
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

#pragma pop_macro("slots")
#pragma pop_macro("emit")
