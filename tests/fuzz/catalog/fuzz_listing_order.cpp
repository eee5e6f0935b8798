// The listing order on up to 32 versions (one per line): the result is a permutation, newest
// first, and stable among versions with equal numbers.
#include "Versions.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text
        = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QStringList versions = text.split(u'\n').mid(0, 32);
    QList<aws_object> entries;
    for (qsizetype i = 0; i < versions.size(); ++i) {
        aws_object e;
        e->version = versions[i];
        e->filename = QString::number(i);
        entries.append(e);
    }
    const QList<aws_object> before = entries;
    sortNewestFirst(entries);
    if (entries.size() != before.size())
        std::abort();
    QList<bool> seen(entries.size(), false);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const int index = entries[i]->filename.toInt();
        if (seen[index] || !entries[i].sameEntry(before[index]))
            std::abort();
        seen[index] = true;
        if (i == 0)
            continue;
        const aws_object &prev = entries[i - 1];
        const aws_object &cur = entries[i];
        if (isNewerVersion(cur->version, prev->version))
            std::abort(); // out of order
        const bool equal = !isNewerVersion(prev->version, cur->version);
        if (equal && prev->filename.toInt() > cur->filename.toInt())
            std::abort(); // not stable
    }
    return 0;
}
