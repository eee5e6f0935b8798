#pragma once

// The store client on the AWS Common Runtime: HTTP/1.1 through one connection manager (kept-alive
// connections, idle ones closed before the usual 5 s server timeout), SigV4 with static
// credentials or anonymous requests, TLS through s2n. The only place that includes CRT headers.
//
// Creation is cheap and touches no CRT state: the runtime (event loop thread, resolver) is set up
// on the first request, on that caller's worker thread, and is never torn down, so neither the
// app's start nor its quit pays for it.

#include "../ObjectStore.h"
#include "../Settings.h"

#include <QString>
#include <memory>

class CrtS3Client : public ObjectStore {
public:
    // nullptr with `error` (Settings::problem) when the settings cannot make a client. Numbers
    // are clamped into their ranges. Bodies are bounded by maxListingBytes and maxImageBytes;
    // each request by requestTimeoutMs (GetObject: downloadTimeoutMs) besides the stall timer.
    static std::shared_ptr<CrtS3Client> create(const Settings &settings, QString *error = nullptr);
    ~CrtS3Client() override;

    StoreResult<ListPage> listObjects(
        const QString &bucket, const QString &prefix, const QString &continuationToken) override;
    StoreResult<HeadResult> headObject(const QString &bucket, const QString &key) override;
    StoreResult<GetResult> getObject(
        const QString &bucket, const QString &key, const TransferProgress &progress = {}) override;

    struct Private;

private:
    explicit CrtS3Client(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and "/" when keepSlash), once.
QByteArray s3UriEncode(const QByteArray &utf8, bool keepSlash);
