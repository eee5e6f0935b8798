#pragma once

// What a test reads off the view model as text: the log's lines and the listed versions.

#include "USBDeviceViewModel.h"

#include <QStringList>

inline QStringList logLines(const USBDeviceViewModel &model)
{
    QStringList lines = model.messages.get().split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

inline QStringList listedVersions(const USBDeviceViewModel &model)
{
    QStringList v;
    for (const auto &e : model.filesWithVersion.get())
        v << e->version;
    return v;
}
