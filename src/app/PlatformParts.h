#pragma once

#include "USBDeviceViewModel.h"

// The composition root's one job below the windows: the real platform pieces (device registry
// and serial layer, store client, process runner, resources) for whatever a caller left empty.
// Only app/ builds them; everything below is handed its pieces.
namespace platformparts {

USBDeviceViewModel::Environment completed(USBDeviceViewModel::Environment env);

} // namespace platformparts
