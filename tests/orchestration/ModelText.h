#pragma once

// What a test reads off a device session as text: the log's lines and the listed versions.

#include "DeviceSession.h"

#include <QStringList>

inline QStringList logLines(const DeviceSession &session)
{
    QStringList lines = session.messages.get().split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

inline QStringList listedVersions(const DeviceSession &session)
{
    QStringList v;
    for (const CheckedImage &i : session.check.get().images)
        v << i.entry->version;
    return v;
}
