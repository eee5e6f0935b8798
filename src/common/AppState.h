#pragma once

#include "Published.h"

#include <atomic>

// Process-wide developer-mode state, created on first use and never replaced. Written on the
// main thread only; worker tasks read the flag, hence the atomic. Never saved.
class AppState : public observable::ObservableObject {
public:
    static AppState &shared();

    bool isDevModeEnabled() const { return m_isDevModeEnabled.load(std::memory_order_acquire); }
    // Main thread only: observers run synchronously here.
    void setDevModeEnabled(bool enabled);
    observable::Subscription sinkDevModeEnabled(std::function<void(const bool &)> receiver);

    AppState(const AppState &) = delete;
    AppState &operator=(const AppState &) = delete;

private:
    AppState() = default;
    std::atomic<bool> m_isDevModeEnabled { false };
    observable::Signal<bool> m_values;
};
