/*
 * Fills the empty slots of an engine environment with the real store client, resources and process
 * runner, and keeps whatever a caller already put there.
 */
#include "PlatformParts.h"

#include "Diag.h"
#include "QProcessRunner.h"
#include "awsManager.h"
#include "linux/DirectoryResources.h"

namespace platformparts {

Engine::Environment completed(Engine::Environment env)
{
    if (!env.aws)
        env.aws = std::make_shared<awsManager>();
    if (!env.resources)
        env.resources = std::make_shared<DirectoryResources>(DirectoryResources::forThisExecutable());
    if (!env.runner)
        env.runner = std::make_shared<QProcessRunner>();
    return env;
}

std::unique_ptr<USBManager> deviceMonitor()
{
    return std::make_unique<USBManager>();
}

void registerEnvironmentSecrets(const QProcessEnvironment &env)
{
    // The values are registered, not the variable names; an unset variable reaches registerSecret
    // as an empty string.
    for (const char *name : { "AWS_SESSION_TOKEN", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID" })
        diag::registerSecret(env.value(QLatin1String(name)));
}

} // namespace platformparts
