// compareVersions on two texts split at the first NUL: must be antisymmetric, reflexive, and
// agree with the listing order wherever it says "different".
#include "Versions.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype cut = bytes.indexOf('\0');
    const QString a = QString::fromUtf8(cut < 0 ? bytes : bytes.left(cut));
    const QString b = QString::fromUtf8(cut < 0 ? QByteArray() : bytes.mid(cut + 1));
    const int ab = compareVersions(a, b);
    if (ab < -1 || ab > 1 || ab != -compareVersions(b, a) || compareVersions(a, a) != 0)
        std::abort();
    if (ab > 0 && !isNewerVersion(a, b))
        std::abort();
    if (ab < 0 && !isNewerVersion(b, a))
        std::abort();
    if (isNewerVersion(a, b) && isNewerVersion(b, a))
        std::abort();
    return 0;
}
