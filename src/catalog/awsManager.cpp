#include "awsManager.h"

#include "AppState.h"
#include "Diag.h"
#include "DownloadFile.h"
#include "MetadataCache.h"
#include "SideDigest.h"
#include "Versions.h"
#include "aws/Checksums.h"
#include "aws/CrtS3Client.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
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
// whole and read once: the store's checksum, the SHA-256 the history keeps and, for a prehashed
// signature, the BLAKE2b-512 it signs. Held to the image size bound whatever the client does.
class ImageSink : public BodySink {
public:
    // `vouched`: the signature's claims, which the answer's metadata must repeat; null without keys.
    ImageSink(QString runDir, qint64 maxBytes, const VouchedSignature *vouched)
        : m_runDir(std::move(runDir))
        , m_maxBytes(maxBytes)
        , m_vouched(vouched)
    {
        if (vouched && vouched->signature.algorithm == minisign::Algorithm::Prehashed)
            m_blake = std::make_unique<SideBlake2b512>();
    }

    bool begin(const GetResult &head) override
    {
        if (stopped())
            return false;
        if (head.contentLength && *head.contentLength > m_maxBytes)
            return tooLarge();
        if (m_vouched) {
            QString detail;
            if (compareMetadata(m_vouched->claims, head.metadata, &detail) != SignatureProblem::None) {
                m_refusal = SignatureRefusal { SignatureProblem::MetadataDiffers, detail, std::nullopt };
                return false;
            }
        }
        std::optional<StoreError> unreadable;
        m_expected = expectedDigest(head, &unreadable);
        if (unreadable)
            return setError(*unreadable);
        // An ETag's MD5 proves less than the signature that is checked over the same bytes anyway:
        // a signed image does not pay for it. A checksum the store keeps (SHA-256 from publish) is
        // still checked.
        if (m_vouched && m_expected && m_expected->kind == DigestKind::Md5)
            m_expected.reset();
        if (m_expected)
            m_digest = std::make_unique<BodyDigest>(m_expected->kind);
        // One SHA-256 serves both when the store's checksum is one.
        if (!m_expected || m_expected->kind != DigestKind::Sha256)
            m_sha256 = std::make_unique<BodyDigest>(DigestKind::Sha256);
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
        if (m_sha256)
            m_sha256->update(data, size);
        if (m_blake)
            m_blake->update(data, size);
        FileError e;
        if (!m_file.write(data, size, &e))
            return setError(fromFileError(e));
        return true;
    }

    qint64 received() const { return m_received; }
    const std::optional<StoreError> &error() const { return m_error; }
    const std::optional<SignatureRefusal> &refusal() const { return m_refusal; }
    void setStop(const std::atomic<bool> *stop) { m_stop = stop; }
    void abandon() { m_file.discard(); }

    // Whether the store gave a checksum (or a plain ETag) that verify() holds the body to.
    bool checked() const { return m_digest != nullptr; }
    // A mismatch with the store's checksum or ETag; nullopt when it holds or none applies. Ends
    // every digest: call once, after the last write.
    std::optional<StoreError> verify()
    {
        const QByteArray digest = m_digest ? m_digest->result() : QByteArray();
        m_sha256Hex = QString::fromLatin1((m_sha256 ? m_sha256->result() : digest).toHex());
        if (m_blake)
            m_blakeDigest = m_blake->result();
        if (!m_digest || digest == m_expected->digest)
            return std::nullopt;
        return StoreError {
            QStringLiteral("corrupted download: %1 does not match the store's").arg(m_expected->name), 200,
            StoreErrorKind::Corrupt
        };
    }
    const QString &sha256Hex() const { return m_sha256Hex; }
    const QByteArray &blake2b512() const { return m_blakeDigest; }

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
    bool tooLarge()
    {
        StoreError e { QStringLiteral("image larger than %1 bytes").arg(m_maxBytes), 200,
            StoreErrorKind::TooLarge };
        e.sizeLimit = m_maxBytes;
        return setError(e);
    }

