#pragma once

// The store boundary: the three S3 operations the catalog uses, each blocking its calling
// (worker) thread until answered, failed, or timed out. aws/CrtS3Client is the real one; tests
// use a scriptable fake.

#include "StoreLayout.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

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
};

// A short cause for the message log, e.g. "the store refused access (HTTP 403)". Never holds a
// key, a path or anything the store sent as text.
QString plainCause(const StoreError &error);

struct ListedObject {
    std::optional<QString> key; // a listing entry may come without a Key
};

struct ListPage {
    QList<ListedObject> objects;
    bool isTruncated = false;
    QString nextContinuationToken;
};

struct HeadResult {
    ObjectMetadata metadata;
};

struct GetResult {
    bool hasBody = false;
    QByteArray body;
    std::optional<qint64> contentLength;
    QString etag; // as sent, quotes included
    QByteArray bodyMd5; // raw MD5 of body when the store computed it on the way in, else empty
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
    virtual StoreResult<HeadResult> headObject(const QString &bucket, const QString &key) = 0;
    virtual StoreResult<GetResult> getObject(
        const QString &bucket, const QString &key, const TransferProgress &progress = {})
        = 0;
};
