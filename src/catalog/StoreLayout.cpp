/*
 * Maps a device type to its place in the bucket and decides which listed objects become catalog
 * entries. admits() looks up the layout and tests the metadata against it; buildEntry() repeats
 * none of those tests, so it relies on admits() having passed.
 */
#include "StoreLayout.h"

#include "Diag.h"

std::optional<StoreLayout> storeLayout(DeviceTypes type)
{
    const DeviceKind *kind = devicekinds::byType(type);
    if (!kind)
        return std::nullopt;
    return StoreLayout { QString::fromLatin1(QByteArrayView(kind->storePrefix)),
        QString::fromLatin1(QByteArrayView(kind->storeTag)) };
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
    // The match is exact, including case.
    if (tag == metadata.constEnd() || *tag != layout->deviceTag)
        return false;
    // A missing release_type reads as an empty string, which matches none of the three and leaves
    // the object out.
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
