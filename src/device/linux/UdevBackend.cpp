/*
 * Makes the libudev monitor the notifier behind the common factory function.
 */
#include "PlatformNotifier.h"
#include "UdevNotifier.h"

std::unique_ptr<DeviceNotifier> makePlatformNotifier()
{
    return std::make_unique<UdevNotifier>();
}
