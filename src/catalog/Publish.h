#pragma once

// The release engineer's side of signed images: an image goes into the store under the key the
// catalog lists it by, with the metadata the catalog admits it by and its SHA-256 checksum, and
// its signature object beside it, but only once the signature has been checked here exactly as
// every customer's updater will check it.

#include "ImageSignature.h"
#include "ObjectStore.h"
#include "TrustedKeys.h"

#include <QString>

struct PublishRequest {
    DeviceTypes type = DeviceTypes::None; // Corvellian or Tessaline
    QString version; // "1.8"
    QString releaseType; // release, beta or internal
    QString imagePath;
    QString signaturePath;
};

enum class PublishEnd {
    Published,
    BadRequest, // the type, version or release type cannot name an image of the catalog
    Unreadable, // the image or the signature file cannot be read (or is over its bound)
    NoTrustedKey, // nothing to check the signature against
    Refused, // the signature does not vouch for this image as these claims describe it
    StoreFailed, // the store did not take the image or its signature
};

struct PublishResult {
    PublishEnd end = PublishEnd::BadRequest;
    QString detail; // what went wrong, in plain words
    QString imageKey; // where the image goes
    QString keyId; // Published: the key that signed it
    SignatureProblem problem = SignatureProblem::None; // Refused
    std::optional<StoreError> storeError; // StoreFailed
    // The trusted comment the image must be signed with (minisign -S -t '...').
    QByteArray trustedComment;
};

// The key and claims for a request; BadRequest (with detail) when there are none.
PublishResult planPublish(const PublishRequest &request);

// Reads both files (the image bounded by maxImageBytes), checks the signature against `keys`
// (trusted comment, claims, and the bytes), then puts the image and then its signature.
PublishResult publishImage(ObjectStore &store, const QString &bucket, const TrustedKeys &keys,
    const PublishRequest &request, qint64 maxImageBytes, const QDeadlineTimer &deadline);
