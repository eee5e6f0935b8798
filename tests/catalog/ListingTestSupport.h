#pragma once

// Small builders shared by the listing tests on the fake store.

#include "ObjectStore.h"
#include "aws_object.h"

#include <QStringList>

inline ObjectMetadata meta(const QString &device, const QString &release, const QString &version)
{
    return { { QStringLiteral("corvellian_device"), device }, { QStringLiteral("release_type"), release },
        { QStringLiteral("version"), version } };
}

inline QStringList filenames(const QList<aws_object> &entries)
{
    QStringList out;
    for (const auto &e : entries)
        out << e->filename;
    return out;
}
