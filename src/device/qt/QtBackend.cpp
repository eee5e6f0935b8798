/*
 * Makes the timer-driven port poller the notifier behind the common factory function.
 */
#include "PlatformNotifier.h"
#include "QtPortPoller.h"

std::unique_ptr<DeviceNotifier> makePlatformNotifier()
{
    return std::make_unique<QtPortPoller>();
}
