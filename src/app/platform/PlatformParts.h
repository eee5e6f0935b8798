#pragma once

#include "Engine.h"
#include "USBManager.h"

#include <QProcessEnvironment>
#include <memory>

// The composition root's one job below the windows: the real platform pieces (store client,
// process runner, resources, device monitor) for whatever a caller left empty. Only app/ builds
// them; everything below is handed its pieces.
namespace platformparts {

Engine::Environment completed(Engine::Environment env);

// The machine's device monitor (every device of ours it shows).
std::unique_ptr<USBManager> deviceMonitor();

// Store credentials the environment hands the AWS tooling (a session token above all) are
// redacted from every diagnostic line.
void registerEnvironmentSecrets(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

} // namespace platformparts
