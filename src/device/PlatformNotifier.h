#pragma once

#include "DeviceRegistry.h"

#include <memory>

// The device registry this build was configured with (CORVELLIAN_DEVICE_BACKEND): libudev's
// monitor (linux/) or the QSerialPortInfo poller (qt/). Each backend library defines it.
std::unique_ptr<DeviceNotifier> makePlatformNotifier();