    const std::atomic<bool> *m_stop = nullptr;
    QString m_runDir;
    qint64 m_maxBytes;
    const VouchedSignature *m_vouched;
    qint64 m_received = 0;
    PartialFile m_file;
    std::optional<Expected> m_expected;
    std::unique_ptr<BodyDigest> m_digest;
    std::unique_ptr<BodyDigest> m_sha256;
    std::unique_ptr<SideBlake2b512> m_blake;
    QString m_sha256Hex;
    QByteArray m_blakeDigest;
    std::optional<StoreError> m_error;
    std::optional<SignatureRefusal> m_refusal;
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
    std::optional<MetadataCache> cache {};

    // The loaded cache, or nullopt when `deadline` came first.
    std::optional<MetadataCache> take(const QDeadlineTimer &deadline)
    {
        std::unique_lock lock(mutex);
        if (!cv.wait_until(lock, deadline.deadline<std::chrono::steady_clock>(), [&] { return done; }))
            return std::nullopt;
        return std::move(cache);
    }
};

// Reads the metadata cache on the manager's pool while the listing's first page is on its way;
// its time counts within the listing's bound. A read that outlasts the bound finishes on the pool
// alone; the pool is joined when the manager goes.
class CacheLoader {
public:
    CacheLoader(threads::Pool &pool, const QString &dir, const QString &store, const QString &bucket,
        const QDeadlineTimer &deadline)
        : m_load(std::make_shared<CacheLoad>())
        , m_deadline(deadline)
    {
        m_started = pool.start([load = m_load, dir, store, bucket] {
            MetadataCache cache(dir, store, bucket);
            cache.load();
            {
                std::lock_guard lock(load->mutex);
                load->cache.emplace(std::move(cache));
                load->done = true;
            }
            load->cv.notify_all();
        });
    }

    // False when the pool is shutting down: there is no cache to wait for.
    bool started() const { return m_started; }
    std::optional<MetadataCache> take() { return m_load->take(m_deadline); }

private:
    std::shared_ptr<CacheLoad> m_load;
    QDeadlineTimer m_deadline;
    bool m_started = false;
};

// A hostile listing may hold thousands of odd objects: a line each for the first few only.
class BoundedLines {
public:
    explicit BoundedLines(QString summary)
        : m_summary(std::move(summary))
    {
    }
    ~BoundedLines()
    {
        if (m_count > shown)
            diag::line(m_summary.arg(m_count - shown));
    }
    BoundedLines(const BoundedLines &) = delete;
    BoundedLines &operator=(const BoundedLines &) = delete;
    void line(const QString &text)
    {
        if (++m_count <= shown)
            diag::line(text);
    }

private:
    static constexpr int shown = 10;
    QString m_summary; // %1: how many more
    int m_count = 0;
};

// Where a signature object's text is kept in the metadata cache, base64 under this name.
const QString cachedSignatureName = QStringLiteral("minisig");

} // namespace

struct awsManager::ListingState {
    DeviceTypes type;
    StoreLayout layout;
    ListingOutcome &out;
    QDeadlineTimer deadline;
    std::unique_ptr<CacheLoader> loader {};
    std::optional<MetadataCache> cache = std::nullopt;
    QList<ListedObject> objects {}; // every page's, each key once
    QList<const ListedObject *> examined {}; // images, in listing order
    QHash<QString, const ListedObject *> signatures {}; // signature objects by their image's key
    QSet<QString> listedKeys {};
    QList<std::optional<ObjectMetadata>> metadata {}; // per examined object
    QStringList signedBy {}; // per examined object
    qsizetype answered = 0; // examined objects before the first without an answer
    std::optional<StoreError> headError = std::nullopt; // the first HEAD that failed
    bool headsOutOfTime = false;
    QList<aws_object> result {};

    void incomplete(StoreError e)
    {
        out.complete = false;
        out.error = std::move(e);
    }
};

