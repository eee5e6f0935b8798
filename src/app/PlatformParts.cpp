#include "PlatformParts.h"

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

} // namespace platformparts
