#pragma once

#include "USBDeviceViewModel.h"

#include <QProcessEnvironment>

// The composition root's one job below the windows: the real platform pieces (device registry
// and serial layer, store client, process runner, resources) for whatever a caller left empty.
// Only app/ builds them; everything below is handed its pieces.
namespace platformparts {

USBDeviceViewModel::Environment completed(USBDeviceViewModel::Environment env);

// Store credentials the environment hands the AWS tooling (a session token above all) are
// redacted from every diagnostic line.
void registerEnvironmentSecrets(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

} // namespace platformparts
