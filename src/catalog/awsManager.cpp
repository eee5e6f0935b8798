#include "awsManager.h"

#include "AppState.h"
#include "Diag.h"
#include "DownloadFile.h"
#include "MetadataCache.h"
#include "Versions.h"
#include "aws/Checksums.h"
#include "aws/CrtS3Client.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <atomic>
#include <cerrno>
#include <condition_variable>

namespace {

StoreError fromFileError(const FileError &e)
{
    const bool refused = e.errnoValue == ELOOP || e.errnoValue == EACCES;
    return StoreError { e.description, 0, refused ? StoreErrorKind::Refused : StoreErrorKind::LocalDisk,
        e.errnoValue };
}

// A key as one bounded diagnostic line: control characters escaped, long keys cut.
QString printableKey(const QString &key)
{
    constexpr qsizetype shown = 120;
    QString out;
    for (const QChar c : key.left(shown)) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            out += QStringLiteral("\\x%1").arg(static_cast<int>(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (key.size() > shown)
        out += QStringLiteral("... (%1 characters)").arg(key.size());
    return u'"' + out + u'"';
}

// A single-part upload's ETag is the hex MD5 of the body; multipart ones carry a "-N" suffix.
std::optional<QByteArray> plainMd5(QString etag)
{
    static const QRegularExpression md5(QStringLiteral("^[0-9a-fA-F]{32}$"));
    if (etag.startsWith(QLatin1String("W/")))
        return std::nullopt;
    if (etag.size() >= 2 && etag.startsWith(u'"') && etag.endsWith(u'"'))
        etag = etag.mid(1, etag.size() - 2);
    if (!md5.match(etag).hasMatch())
        return std::nullopt;
    return QByteArray::fromHex(etag.toLatin1());
}

// What the store says the body must hash to, if anything it says can be checked.
struct Expected {
    DigestKind kind;
    QByteArray digest;
    QString name; // for the message
};

// The store's checksum to hold the body to, nullopt when none applies, or an error when a
// checksum header cannot be read: a store that sends one must not get an unchecked image through.
std::optional<Expected> expectedDigest(const GetResult &head, std::optional<StoreError> *unreadable)
{
    // An additional checksum of the whole object is the best there is. One of a multipart
    // upload ("...-N", COMPOSITE) is a checksum of the parts' checksums, not of these bytes.
    std::optional<Expected> best;
    if (head.checksumType.compare(QLatin1String("COMPOSITE"), Qt::CaseInsensitive) != 0) {
        for (const char *name : { "sha256", "sha1", "crc64nvme", "crc32c", "crc32" }) {
            const auto it = head.checksums.constFind(QLatin1String(name));
            if (it == head.checksums.constEnd() || it->contains('-'))
                continue;
            const DigestKind kind = *digestKindFromS3Name(QLatin1String(name));
            const auto decoded = QByteArray::fromBase64Encoding(*it, QByteArray::AbortOnBase64DecodingErrors);
            // Strict: S3 sends padded standard base64 of the raw digest, nothing else.
            if (it->isEmpty() || !decoded || decoded.decoded.size() != digestSize(kind)
                || decoded.decoded.toBase64() != *it) {
                StoreError e { QStringLiteral("the store's x-amz-checksum-%1 header is not a valid checksum")
                                   .arg(QLatin1String(name)),
                    200, StoreErrorKind::Server };
                e.detail = StoreErrorDetail::ChecksumUnreadable;
                *unreadable = std::move(e);
                return std::nullopt;
            }
            if (!best)
                best = Expected { kind, *decoded, QString::fromLatin1(name).toUpper() };
        }
    }
    if (best)
        return best;
    // With SSE-KMS or a customer key the ETag is not the body's MD5.
    if (head.customerKey
        || head.serverSideEncryption.startsWith(QLatin1String("aws:kms"), Qt::CaseInsensitive))
        return std::nullopt;
    if (const auto md5 = plainMd5(head.etag))
        return Expected { DigestKind::Md5, *md5, QStringLiteral("MD5") };
    return std::nullopt;
}

// Writes the image into its run directory and hashes it as it arrives, so it is never held
// whole; held to the image size bound whatever the client does.
class ImageSink : public BodySink {
public:
    ImageSink(QString runDir, qint64 maxBytes)
        : m_runDir(std::move(runDir))
        , m_maxBytes(maxBytes)
    {
    }

    bool begin(const GetResult &head) override
    {
        if (stopped())
            return false;
        if (head.contentLength && *head.contentLength > m_maxBytes)
            return tooLarge();
        std::optional<StoreError> unreadable;
        m_expected = expectedDigest(head, &unreadable);
        if (unreadable)
            return setError(*unreadable);
        if (m_expected)
            m_digest = std::make_unique<BodyDigest>(m_expected->kind);
        FileError e;
        if (!m_file.open(m_runDir, &e))
            return setError(fromFileError(e));
        return true;
    }

    bool write(const char *data, qsizetype size) override
    {
        if (m_error)
            return false;
        if (stopped())
            return false;
        m_received += size;
        if (m_received > m_maxBytes)
            return tooLarge();
        if (m_digest)
            m_digest->update(data, size);
        FileError e;
        if (!m_file.write(data, size, &e))
            return setError(fromFileError(e));
        return true;
    }

    qint64 received() const { return m_received; }
    const std::optional<StoreError> &error() const { return m_error; }
    void setStop(const std::atomic<bool> *stop) { m_stop = stop; }
    void abandon() { m_file.discard(); }

    // A mismatch with the store's checksum or ETag; nullopt when it holds or none applies.
    std::optional<StoreError> verify()
    {
        if (!m_digest || m_digest->result() == m_expected->digest)
            return std::nullopt;
        return StoreError {
            QStringLiteral("corrupted download: %1 does not match the store's").arg(m_expected->name), 200,
            StoreErrorKind::Corrupt
        };
    }

    std::optional<QString> commit(const QString &key, FileError *error) { return m_file.commit(key, error); }

private:
    bool setError(StoreError e)
    {
        m_error = std::move(e);
        return false;
    }
    // The caller gave up: the transfer ends at the next chunk instead of running to its end.
    bool stopped()
    {
        if (!m_stop || !m_stop->load(std::memory_order_acquire))
            return false;
        return setError({ QStringLiteral("download stopped on request"), 0, StoreErrorKind::Refused });
    }
    const std::atomic<bool> *m_stop = nullptr;
    bool tooLarge()
    {
        StoreError e { QStringLiteral("image larger than %1 bytes").arg(m_maxBytes), 200,
            StoreErrorKind::TooLarge };
        e.sizeLimit = m_maxBytes;
        return setError(e);
    }

    QString m_runDir;
    qint64 m_maxBytes;
    qint64 m_received = 0;
    PartialFile m_file;
    std::optional<Expected> m_expected;
    std::unique_ptr<BodyDigest> m_digest;
    std::optional<StoreError> m_error;
};

// At most one report per interval, and always the last one (received == total).
TransferProgress throttled(std::function<void(qint64, qint64)> report)
{
    if (!report)
        return {};
    struct State {
        QElapsedTimer sinceLast;
        qint64 lastReceived = -1;
    };
    auto state = std::make_shared<State>();
    return [report = std::move(report), state](qint64 received, qint64 total) {
        constexpr qint64 intervalMs = 50;
        const bool final = total >= 0 && received >= total;
        if (received == state->lastReceived)
            return;
        if (!final && state->sinceLast.isValid() && state->sinceLast.elapsed() < intervalMs)
            return;
        state->sinceLast.start();
        state->lastReceived = received;
        report(received, total);
    };
}

// The metadata cache, read on the manager's pool while the listing is on its way. Held by both
// sides: a listing that runs out of time leaves without waiting for a slow read.
struct CacheLoad {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<MetadataCache> cache;

    // The loaded cache, or nullopt when `deadline` came first.
    std::optional<MetadataCache> take(const QDeadlineTimer &deadline)
    {
        std::unique_lock lock(mutex);
        if (!cv.wait_until(lock, deadline.deadline<std::chrono::steady_clock>(), [&] { return done; }))
            return std::nullopt;
        return std::move(cache);
    }
};

} // namespace

awsManager::awsManager()
    : awsManager(Settings::read())
{
}

awsManager::awsManager(const Settings &settings)
    : m_bucket_name(settings.bucket)
    , m_region(settings.region)
    , m_maxImageBytes(settings.clamped().maxImageBytes)
    , m_maxRequestsInFlight(settings.clamped().maxRequestsInFlight)
    , m_cacheDirectory(settings.cacheDirectory)
    , m_storeName(settings.endpoint.isEmpty() ? QStringLiteral("s3.%1.amazonaws.com").arg(settings.region)
                                              : settings.endpoint)
{
    m_configurationProblem = settings.problem();
    if (m_configurationProblem.isEmpty())
        m_client = CrtS3Client::create(settings);
    if (!m_client && m_configurationProblem.isEmpty())
        m_configurationProblem = QStringLiteral("the store client cannot be set up from the settings");
    m_connected = m_client != nullptr;
    if (!m_connected)
        diag::line(QStringLiteral("Store client not created: ") + m_configurationProblem);
}

awsManager::awsManager(const Settings &settings, std::shared_ptr<ObjectStore> client)
    : m_connected(client != nullptr)
    , m_client(std::move(client))
    , m_bucket_name(settings.bucket)
    , m_region(settings.region)
    , m_maxImageBytes(settings.clamped().maxImageBytes)
    , m_maxRequestsInFlight(settings.clamped().maxRequestsInFlight)
    , m_cacheDirectory(settings.cacheDirectory)
    , m_storeName(settings.endpoint.isEmpty() ? QStringLiteral("s3.%1.amazonaws.com").arg(settings.region)
                                              : settings.endpoint)
{
    if (!m_client) {
        m_configurationProblem = settings.problem();
        if (m_configurationProblem.isEmpty())
            m_configurationProblem = QStringLiteral("the store client cannot be set up from the settings");
    }
}

void awsManager::warmUp() const
{
    if (!m_client || m_warmUpStarted.exchange(true))
        return;
    QElapsedTimer timer;
    timer.start();
    m_client->warmUp(m_bucket_name);
    diag::line(QStringLiteral("Store client ready in %1 ms").arg(timer.elapsed()));
}

QList<aws_object> awsManager::listFirmware(DeviceTypes type) const
{
    return listFirmware(type, nullptr);
}

QList<aws_object> awsManager::listFirmware(DeviceTypes type, ListingOutcome *outcome) const
{
    ListingOutcome ignored;
    ListingOutcome &out = outcome ? *outcome : ignored;
    out = {};
    auto incomplete = [&](StoreError e) {
        out.complete = false;
        out.error = std::move(e);
    };

    QList<aws_object> result;
    const auto layout = storeLayout(type);
    if (!layout)
        return result;
    if (!m_client) {
        incomplete({ m_configurationProblem, 0, StoreErrorKind::Configuration });
        return result;
    }

    const QDeadlineTimer deadline(m_listingBound);
    auto outOfTime = [&] {
        if (!deadline.hasExpired())
            return false;
        diag::line(QStringLiteral("Error: the listing took longer than %1 s and was stopped")
                       .arg(std::chrono::duration_cast<std::chrono::seconds>(m_listingBound).count()));
        incomplete({ QStringLiteral("listing took too long"), 0, StoreErrorKind::Timeout });
        return true;
    };

    // Read while the first page is on its way; its time counts within the bound.
    std::unique_lock cacheLock(m_cacheMutex, std::defer_lock);
    std::shared_ptr<CacheLoad> cacheLoad;
    if (!m_cacheDirectory.isEmpty()) {
        cacheLock.lock();
        cacheLoad = std::make_shared<CacheLoad>();
        // A read that outlasts the listing's bound finishes on the pool alone; the pool is joined
        // when this manager goes.
        const bool started = m_cacheReads.start(
            [load = cacheLoad, dir = m_cacheDirectory, store = m_storeName, bucket = m_bucket_name] {
                MetadataCache cache(dir, store, bucket);
                cache.load();
                {
                    std::lock_guard lock(load->mutex);
                    load->cache.emplace(std::move(cache));
                    load->done = true;
                }
                load->cv.notify_all();
            });
        if (!started)
            cacheLoad.reset();
    }

    QList<ListedObject> objects;
    QString token;
    // A store that hands out a token again would serve the same pages again: each key once.
    QSet<QString> tokensUsed { token };
    QSet<QString> keysListed;
    for (int page = 0;; ++page) {
        if (outOfTime())
            return result;
        if (page == maxListingPages) {
            diag::line(QStringLiteral("Listing stopped after %1 pages").arg(maxListingPages));
            incomplete({ QStringLiteral("listing stopped after %1 pages").arg(maxListingPages), 0,
                StoreErrorKind::Server });
            break;
        }
        auto listed = m_client->listObjectsUntil(m_bucket_name, layout->prefix, token, deadline);
        if (!listed.ok()) {
            if (outOfTime()) // the page was cancelled at the bound
                return result;
            diag::line(QStringLiteral("Error: ") + listed.error.description);
            // An overlong listing is the store misbehaving, not an image too large to fetch.
            if (listed.error.kind == StoreErrorKind::TooLarge)
                listed.error.kind = StoreErrorKind::Server;
            incomplete(listed.error);
            return result;
        }
        for (const ListedObject &object : listed.value->objects) {
            if (!object.key || !keysListed.contains(*object.key)) {
                if (object.key)
                    keysListed.insert(*object.key);
                objects.append(object);
            }
        }
        // A truncated page without a token cannot be continued; a repeated token would loop.
        if (!listed.value->isTruncated || listed.value->nextContinuationToken.isEmpty()
            || tokensUsed.contains(listed.value->nextContinuationToken)) {
            if (listed.value->isTruncated && !listed.value->nextContinuationToken.isEmpty()) {
                diag::line(QStringLiteral("Listing stopped: the store gave a continuation token again"));
                incomplete({ QStringLiteral("listing stopped at a repeated continuation token"), 0,
                    StoreErrorKind::Server });
            } else if (listed.value->isTruncated) {
                incomplete({ QStringLiteral("listing truncated without a usable continuation token"), 0,
                    StoreErrorKind::Server });
            }
            break;
        }
        token = listed.value->nextContinuationToken;
        tokensUsed.insert(token);
    }

    // A hostile listing may hold thousands of such keys: a line each for the first few.
    constexpr int skipLinesShown = 10;
    int skipped = 0;
    QList<const ListedObject *> examined; // in listing order
    QSet<QString> listedKeys;
    for (const ListedObject &object : objects) {
        if (!object.key || isFolderMarker(*object.key))
            continue;
        listedKeys.insert(*object.key);
        // Never asked for: an image that cannot be saved must not become the newest release.
        QString why;
        if (object.key->contains(QChar::ReplacementCharacter))
            why = QStringLiteral("did not come through the listing intact");
        if (!why.isEmpty() || !isLocalFileName(*object.key, &why)) {
            if (++skipped <= skipLinesShown)
                diag::line(
                    QStringLiteral("Skipping object %1: its key %2").arg(printableKey(*object.key), why));
            continue;
        }
        examined.append(&object);
    }
    if (skipped > skipLinesShown)
        diag::line(QStringLiteral("Skipped %1 more objects whose keys cannot be file names")
                       .arg(skipped - skipLinesShown));

    // Metadata known from earlier checks for unchanged objects; only the rest is asked for.
    std::optional<MetadataCache> cache;
    if (cacheLoad) {
        cache = cacheLoad->take(deadline);
        if (!cache) {
            outOfTime();
            return result;
        }
    }
    QList<std::optional<ObjectMetadata>> metadata(examined.size());
    QStringList toAsk;
    QList<qsizetype> askedAt;
    for (qsizetype i = 0; i < examined.size(); ++i) {
        if (cache)
            metadata[i] = cache->find(*examined[i]);
        if (!metadata[i]) {
            toAsk.append(*examined[i]->key);
            askedAt.append(i);
        }
    }
    const bool listedWhole = out.complete; // every page read: objects not listed are gone
    HeadBatch batch;
    if (!toAsk.isEmpty())
        batch = m_client->headObjects(m_bucket_name, toAsk, m_maxRequestsInFlight, deadline);
    for (qsizetype j = 0; j < batch.heads.size(); ++j) {
        metadata[askedAt[j]] = batch.heads[j].metadata;
        if (cache)
            cache->put(*examined[askedAt[j]], batch.heads[j].metadata);
    }
    // As a one-by-one examination would: everything before the first object without an answer.
    const qsizetype answered
        = batch.heads.size() < askedAt.size() ? askedAt[batch.heads.size()] : examined.size();
    for (qsizetype i = 0; i < answered; ++i) {
        if (!admits(*metadata[i], type, AppState::shared().isDevModeEnabled()))
            continue;
        result.append(buildEntry(*examined[i]->key, *metadata[i], type));
    }
    if (batch.error) {
        diag::line(QStringLiteral("Error: ") + batch.error->description);
        incomplete(*batch.error);
    } else if (batch.outOfTime) {
        outOfTime();
    }
    if (cache) {
        if (listedWhole)
            cache->retainOnly(layout->prefix, listedKeys);
        cache->save();
    }
    sortNewestFirst(result);
    return result;
}

FirmwareDownload awsManager::downloadFirmware(const QString &key) const
{
    return downloadFirmware(key, {});
}

std::optional<QString> awsManager::downloadBase(FileError *error) const
{
    QString base = m_downloadDirectory;
    if (base.isEmpty()) {
        const auto privateDir = privateDownloadDirectory(error);
        if (!privateDir)
            return std::nullopt;
        base = *privateDir;
    }
    std::lock_guard lock(m_basesMutex);
    if (!m_bases.contains(base))
        m_bases.append(base);
    return base;
}

FirmwareDownload awsManager::downloadFirmware(const QString &key,
    std::function<void(qint64 received, qint64 total)> progress, const std::atomic<bool> *stop) const
{
    FirmwareDownload outcome;
    auto fail = [&](StoreError e) {
        diag::line(QStringLiteral("Download of %1 failed: %2").arg(printableKey(key), e.description));
        outcome.error = std::move(e);
        return outcome;
    };
    QString why;
    if (!isLocalFileName(key, &why)) {
        return fail({ QStringLiteral("object key cannot be a local file name: it ") + why, 0,
            StoreErrorKind::Refused });
    }
    if (!m_client)
        return outcome;

    const TransferProgress report = throttled(std::move(progress));
    FileError fileError;
    const auto base = downloadBase(&fileError);
    if (!base)
        return fail(fromFileError(fileError));
    const auto runDir = makeRunDirectory(*base, &fileError);
    if (!runDir)
        return fail(fromFileError(fileError));
    ImageSink sink(*runDir, m_maxImageBytes);
    sink.setStop(stop);
    auto got = m_client->getObjectInto(m_bucket_name, key, sink, report);
    auto failHere = [&](StoreError e) {
        sink.abandon();
        removeRunDirectory(*runDir);
        return fail(std::move(e));
    };
    if (sink.error())
        return failHere(*sink.error());
    if (!got.ok())
        return failHere(got.error);
    const GetResult &object = *got.value;
    if (!object.hasBody || sink.received() == 0) {
        sink.abandon();
        removeRunDirectory(*runDir);
        diag::line(QStringLiteral("Download of %1 gave no data").arg(printableKey(key)));
        return outcome;
    }
    if (report)
        report(sink.received(), object.contentLength.value_or(sink.received()));
    // No damaged image may reach the flashing tool.
    if (object.contentLength && *object.contentLength != sink.received()) {
        StoreError e { QStringLiteral("incomplete download: %1 of %2 bytes")
                           .arg(sink.received())
                           .arg(*object.contentLength),
            200, StoreErrorKind::Corrupt };
        e.receivedBytes = sink.received();
        return failHere(e);
    }
    if (auto mismatch = sink.verify())
        return failHere(*mismatch);
    outcome.location = sink.commit(key, &fileError);
    if (!outcome.location)
        return failHere(fromFileError(fileError));
    outcome.etag = object.etag;
    return outcome;
}

void awsManager::discardDownload(const QString &location) const
{
    const QFileInfo file(location);
    const QString runDir = file.path();
    const QString base = QFileInfo(runDir).path();
    bool known = false;
    {
        std::lock_guard lock(m_basesMutex);
        known = m_bases.contains(base) || (!m_downloadDirectory.isEmpty() && base == m_downloadDirectory);
    }
    if (!known || !isLocalFileName(file.fileName()) || location != runDir + u'/' + file.fileName()
        || !isRunDirectoryIn(base, runDir)) {
        diag::line(QStringLiteral("Not deleting %1: not a download of this app").arg(printableKey(location)));
        return;
    }
    // Support sees the image and its directory go, or why not.
    removeRunDirectory(runDir, RemovalLines::Every);
}
