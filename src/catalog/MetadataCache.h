#pragma once

// Objects' user metadata from earlier checks, so that a check whose listing shows no new or
// changed object sends no HeadObject at all. An entry holds for one object of one store and
// bucket as long as the listing gives the same ETag, size and last-modified time. The raw
// metadata is kept: admission (developer mode included) is decided anew on every check.
//
// One JSON file, written atomically with mode 0600; bounded in entries, per-entry metadata and
// file size. A file that cannot be read or parsed is ignored (one diagnostic line) and replaced
// on the next save.

#include "ObjectStore.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <optional>

class MetadataCache {
public:
    static constexpr int maxEntries = 20000;
    static constexpr qsizetype maxMetadataBytes = 8 * 1024; // larger metadata is not kept
    static constexpr qint64 maxFileBytes = qint64(32) << 20;

    // `store` names the endpoint (the custom endpoint's URL or the AWS region's host).
    MetadataCache(QString directory, QString store, QString bucket);

    QString filePath() const;

    // Reads the file; a missing one is an empty cache. False when it was there but unusable.
    bool load();
    // The metadata stored for this listed object, when its listing fields still match.
    std::optional<ObjectMetadata> find(const ListedObject &object) const;
    // Keeps metadata for a listed object; objects without ETag or last-modified are not kept.
    void put(const ListedObject &object, const ObjectMetadata &metadata);
    // Drops this store's and bucket's entries under `prefix` whose key is not in `listed`.
    void retainOnly(const QString &prefix, const QSet<QString> &listed);
    bool isDirty() const { return m_dirty; }
    // Writes the file when something changed; false (with one diagnostic line) when it cannot.
    bool save();

    struct Entry {
        QString store;
        QString bucket;
        QString key;
        QString etag;
        qint64 size = -1;
        QString lastModified;
        ObjectMetadata metadata;
        qint64 usedAt = 0; // when stored, seconds since the epoch: the oldest go first past maxEntries
    };

private:
    QString idOf(const QString &key) const;

    QString m_directory;
    QString m_store;
    QString m_bucket;
    QHash<QString, Entry> m_entries; // by store, bucket and key
    bool m_dirty = false;
};
