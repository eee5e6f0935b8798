#include "PlatformParts.h"

#include "Diag.h"
#include "QProcessRunner.h"
#include "linux/DirectoryResources.h"

#include <atomic>

namespace platformparts {

USBDeviceViewModel::Environment completed(USBDeviceViewModel::Environment env)
{
    if (!env.usb)
        env.usb = std::make_unique<USBManager>();
    auto resources = std::make_shared<DirectoryResources>(DirectoryResources::forThisExecutable());
    if (!env.aws) {
        // The keys shipped with the app sit beside its other resources.
        Settings settings = Settings::read();
        if (!resources->directory().isEmpty())
            settings.keysDirectory = resources->directory() + QStringLiteral("/keys");
        env.aws = std::make_unique<awsManager>(settings);
        // Once per process, however many store clients the command line makes.
        static std::atomic<bool> said { false };
        if (!said.exchange(true))
            env.aws->saySigning();
    }
    if (!env.resources)
        env.resources = std::move(resources);
    if (!env.runner)
        env.runner = std::make_shared<QProcessRunner>();
    return env;
}

void registerEnvironmentSecrets(const QProcessEnvironment &env)
{
    for (const char *name : { "AWS_SESSION_TOKEN", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID" })
        diag::registerSecret(env.value(QLatin1String(name)));
}

} // namespace platformparts
