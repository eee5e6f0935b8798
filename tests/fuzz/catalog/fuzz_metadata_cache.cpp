// The metadata cache's file on arbitrary bytes: loading never crashes or hangs, an accepted file
// gives only entries within the bounds, and whatever was loaded saves and loads back the same.
#include "Diag.h"
#include "MetadataCache.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    static diag::Capture quiet; // the "ignored" line per rejected input
    const QString path = dir.filePath(QStringLiteral("metadata-v1.json"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    }
    MetadataCache cache(dir.path(), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("corvellian"));
    const bool loaded = cache.load();
    const ListedObject probe { QStringLiteral("corvellian_v1.0.zip"), QStringLiteral("\"e\""), 1,
        QStringLiteral("2026-01-01T00:00:00.000Z") };
    const auto found = cache.find(probe);
    if (found) {
        qsizetype bytes = 0;
        for (auto it = found->constBegin(); it != found->constEnd(); ++it)
            bytes += it.key().size() + it.value().size();
        if (!loaded || bytes > MetadataCache::maxMetadataBytes)
            std::abort();
        // A kept entry survives a round trip.
        cache.put(probe, *found);
        if (!cache.save())
            std::abort();
        MetadataCache again(dir.path(), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("corvellian"));
        if (!again.load() || again.find(probe) != found)
            std::abort();
    }
    quiet.take();
    return 0;
}
