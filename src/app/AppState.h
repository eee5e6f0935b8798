#pragma once

#include <QObject>

#include <atomic>

// Process-wide developer-mode state. Written on the main thread only; read by worker tasks,
// hence the atomic. Never saved: every start begins with developer mode off.
class AppState : public QObject {
    Q_OBJECT
public:
    static AppState &shared();

    bool isDevModeEnabled() const { return m_isDevModeEnabled.load(std::memory_order_acquire); }
    void setDevModeEnabled(bool enabled);

signals:
    void isDevModeEnabledChanged(bool enabled);

private:
    AppState() = default;
    std::atomic<bool> m_isDevModeEnabled{false};
};
