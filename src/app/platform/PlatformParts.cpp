/*
 * Completes an engine environment with the real store client, resources and process runner, and
 * hands the AWS credential variables to the diagnostics as secrets.
 */
#include "PlatformParts.h"

#include "Diag.h"
#include "QProcessRunner.h"
#include "awsManager.h"
#include "linux/DirectoryResources.h"

namespace platformparts {

Engine::Environment completed(Engine::Environment env)
{
    // Built even when the caller brought its own resources, because the keys directory is derived
    // from it.
    auto resources = std::make_shared<DirectoryResources>(DirectoryResources::forThisExecutable());
    if (!env.aws) {
        // The keys shipped with the app sit beside its other resources.
        Settings settings = Settings::read();
        // Without a resources directory the setting stays as read, instead of becoming "/keys" at
        // the root.
        if (!resources->directory().isEmpty())
            settings.keysDirectory = resources->directory() + QStringLiteral("/keys");
        env.aws = std::make_shared<awsManager>(settings);
        // Once per process: it has one store client.
        env.aws->saySigning();
    }
    if (!env.resources)
        env.resources = std::move(resources);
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
    for (const char *name : { "AWS_SESSION_TOKEN", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID" })
        diag::registerSecret(env.value(QLatin1String(name)));
}

} // namespace platformparts
