/*
 * Holds object metadata in memory and carries it between runs in one JSON file. load replaces the
 * memory state with the file's entries, find and put then work on memory alone, retainOnly removes
 * what a listing no longer shows, and save writes the result back. They share m_entries and
 * m_dirty, which put, retainOnly and an unusable file set and a successful save clears. Calling
 * load after put throws the new entries away, so it belongs first. Entries of other stores and
 * buckets live in the same file and are carried along.
 */
#include "MetadataCache.h"

#include "Diag.h"
#include "OwnFiles.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace {

// Raising this number makes load discard files written under the old one, so a change to the
// stored fields needs no migration code.
constexpr int formatVersion = 1;
const QLatin1String fileName("metadata-v1.json");

// find and put test this before they dereference object.key, which may be unset. An object without
// an ETag or time could change without its listing showing it.
bool cacheable(const ListedObject &object)
{
    return object.key && !object.etag.isEmpty() && !object.lastModified.isEmpty() && object.size >= 0;
}

// Lengths of keys and values together: "version" with "2.0" counts 7 + 3 = 10. put and load hold
// the sum against the same limit.
qsizetype metadataBytes(const ObjectMetadata &metadata)
{
    qsizetype n = 0;
    for (auto it = metadata.constBegin(); it != metadata.constEnd(); ++it)
        n += it.key().size() + it.value().size();
    return n;
}

} // namespace

MetadataCache::MetadataCache(QString directory, QString store, QString bucket)
    : m_directory(std::move(directory))
    , m_store(std::move(store))
    , m_bucket(std::move(bucket))
{
}

QString MetadataCache::filePath() const
{
    return m_directory + u'/' + fileName;
}

// The newlines keep the parts apart: store "a" with bucket "bc" and store "ab" with bucket "c"
// would otherwise share an id.
QString MetadataCache::idOf(const QString &key) const
{
    return m_store + QChar(u'\n') + m_bucket + QChar(u'\n') + key;
}

bool MetadataCache::load()
{
    m_entries.clear();
    m_dirty = false;
    const ownfiles::ReadResult read = ownfiles::readOwnFile(m_directory, fileName, maxFileBytes);
    if (read.status == ownfiles::ReadResult::Status::Missing)
        return true;
    auto unusable = [&](const QString &why) {
        diag::line(QStringLiteral("Metadata cache %1 ignored (%2); it will be rebuilt")
                       .arg(QDir::toNativeSeparators(filePath()), why));
        // Entries read before the bad one are already in the hash: a damaged third entry drops the
        // first two as well.
        m_entries.clear();
        m_dirty = true; // replaced on the next save
        return false;
    };
    // Someone else's file, a link, a FIFO or an oversized one: not a word of it is trusted.
    if (read.status != ownfiles::ReadResult::Status::Read)
        return unusable(read.note);
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(read.bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return unusable(QStringLiteral("not valid JSON"));
    const QJsonObject root = doc.object();
    // A missing or non-numeric version reads as 0 and is refused here too.
    if (root.value(QLatin1String("version")).toInt() != formatVersion)
        return unusable(QStringLiteral("an unknown format"));
    const QJsonArray entries = root.value(QLatin1String("entries")).toArray();
    if (entries.size() > maxEntries)
        return unusable(QStringLiteral("more than %1 entries").arg(maxEntries));
    for (const QJsonValue &value : entries) {
        const QJsonObject o = value.toObject();
        Entry e;
        e.store = o.value(QLatin1String("store")).toString();
        e.bucket = o.value(QLatin1String("bucket")).toString();
        e.key = o.value(QLatin1String("key")).toString();
        e.etag = o.value(QLatin1String("etag")).toString();
        // A missing or non-integer size becomes -1, which the completeness check below refuses.
        e.size = o.value(QLatin1String("size")).toInteger(-1);
        e.lastModified = o.value(QLatin1String("lastModified")).toString();
        e.usedAt = o.value(QLatin1String("usedAt")).toInteger(0);
        const QJsonObject meta = o.value(QLatin1String("metadata")).toObject();
        for (auto it = meta.constBegin(); it != meta.constEnd(); ++it) {
            if (!it.value().isString())
                return unusable(QStringLiteral("an entry's metadata is not text"));
            e.metadata.insert(it.key(), it.value().toString());
        }
        if (e.key.isEmpty() || e.etag.isEmpty() || e.lastModified.isEmpty() || e.size < 0
            || metadataBytes(e.metadata) > maxMetadataBytes)
            return unusable(QStringLiteral("an entry is incomplete"));
        // Built from the entry's own store and bucket, since idOf would file another store's entry
        // under this one. The format must match idOf's or find misses it, and the id must be taken
        // before e is moved from.
        const QString id = e.store + QChar(u'\n') + e.bucket + QChar(u'\n') + e.key;
        m_entries.insert(id, std::move(e));
    }
    return true;
}

std::optional<ObjectMetadata> MetadataCache::find(const ListedObject &object) const
{
    if (!cacheable(object))
        return std::nullopt;
    const auto it = m_entries.constFind(idOf(*object.key));
    // A mismatch leaves the stale entry in place; a later put for the same key overwrites it.
    if (it == m_entries.constEnd() || it->etag != object.etag || it->size != object.size
        || it->lastModified != object.lastModified)
        return std::nullopt;
    return it->metadata;
}

void MetadataCache::put(const ListedObject &object, const ObjectMetadata &metadata)
{
    if (!cacheable(object) || metadataBytes(metadata) > maxMetadataBytes)
        return;
    Entry e { m_store, m_bucket, *object.key, object.etag, object.size, object.lastModified, metadata,
        QDateTime::currentSecsSinceEpoch() };
    m_entries.insert(idOf(*object.key), std::move(e));
    m_dirty = true;
}

// `listed` has to be the complete listing under `prefix`: a key left out loses its entry even if
// the object still exists. An empty prefix covers the whole bucket.
void MetadataCache::retainOnly(const QString &prefix, const QSet<QString> &listed)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->store == m_store && it->bucket == m_bucket && it->key.startsWith(prefix)
            && !listed.contains(it->key)) {
            // erase returns the next position, so the iterator is stepped by hand only when the
            // entry stays.
            it = m_entries.erase(it);
            m_dirty = true;
        } else {
            ++it;
        }
    }
}

