#include "StoreLayout.h"

#include "Diag.h"

std::optional<StoreLayout> storeLayout(DeviceTypes type)
{
    switch (type) {
    case DeviceTypes::None:
        return std::nullopt;
    case DeviceTypes::Corvellian:
        return StoreLayout { QStringLiteral("corvellian_v"), QStringLiteral("corvellian") };
    case DeviceTypes::Tessaline:
        return StoreLayout { QStringLiteral("tessaline_update_V"), QStringLiteral("tessaline") };
    case DeviceTypes::DFU:
        return StoreLayout { QString(), QStringLiteral("dfu") };
    }
    return std::nullopt;
}

bool isFolderMarker(const QString &key)
{
    return key.endsWith(u'/');
}

bool admits(const ObjectMetadata &metadata, DeviceTypes type, bool devModeEnabled)
{
    const auto layout = storeLayout(type);
    if (!layout || metadata.isEmpty())
        return false;
    const auto tag = metadata.constFind(QStringLiteral("corvellian_device"));
    if (tag == metadata.constEnd() || *tag != layout->deviceTag)
        return false;
    const QString release = metadata.value(QStringLiteral("release_type"));
    return release == QLatin1String("release") || release == QLatin1String("beta")
        || (devModeEnabled && release == QLatin1String("internal"));
}

aws_object buildEntry(const QString &key, const ObjectMetadata &metadata, DeviceTypes type)
{
    aws_object entry;
    const QString release = metadata.value(QStringLiteral("release_type"));
    diag::line(QStringLiteral("Release Type: ") + release);
    entry->loaded = true;
    entry->type = type;
    entry->version = metadata.value(QStringLiteral("version"));
    entry->filename = key;
    entry->releaseType = release;
    return entry;
}
