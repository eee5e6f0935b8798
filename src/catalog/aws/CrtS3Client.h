#pragma once

// The store client on the AWS Common Runtime: HTTP/1.1 through one pool of kept-alive
// connections (idle ones closed before the usual 5 s server timeout), SigV4 with the settings'
// credentials or the standard AWS sources, or anonymous requests, TLS through s2n. Each request
// is one crt::Exchange (CrtExchange.h); this keeps S3's addressing and operations. Only aws/
// includes CRT headers.
//
// Creation is cheap and touches no CRT state: the runtime (event loop thread, resolver) and the
// credentials are set up by warmUp or the first request, on that caller's worker thread, and the
// runtime is never torn down, so neither the app's start nor its quit pays for it. The runtime
// and each TLS context are made once per process.

#include "ObjectStore.h"
#include "Settings.h"

#include <QString>
#include <memory>

class CrtS3Client : public ObjectStore {
public:
    // nullptr with `error` (Settings::problem) when the settings cannot make a client. Numbers
    // are clamped into their ranges. Bodies are bounded by maxListingBytes and maxImageBytes;
    // each request by requestTimeoutMs (GetObject: downloadTimeoutMs) besides the stall timer.
    static std::shared_ptr<CrtS3Client> create(const Settings &settings, QString *error = nullptr);
    ~CrtS3Client() override;
    void cancelAll() override;

    StoreResult<ListPage> listObjects(
        const QString &bucket, const QString &prefix, const QString &continuationToken) override;
    // At `deadline` a page still under way is given up ("request cancelled").
    StoreResult<ListPage> listObjectsUntil(const QString &bucket, const QString &prefix,
        const QString &continuationToken, const QDeadlineTimer &deadline) override;
    StoreResult<HeadResult> headObject(const QString &bucket, const QString &key) override;
    StoreResult<GetResult> getObject(
        const QString &bucket, const QString &key, const TransferProgress &progress = {}) override;
    // Up to min(maxInFlight, the maxRequestsInFlight setting) HEADs at once over the pool, carried
    // by the event loop's callbacks (no thread per request). At `deadline` those in flight are
    // cancelled and the call returns.
    HeadBatch headObjects(const QString &bucket, const QStringList &keys, int maxInFlight,
        const QDeadlineTimer &deadline) override;
    // Streams the body into `sink`, asking for S3's additional checksum (x-amz-checksum-mode).
    StoreResult<GetResult> getObjectInto(const QString &bucket, const QString &key, BodySink &sink,
        const TransferProgress &progress = {}) override;

    // Up to min(maxInFlight, maxRequestsInFlight) listing pages at once on the event loop, as
    // the HEADs.
    QList<StoreResult<ListPage>> listObjectPages(const QString &bucket, const QList<PageRequest> &pages,
        int maxInFlight, const QDeadlineTimer &deadline) override;
    // Up to min(maxInFlight, maxRequestsInFlight) GETs at once on the event loop, as the HEADs.
    QList<StoreResult<QByteArray>> getSmallObjects(const QString &bucket, const QStringList &keys,
        qint64 maxBytes, int maxInFlight, const QDeadlineTimer &deadline) override;
    // Signed with the body's SHA-256; bounded by requestTimeoutMs and `deadline`.
    StoreResult<PutResult> putObject(const QString &bucket, const QString &key, const QByteArray &body,
        const QByteArray &contentType, const QDeadlineTimer &deadline, std::stop_token stop = {}) override;

    // The metadata as x-amz-meta-* and the checksum as x-amz-checksum-sha256, signed with the rest.
    StoreResult<PutResult> putObjectWith(const QString &bucket, const QString &key, const QByteArray &body,
        const PutOptions &options, const QDeadlineTimer &deadline) override;

    // The runtime, the bucket host's pool and TLS context, and the credentials, made now.
    void warmUp(const QString &bucket) override;

    // Addressing, for tests: the host connected to and the request path. Virtual-hosted for a
    // bucket that is one DNS label on AWS; path-style for others and for custom endpoints.
    QByteArray connectHostFor(const QString &bucket) const;
    QByteArray pathFor(const QString &bucket, const QString &key) const;

    struct Private;

private:
    explicit CrtS3Client(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and "/" when keepSlash), once.
QByteArray s3UriEncode(const QByteArray &utf8, bool keepSlash);
