#pragma once

#include "ObjectStore.h"

#include <QByteArray>
#include <optional>

// A ListObjectsV2 response body. Entities are decoded (keys arrive XML-escaped), and keys are
// URL-decoded when the response says EncodingType url (Prefix, StartAfter and Delimiter would
// be too, but are not read; the continuation token is never encoded). A control character that
// XML cannot carry becomes U+FFFD instead of failing the page. nullopt with `error` set for XML
// that is malformed or not a ListBucketResult.
std::optional<ListPage> parseListObjectsV2(const QByteArray &xml, QString *error = nullptr);

// "Code: Message" of an S3 <Error> body, or empty. Only these two fields are taken: other fields
// of some errors (StringToSign, AWSAccessKeyId, ...) must not reach a log.
QString parseS3ErrorDescription(const QByteArray &xml);

// The Code of an S3 <Error> body ("InvalidAccessKeyId", ...), or empty.
QString parseS3ErrorCode(const QByteArray &xml);
