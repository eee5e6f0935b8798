#include "PlatformParts.h"

#include "Diag.h"
#include "QProcessRunner.h"
#include "linux/DirectoryResources.h"

namespace platformparts {

USBDeviceViewModel::Environment completed(USBDeviceViewModel::Environment env)
{
    if (!env.usb)
        env.usb = std::make_unique<USBManager>();
    if (!env.aws)
        env.aws = std::make_unique<awsManager>();
    if (!env.resources)
        env.resources = std::make_shared<DirectoryResources>(DirectoryResources::forThisExecutable());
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
