#pragma once

// The store boundary: the three S3 operations the catalog uses, each blocking its calling
// (worker) thread until answered, failed, or timed out. aws/CrtS3Client is the real one; tests
// use a scriptable fake.

#include "StoreLayout.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <stop_token>

// What went wrong, coarse enough to tell the user in plain words (plainCause).
enum class StoreErrorKind {
    Network, // no connection, or it broke off
    Timeout, // connect, stall or overall deadline passed
    Denied, // HTTP 401/403
    NotFound, // HTTP 404
    Server, // another HTTP error, or an answer that cannot be used
    Corrupt, // the body does not match its checksum or announced length
    TooLarge, // the body is over its bound
    LocalDisk, // the image could not be written here
    Refused, // a key or a path we will not write
    Configuration, // the settings cannot make a client
    Credentials, // the configured source of credentials gave none that can be used
};

// Within a kind, what the user can do something about; plainCause words each one.
enum class StoreErrorDetail {
    None,
    Deadline, // Timeout: the answer was still coming when the request's whole time ran out
    ChecksumUnreadable, // Server: an x-amz-checksum-* header that is empty, not base64 or too short
    CredentialsProcessFailed, // Credentials: credential_process did not start, failed or was killed
    CredentialsProcessTimedOut, // Credentials: it did not finish within the request's time
    CredentialsProcessOutput, // Credentials: it printed nothing that holds credentials
    CredentialsExpired, // Credentials: those it gave have already expired
    ListingTooLong, // Server (or TooLarge): a listing page over its bound, or a listing cut at its length
};

struct StoreError {
    // Readable and free of credentials: "NoSuchBucket: The specified bucket does not exist",
    // "socket connection refused", ...
    QString description;
    int httpStatus = 0; // 0 when no response arrived
    StoreErrorKind kind = StoreErrorKind::Network;
    int osError = 0; // LocalDisk, Refused: the errno behind it
    qint64 sizeLimit = 0; // TooLarge: the bound the body went over
    qint64 receivedBytes = -1; // Corrupt: what arrived when it was less or more than announced
    QString s3Code {}; // the store's error code, e.g. "InvalidAccessKeyId"; empty when none came
    StoreErrorDetail detail = StoreErrorDetail::None;
    int timeoutMs = 0; // Timeout with Deadline: the bound that ran out

    // The store turned the request down because of its credentials (unknown key, wrong secret,
    // expired session), not because of a policy.
    bool credentialsRejected() const;
    // The store is overloaded or asks to slow down (HTTP 503, SlowDown, HTTP 429): it is worth
    // trying again later, nothing is wrong here.
    bool storeBusy() const;
};

// A short cause for the message log, e.g. "the store refused access (HTTP 403)". Never holds a
// key, a path or anything the store sent as text.
QString plainCause(const StoreError &error);

struct ListedObject {
    std::optional<QString> key; // a listing entry may come without a Key
    // As the listing gives them; together they tell whether cached metadata still holds.
    QString etag {}; // quotes included
    qint64 size = -1; // -1 when absent
    QString lastModified {};
};

struct ListPage {
    QList<ListedObject> objects;
    bool isTruncated = false;
    QString nextContinuationToken;
};

// One listing page to ask for: the prefix and, after a listing's first page, its token.
struct PageRequest {
    QString prefix;
    QString continuationToken;
};

struct HeadResult {
    ObjectMetadata metadata;
};

struct GetResult {
    bool hasBody = false;
    QByteArray body; // empty when a BodySink took it
    std::optional<qint64> contentLength;
    QString etag; // as sent, quotes included
    // S3's additional checksums as sent (base64), by lower-case algorithm name: "sha256",
    // "sha1", "crc64nvme", "crc32", "crc32c". A value ending in "-N" is a checksum of part checksums.
    QMap<QString, QByteArray> checksums {};
    QString checksumType {}; // x-amz-checksum-type: "FULL_OBJECT", "COMPOSITE" or empty
    // x-amz-server-side-encryption ("AES256", "aws:kms", "aws:kms:dsse") and whether a customer
    // key (SSE-C) was used: with KMS or a customer key the ETag is not the body's MD5.
    QString serverSideEncryption {};
    bool customerKey = false;
    // The object's user metadata as the answer's x-amz-meta-* headers give it (names lower case,
    // without the prefix), as a HEAD would.
    ObjectMetadata metadata {};
};

// Takes an object's body as it arrives, on the thread that asked for it, so a large image is
// never held whole. A false return ends the download; the sink keeps its own reason.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Once a successful answer's headers are in, before any body byte (`head` has no body).
    virtual bool begin(const GetResult &head) = 0;
    virtual bool write(const char *data, qsizetype size) = 0;
};

// What a run of HeadObject requests over listed keys gives, exactly as a strictly sequential run
// that stops at the first failure would: the answers for keys[0..heads.size()), then the failure
// of the next key, if one failed.
struct HeadBatch {
    QList<HeadResult> heads;
    std::optional<StoreError> error;
    bool outOfTime = false; // stopped at the deadline before every key was asked
};

