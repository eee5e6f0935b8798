/*
 * Publishes the developer-mode flag: objectWillChange fires before the store and the value
 * receivers run after it, so they already read the new flag.
 */
#include "AppState.h"

AppState &AppState::shared()
{
    static AppState instance;
    return instance;
}

void AppState::setDevModeEnabled(bool enabled)
{
    objectWillChange.send();
    m_isDevModeEnabled.store(enabled, std::memory_order_release);
    m_values.send(enabled);
}

observable::Subscription AppState::sinkDevModeEnabled(std::function<void(const bool &)> receiver)
{
    // The receiver gets the current value once here, before it is connected for later changes.
    receiver(isDevModeEnabled());
    return m_values.connect(std::move(receiver));
}
