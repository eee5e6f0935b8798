#pragma once

#include "aws_object.h"

#include <QMap>
#include <QString>
#include <optional>

// How the bucket is laid out for the updater: the key prefix and the device tag of each type.
struct StoreLayout {
    QString prefix; // object keys asked for ("" lists the whole bucket)
    QString deviceTag; // metadata "corvellian_device" value that admits an image
};

// Nothing for None: that type lists nothing.
std::optional<StoreLayout> storeLayout(DeviceTypes type);

// User-defined metadata of one object, names lower case without "x-amz-meta-".
using ObjectMetadata = QMap<QString, QString>;

// The admission rule for an object listed for `type`: folder markers, missing metadata, another
// device's tag and release types not shown in this mode are all left out, silently.
bool isFolderMarker(const QString &key);
bool admits(const ObjectMetadata &metadata, DeviceTypes type, bool devModeEnabled);

// The entry of an admitted object; writes the "Release Type: " diagnostic line.
aws_object buildEntry(const QString &key, const ObjectMetadata &metadata, DeviceTypes type);