namespace {

std::shared_ptr<const TrustedKeys> loadTrustedKeys(const Settings &settings)
{
    return std::make_shared<TrustedKeys>(TrustedKeys::load(settings.keysDirectory, settings.trustedKeys));
}

QString storeNameOf(const Settings &settings)
{
    return settings.endpoint.isEmpty() ? QStringLiteral("s3.%1.amazonaws.com").arg(settings.region)
                                       : settings.endpoint;
}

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
    , m_storeName(storeNameOf(settings))
    , m_requestTimeoutMs(settings.clamped().requestTimeoutMs)
    , m_trustedKeys(loadTrustedKeys(settings))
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
    , m_storeName(storeNameOf(settings))
    , m_requestTimeoutMs(settings.clamped().requestTimeoutMs)
    , m_trustedKeys(loadTrustedKeys(settings))
{
    if (!m_client) {
        m_configurationProblem = settings.problem();
        if (m_configurationProblem.isEmpty())
            m_configurationProblem = QStringLiteral("the store client cannot be set up from the settings");
    }
}

void awsManager::saySigning() const
{
    if (m_trustedKeys->isEmpty())
        diag::line(QStringLiteral("Images are not signature-checked: no trusted key is installed"));
    else
        diag::line(
            QStringLiteral("Trusted image signing keys: ") + m_trustedKeys->ids().join(QStringLiteral(", ")));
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
    const auto layout = storeLayout(type);
    if (!layout)
        return {};
    if (!m_client) {
        out.complete = false;
        out.error = { m_configurationProblem, 0, StoreErrorKind::Configuration };
        return {};
    }
    // Held until the state (and its cache loader) is gone: one listing at a time uses the file.
    std::unique_lock cacheLock(m_cacheMutex, std::defer_lock);
    ListingState state { type, *layout, out, QDeadlineTimer(m_listingBound) };
    if (!m_cacheDirectory.isEmpty()) {
        cacheLock.lock();
        state.loader = std::make_unique<CacheLoader>(
            m_cacheReads, m_cacheDirectory, m_storeName, m_bucket_name, state.deadline);
        if (!state.loader->started())
            state.loader.reset();
    }
    if (!readPages(state))
        return {};
    selectObjects(state);
    if (state.loader) {
        state.cache = state.loader->take();
        if (!state.cache) {
            outOfTime(state);
            return {};
        }
    }
    const bool listedWhole = out.complete; // every page read: objects not listed are gone
    state.metadata.resize(state.examined.size());
    state.signedBy.resize(state.examined.size());
    readSignatures(state);
    headOthers(state);
    admitEntries(state);
    if (state.cache) {
        if (listedWhole)
            state.cache->retainOnly(layout->prefix, state.listedKeys);
        state.cache->save();
    }
    sortNewestFirst(state.result);
    return state.result;
}

bool awsManager::outOfTime(ListingState &state) const
{
    if (!state.deadline.hasExpired())
        return false;
    diag::line(QStringLiteral("Error: the listing took longer than %1 s and was stopped")
                   .arg(std::chrono::duration_cast<std::chrono::seconds>(m_listingBound).count()));
    state.incomplete({ QStringLiteral("listing took too long"), 0, StoreErrorKind::Timeout });
    return true;
}

bool awsManager::readPages(ListingState &state) const
{
    QString token;
    // A store that hands out a token again would serve the same pages again: each key once.
    QSet<QString> tokensUsed { token };
    QSet<QString> keysListed;
    for (int page = 0;; ++page) {
        if (outOfTime(state))
            return false;
        if (page == maxListingPages) {
            diag::line(QStringLiteral("Listing stopped after %1 pages").arg(maxListingPages));
            state.incomplete({ QStringLiteral("listing stopped after %1 pages").arg(maxListingPages), 0,
                StoreErrorKind::Server });
            return true;
        }
        auto listed = m_client->listObjectsUntil(m_bucket_name, state.layout.prefix, token, state.deadline);
        if (!listed.ok()) {
            if (outOfTime(state)) // the page was cancelled at the bound
                return false;
            diag::line(QStringLiteral("Error: ") + listed.error.description);
            // An overlong listing is the store misbehaving, not an image too large to fetch.
            if (listed.error.kind == StoreErrorKind::TooLarge)
                listed.error.kind = StoreErrorKind::Server;
            state.incomplete(listed.error);
            return false;
        }
        for (const ListedObject &object : listed.value->objects) {
            if (!object.key || !keysListed.contains(*object.key)) {
                if (object.key)
                    keysListed.insert(*object.key);
                state.objects.append(object);
            }
        }
        const ListPage &p = *listed.value;
        // A truncated page without a token cannot be continued; a repeated token would loop.
        if (!p.isTruncated)
            return true;
        if (p.nextContinuationToken.isEmpty()) {
            state.incomplete({ QStringLiteral("listing truncated without a usable continuation token"), 0,
                StoreErrorKind::Server });
            return true;
        }
        if (tokensUsed.contains(p.nextContinuationToken)) {
            diag::line(QStringLiteral("Listing stopped: the store gave a continuation token again"));
            state.incomplete({ QStringLiteral("listing stopped at a repeated continuation token"), 0,
                StoreErrorKind::Server });
            return true;
        }
        token = p.nextContinuationToken;
        tokensUsed.insert(token);
    }
}

void awsManager::selectObjects(ListingState &state) const
{
    BoundedLines skipped(QStringLiteral("Skipped %1 more objects whose keys cannot be file names"));
    for (const ListedObject &object : state.objects) {
        if (!object.key || isFolderMarker(*object.key))
            continue;
        state.listedKeys.insert(*object.key);
        // A signature is no image: it is read only for the image beside it.
        if (isSignatureKey(*object.key)) {
            state.signatures.insert(imageKeyOfSignature(*object.key), &object);
            continue;
        }
        // Never asked for: an image that cannot be saved must not become the newest release.
        QString why;
        if (object.key->contains(QChar::ReplacementCharacter))
            why = QStringLiteral("did not come through the listing intact");
        if (!why.isEmpty() || !isLocalFileName(*object.key, &why)) {
            skipped.line(
                QStringLiteral("Skipping object %1: its key %2").arg(printableKey(*object.key), why));
            continue;
        }
        state.examined.append(&object);
    }
}

void awsManager::readSignatures(ListingState &state) const
{
    if (!checksSignatures())
        return;
    QList<std::optional<QByteArray>> texts(state.examined.size());
    QStringList toFetch;
    QList<qsizetype> fetchedFor;
    for (qsizetype i = 0; i < state.examined.size(); ++i) {
        const ListedObject *signature = state.signatures.value(*state.examined[i]->key);
        if (!signature)
            continue;
        if (const auto cached = state.cache ? state.cache->find(*signature) : std::nullopt)
            texts[i] = QByteArray::fromBase64(cached->value(cachedSignatureName).toLatin1());
        if (!texts[i] || texts[i]->isEmpty()) {
            toFetch.append(*signature->key);
            fetchedFor.append(i);
        }
    }
    BoundedLines notAccepted(QStringLiteral("%1 more signatures not accepted"));
    const auto fetched = toFetch.isEmpty()
        ? QList<StoreResult<QByteArray>>()
        : m_client->getSmallObjects(
            m_bucket_name, toFetch, minisign::maxSignatureBytes, m_maxRequestsInFlight, state.deadline);
    for (qsizetype j = 0; j < fetched.size(); ++j) {
        const qsizetype i = fetchedFor[j];
        texts[i].reset();
        if (!fetched[j].ok()) {
            notAccepted.line(QStringLiteral("Signature %1 could not be read: %2")
                                 .arg(printableKey(toFetch[j]), fetched[j].error.description));
            continue;
        }
        texts[i] = *fetched[j].value;
        if (state.cache)
            state.cache->put(*state.signatures.value(*state.examined[i]->key),
                { { cachedSignatureName, QString::fromLatin1(texts[i]->toBase64()) } });
    }
    for (qsizetype i = 0; i < state.examined.size(); ++i) {
        if (!texts[i])
            continue;
        const QString &key = *state.examined[i]->key;
        const SignatureCheck check = checkSignatureText(*texts[i], *m_trustedKeys);
        QString detail = check.detail;
        const SignatureProblem problem
            = check.ok() ? compareClaims(check.vouched->claims, { key, {}, {}, {} }, &detail) : check.problem;
        if (problem != SignatureProblem::None) {
            notAccepted.line(QStringLiteral("Signature of %1 not accepted (%2): %3")
                                 .arg(printableKey(key), QLatin1String(toString(problem)), detail));
            continue;
        }
        state.metadata[i] = metadataOf(check.vouched->claims);
        state.signedBy[i] = check.vouched->keyId();
    }
}

void awsManager::headOthers(ListingState &state) const
{
    QStringList toAsk;
    QList<qsizetype> askedAt;
    for (qsizetype i = 0; i < state.examined.size(); ++i) {
        if (state.metadata[i])
            continue;
        if (state.cache)
            state.metadata[i] = state.cache->find(*state.examined[i]);
        if (!state.metadata[i]) {
            toAsk.append(*state.examined[i]->key);
            askedAt.append(i);
        }
    }
    HeadBatch batch;
    if (!toAsk.isEmpty())
        batch = m_client->headObjects(m_bucket_name, toAsk, m_maxRequestsInFlight, state.deadline);
    for (qsizetype j = 0; j < batch.heads.size(); ++j) {
        state.metadata[askedAt[j]] = batch.heads[j].metadata;
        if (state.cache)
            state.cache->put(*state.examined[askedAt[j]], batch.heads[j].metadata);
    }
    // As a one-by-one examination would: everything before the first object without an answer.
    state.answered
        = batch.heads.size() < askedAt.size() ? askedAt[batch.heads.size()] : state.examined.size();
    state.headError = batch.error;
    state.headsOutOfTime = batch.outOfTime;
}

void awsManager::admitEntries(ListingState &state) const
{
    const bool devMode = AppState::shared().isDevModeEnabled();
    for (qsizetype i = 0; i < state.answered; ++i) {
        if (!admits(*state.metadata[i], state.type, devMode))
            continue;
        aws_object entry = buildEntry(*state.examined[i]->key, *state.metadata[i], state.type);
        entry->signedBy = state.signedBy[i];
        state.result.append(entry);
    }
    // After the entries' lines, as a one-by-one examination would say it.
    if (state.headError) {
        diag::line(QStringLiteral("Error: ") + state.headError->description);
        state.incomplete(*state.headError);
    } else if (state.headsOutOfTime) {
        outOfTime(state);
    }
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

FirmwareDownload awsManager::downloadFirmware(const QString &key) const
{
    return downloadFirmware(key, {});
}

FirmwareDownload awsManager::downloadFirmware(const QString &key,
    std::function<void(qint64 received, qint64 total)> progress, const std::atomic<bool> *stop) const
{
    return download({ key, {}, {}, {} }, std::move(progress), stop);
}

FirmwareDownload awsManager::downloadFirmware(const aws_object &entry,
    std::function<void(qint64 received, qint64 total)> progress, const std::atomic<bool> *stop) const
{
    const auto layout = storeLayout(entry->type);
    return download(
        { entry->filename, layout ? layout->deviceTag : QString(), entry->version, entry->releaseType },
        std::move(progress), stop);
}

SignatureCheck awsManager::fetchSignature(
    const SignedClaims &expected, std::optional<StoreError> *storeError) const
{
    const QString key = signatureKeyFor(expected.file);
    const auto got = m_client->getSmallObjects(m_bucket_name, { key }, minisign::maxSignatureBytes, 1,
        QDeadlineTimer(std::chrono::milliseconds(m_requestTimeoutMs)));
    if (got.isEmpty())
        return SignatureCheck::refused(SignatureProblem::Unreadable, QStringLiteral("no answer"));
    if (!got.first().ok()) {
        *storeError = got.first().error;
        // A store that hides what it does not have answers 403: that is a refusal all the same.
        if (got.first().error.kind == StoreErrorKind::NotFound)
            return SignatureCheck::refused(
                SignatureProblem::Missing, printableKey(key) + QStringLiteral(" is not there"));
        return SignatureCheck::refused(SignatureProblem::Unreadable, got.first().error.description);
    }
    SignatureCheck check = checkSignatureText(*got.first().value, *m_trustedKeys);
    if (!check.ok())
        return check;
    QString detail;
    if (const auto problem = compareClaims(check.vouched->claims, expected, &detail);
        problem != SignatureProblem::None)
        return SignatureCheck::refused(problem, detail);
    return check;
}

namespace {

FirmwareDownload refusedDownload(const QString &key, SignatureRefusal refusal)
{
    diag::line(QStringLiteral("Image %1 refused (%2): %3")
                   .arg(printableKey(key), QLatin1String(toString(refusal.problem)), refusal.detail));
    FirmwareDownload outcome;
    outcome.refused = std::move(refusal);
    return outcome;
}

} // namespace

FirmwareDownload awsManager::download(const SignedClaims &expected,
    std::function<void(qint64 received, qint64 total)> progress, const std::atomic<bool> *stop) const
{
    const QString &key = expected.file;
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
    // The signature first: an image it does not vouch for is not worth its download.
    std::optional<VouchedSignature> vouched;
    if (checksSignatures()) {
        std::optional<StoreError> storeError;
        SignatureCheck check = fetchSignature(expected, &storeError);
        if (!check.ok())
            return refusedDownload(key, { check.problem, check.detail, storeError });
        vouched = std::move(check.vouched);
    }
    FileError fileError;
    const auto base = downloadBase(&fileError);
    if (!base)
        return fail(fromFileError(fileError));
    const auto runDir = makeRunDirectory(*base, &fileError);
    if (!runDir)
        return fail(fromFileError(fileError));
    outcome = receive(key, *runDir, vouched ? &*vouched : nullptr, throttled(std::move(progress)), stop);
    if (outcome.location && vouched) {
        outcome.signedBy = vouched->keyId();
        diag::line(
            QStringLiteral("Signature of %1 checked: key %2").arg(printableKey(key), outcome.signedBy));
    }
    return outcome;
}

FirmwareDownload awsManager::receive(const QString &key, const QString &runDir,
    const VouchedSignature *vouched, const TransferProgress &report, const std::atomic<bool> *stop) const
{
    FirmwareDownload outcome;
    ImageSink sink(runDir, m_maxImageBytes, vouched);
    sink.setStop(stop);
    auto got = m_client->getObjectInto(m_bucket_name, key, sink, report);
    auto failHere = [&](StoreError e) {
        sink.abandon();
        removeRunDirectory(runDir);
        diag::line(QStringLiteral("Download of %1 failed: %2").arg(printableKey(key), e.description));
        outcome.error = std::move(e);
        return outcome;
    };
    if (sink.refusal()) {
        sink.abandon();
        removeRunDirectory(runDir);
        return refusedDownload(key, *sink.refusal());
    }
    if (sink.error())
        return failHere(*sink.error());
    if (!got.ok())
        return failHere(got.error);
    const GetResult &object = *got.value;
    if (!object.hasBody || sink.received() == 0) {
        sink.abandon();
        removeRunDirectory(runDir);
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
    FileError fileError;
    outcome.location = sink.commit(key, &fileError);
    if (!outcome.location)
        return failHere(fromFileError(fileError));
    // The signature holds for these bytes or they go, before anyone can flash them.
    if (vouched && !imageMatches(*vouched, sink.blake2b512(), *outcome.location)) {
        removeRunDirectory(runDir);
        return refusedDownload(key,
            { SignatureProblem::ImageDiffers,
                QStringLiteral("the signature does not verify over the image's bytes"), std::nullopt });
    }
    outcome.etag = object.etag;
    outcome.sha256 = sink.sha256Hex();
    outcome.contentChecked = sink.checked();
    if (!outcome.contentChecked)
        diag::line(
            QStringLiteral("Download of %1: the store gives no checksum for it, only its length was checked")
                .arg(printableKey(key)));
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
