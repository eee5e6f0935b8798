// Object key -> download path: a key placed as a file is one path component that stays in the
// directory; anything that could leave it is Outside. Keys the listing accepts are all files.
#include "DownloadFile.h"

#include <QDir>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString key = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const KeyPlacement place = placeKey(key);
    const QString dir = QStringLiteral("/dl/private");
    const QString cleaned = QDir::cleanPath(dir + u'/' + key);
    const bool staysInside = cleaned == dir || cleaned.startsWith(dir + u'/');
    switch (place) {
    case KeyPlacement::File:
        if (key.contains(u'/') || key.isEmpty() || key == QLatin1String(".") || key == QLatin1String("..")
            || key.contains(QChar(u'\0')) || !staysInside || cleaned != dir + u'/' + key)
            std::abort();
        break;
    case KeyPlacement::Subdirectory:
        if (!key.contains(u'/') || key.startsWith(u'/') || !staysInside)
            std::abort();
        break;
    case KeyPlacement::Outside:
        break;
    }
    // A key that escapes once the path is cleaned is never File or Subdirectory.
    if (!staysInside && place != KeyPlacement::Outside)
        std::abort();
    // A key the listing lets through is always written as one file, and fits a file name.
    if (isLocalFileName(key) && (place != KeyPlacement::File || key.toUtf8().size() > 255))
        std::abort();
    return 0;
}
