#pragma once

// The store boundary: the three S3 operations the catalog uses, each blocking its calling
// (worker) thread until answered, failed, or timed out. aws/CrtS3Client is the real one; tests
// use a scriptable fake.

#include "StoreLayout.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct StoreError {
    // Readable and free of credentials: "NoSuchBucket: The specified bucket does not exist",
    // "socket connection refused", ...
    QString description;
    int httpStatus = 0; // 0 when no response arrived
};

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

template<typename T>
struct StoreResult {
    std::optional<T> value;
    StoreError error; // meaningful when !value

    bool ok() const { return value.has_value(); }
    static StoreResult failure(StoreError e) { return StoreResult{std::nullopt, std::move(e)}; }
    static StoreResult success(T v) { return StoreResult{std::move(v), {}}; }
};

class ObjectStore {
public:
    virtual ~ObjectStore() = default;

    // ListObjectsV2 with Prefix and, after the first page, ContinuationToken; nothing else.
    virtual StoreResult<ListPage> listObjects(const QString &bucket, const QString &prefix,
                                              const QString &continuationToken) = 0;
    virtual StoreResult<HeadResult> headObject(const QString &bucket, const QString &key) = 0;
    virtual StoreResult<GetResult> getObject(const QString &bucket, const QString &key) = 0;
};