bool MetadataCache::save()
{
    if (!m_dirty)
        return true;
    // Pointers into the hash spare copying the entries; m_entries must not change until the array
    // is built.
    QList<const Entry *> entries;
    entries.reserve(m_entries.size());
    for (const Entry &e : std::as_const(m_entries))
        entries.append(&e);
    if (entries.size() > maxEntries) {
        // The most recently stored stay.
        std::sort(entries.begin(), entries.end(),
            [](const Entry *a, const Entry *b) { return a->usedAt > b->usedAt; });
        // Trims the file, not m_entries: of 20003 entries, the three with the smallest usedAt are
        // left out. Untrimmed, the next load would refuse the whole file.
        entries.resize(maxEntries);
    }
    QJsonArray array;
    for (const Entry *e : entries) {
        QJsonObject meta;
        for (auto it = e->metadata.constBegin(); it != e->metadata.constEnd(); ++it)
            meta.insert(it.key(), it.value());
        array.append(
            QJsonObject { { QStringLiteral("store"), e->store }, { QStringLiteral("bucket"), e->bucket },
                { QStringLiteral("key"), e->key }, { QStringLiteral("etag"), e->etag },
                { QStringLiteral("size"), e->size }, { QStringLiteral("lastModified"), e->lastModified },
                { QStringLiteral("usedAt"), e->usedAt }, { QStringLiteral("metadata"), meta } });
    }
    const QByteArray bytes = QJsonDocument(
        QJsonObject { { QStringLiteral("version"), formatVersion },
            { QStringLiteral("entries"),
                array } }).toJson(QJsonDocument::Compact);
    // A failure leaves m_dirty set, so a later save tries again.
    auto failed = [&](const QString &why) {
        diag::line(
            QStringLiteral("Metadata cache %1 not saved: %2").arg(QDir::toNativeSeparators(filePath()), why));
        return false;
    };
    if (bytes.size() > maxFileBytes)
        return failed(QStringLiteral("larger than %1 bytes").arg(maxFileBytes));
    // The directory holds what the store told us about its objects: the user's alone (0700, 0600).
    const ownfiles::WriteResult written = ownfiles::writeOwnFileAtomically(m_directory, fileName, bytes);
    if (!written.ok)
        return failed(written.note);
    // A successful write can still carry a note; it is logged without failing the save.
    if (!written.note.isEmpty())
        diag::line(
            QStringLiteral("Metadata cache %1: %2").arg(QDir::toNativeSeparators(filePath()), written.note));
    m_dirty = false;
    return true;
}
