/*
 * Stores the new flag in one atomic step and signals only a real change.
 */
#include "AppState.h"

AppState &AppState::shared()
{
    static AppState instance;
    return instance;
}

void AppState::setDevModeEnabled(bool enabled)
{
    if (m_isDevModeEnabled.exchange(enabled, std::memory_order_acq_rel) != enabled)
        emit isDevModeEnabledChanged(enabled);
}