struct PutResult {
    QString etag; // as sent, quotes included; may be empty
};

// What a PUT of a firmware image says besides its body.
struct PutOptions {
    QByteArray contentType;
    ObjectMetadata metadata; // sent as x-amz-meta-<name>
    QByteArray sha256; // raw; sent as x-amz-checksum-sha256, which the store checks and keeps
};

template <typename T> struct StoreResult {
    std::optional<T> value;
    StoreError error; // meaningful when !value

    bool ok() const { return value.has_value(); }
    static StoreResult failure(StoreError e) { return StoreResult { std::nullopt, std::move(e) }; }
    static StoreResult success(T v) { return StoreResult { std::move(v), {} }; }
};

// Bytes of a body received so far and the announced total (-1 when unknown). Called on the
// thread that asked for the object.
using TransferProgress = std::function<void(qint64 received, qint64 total)>;

class ObjectStore {
public:
    virtual ~ObjectStore() = default;

    // ListObjectsV2 with Prefix, encoding-type=url and, after the first page, ContinuationToken.
    // Keys come back decoded.
    virtual StoreResult<ListPage> listObjects(
        const QString &bucket, const QString &prefix, const QString &continuationToken)
        = 0;
    // The same, given up at `deadline` (a whole listing's bound) with the request cancelled.
    // This one cannot stop a request under way: it only starts none past the deadline.
    virtual StoreResult<ListPage> listObjectsUntil(const QString &bucket, const QString &prefix,
        const QString &continuationToken, const QDeadlineTimer &deadline);
    virtual StoreResult<HeadResult> headObject(const QString &bucket, const QString &key) = 0;
    virtual StoreResult<GetResult> getObject(
        const QString &bucket, const QString &key, const TransferProgress &progress = {})
        = 0;

    // HeadObject for each key, up to maxInFlight at once, none started after `deadline`. This
    // one asks one after the other; clients that can overlap requests do.
    virtual HeadBatch headObjects(
        const QString &bucket, const QStringList &keys, int maxInFlight, const QDeadlineTimer &deadline);

    // GetObject with the body handed to `sink` as it arrives. This one fetches it whole first;
    // streaming clients override it. A successful result holds no body.
    virtual StoreResult<GetResult> getObjectInto(
        const QString &bucket, const QString &key, BodySink &sink, const TransferProgress &progress = {});

    // Listing pages of several prefixes, up to maxInFlight at once, none started after `deadline`:
    // one result per request, in order, each standing alone. This one asks one after the other.
    virtual QList<StoreResult<ListPage>> listObjectPages(const QString &bucket,
        const QList<PageRequest> &pages, int maxInFlight, const QDeadlineTimer &deadline);

    // Small objects whole (reports), up to maxInFlight at once, none started after `deadline`:
    // one result per key, in order, each standing alone. A body over maxBytes is TooLarge. This
    // one asks one after the other.
    virtual QList<StoreResult<QByteArray>> getSmallObjects(const QString &bucket, const QStringList &keys,
        qint64 maxBytes, int maxInFlight, const QDeadlineTimer &deadline);

    // Any thread, as the process shuts down: every request under way, and any asked later, ends
    // at once as cancelled, so the threads waiting on them can be joined. For good.
    virtual void cancelAll() { }

    // PutObject of a small body, given up at `deadline` or as soon as `stop` is requested. Stores
    // that cannot write refuse (Configuration).
    virtual StoreResult<PutResult> putObject(const QString &bucket, const QString &key,
        const QByteArray &body, const QByteArray &contentType, const QDeadlineTimer &deadline,
        std::stop_token stop = {});

    // PutObject of an image with its metadata and checksum, bounded like a download
    // (downloadTimeoutMs) and by `deadline`. Stores that cannot write refuse (Configuration).
    virtual StoreResult<PutResult> putObjectWith(const QString &bucket, const QString &key,
        const QByteArray &body, const PutOptions &options, const QDeadlineTimer &deadline);

    // Sets up ahead of the first request what it would otherwise wait for (runtime, TLS,
    // credentials), without sending anything. Blocks its caller; cheap once done.
    virtual void warmUp(const QString &bucket) { Q_UNUSED(bucket); }
};

// What to make of one key's HEAD, as runHeadBatch asks for it: `cancelled` turns true when the
// answer is no longer needed (a key before it failed), and may be polled while waiting.
using HeadFetch = std::function<StoreResult<HeadResult>(int index, const std::function<bool()> &cancelled)>;

// Runs fetch(0..count) on up to maxInFlight threads (the calling one among them) and assembles
// the answers as a sequential run would give them (see HeadBatch). After a failure no key past it
// is started, and those in flight are told to give up.
HeadBatch runHeadBatch(int count, int maxInFlight, const QDeadlineTimer &deadline, const HeadFetch &fetch);
