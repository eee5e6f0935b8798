#pragma once

// An in-memory ObjectStore: objects in key order, listings paged like S3 (pageSize keys each),
// every call recorded, and a failure or a canned GET answer injectable per call number.

#include "ObjectStore.h"

#include <QCryptographicHash>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

class FakeObjectStore : public ObjectStore {
public:
    struct Object {
        QByteArray body;
        ObjectMetadata metadata;
        QString lastModified = QStringLiteral("2026-01-01T00:00:00.000Z");
    };

    QMap<QString, Object> objects; // QMap: ascending key order, as S3 lists
    int pageSize = 1000;
    // Listing entries without a Key, appended to the first page.
    int keylessEntries = 0;
    // Truncated pages come without a continuation token, as a broken store's might.
    bool breakContinuation = false;
    // Fails the call with this number (1-based, all operations counted together).
    QMap<int, StoreError> failCall;
    // Replaces the listing page for a continuation token, e.g. pages that hand out tokens again.
    std::function<std::optional<ListPage>(const QString &continuationToken)> listOverride;
    // Replaces the answer to a GET, e.g. a truncated body or no body.
    std::function<std::optional<GetResult>(const QString &key)> getOverride;
    // Bytes per progress report of a GET.
    qint64 progressChunk = 64 * 1024;
    // How long each call takes, as a slow store would.
    std::chrono::milliseconds callDelay { 0 };
    // headObjects on this many threads (runHeadBatch), as the real client does; 0: one by one.
    int concurrentHeads = 0;
    // How long the HEAD of a key takes, on top of callDelay: answers then arrive out of order.
    QMap<QString, int> headDelayMs;
    // Fails the HEAD of these keys, whenever it comes.
    QMap<QString, StoreError> failHead;
    // Fails the GET of these keys, whenever it comes.
    QMap<QString, StoreError> failGet;
    // Every PUT fails with this while set, as a store that refuses writes or cannot be reached.
    std::optional<StoreError> refusePut;

    void add(const QString &key, const ObjectMetadata &metadata, const QByteArray &body = "image")
    {
        objects.insert(key, { body, metadata });
    }

    QStringList calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    StoreResult<ListPage> listObjects(
        const QString &bucket, const QString &prefix, const QString &continuationToken) override
    {
        if (auto e
            = record(QStringLiteral("LIST %1 prefix=%2 token=%3").arg(bucket, prefix, continuationToken)))
            return StoreResult<ListPage>::failure(*e);
        if (listOverride) {
            if (auto page = listOverride(continuationToken))
                return StoreResult<ListPage>::success(*page);
        }
        ListPage page;
        if (continuationToken.isEmpty()) {
            for (int i = 0; i < keylessEntries; ++i)
                page.objects.append(ListedObject {});
        }
        int taken = 0;
        for (auto it = objects.constBegin(); it != objects.constEnd(); ++it) {
            if (!it.key().startsWith(prefix)
                || (!continuationToken.isEmpty() && it.key() <= continuationToken))
                continue;
            if (taken == pageSize) {
                page.isTruncated = true;
                if (!breakContinuation)
                    page.nextContinuationToken = page.objects.last().key.value();
                break;
            }
            // As S3 lists them: the ETag of a single-part upload is the body's MD5.
            page.objects.append(ListedObject { it.key(),
                u'"'
                    + QString::fromLatin1(QCryptographicHash::hash(it->body, QCryptographicHash::Md5).toHex())
                    + u'"',
                it->body.size(), it->lastModified });
            ++taken;
        }
        return StoreResult<ListPage>::success(page);
    }

    StoreResult<HeadResult> headObject(const QString &bucket, const QString &key) override
    {
        if (headDelayMs.contains(key))
            std::this_thread::sleep_for(std::chrono::milliseconds(headDelayMs.value(key)));
        if (auto e = record(QStringLiteral("HEAD %1 %2").arg(bucket, key)))
            return StoreResult<HeadResult>::failure(*e);
        if (failHead.contains(key))
            return StoreResult<HeadResult>::failure(failHead.value(key));
        if (!objects.contains(key))
            return StoreResult<HeadResult>::failure(
                { QStringLiteral("NotFound"), 404, StoreErrorKind::NotFound });
        return StoreResult<HeadResult>::success({ objects.value(key).metadata });
    }

    StoreResult<GetResult> getObject(
        const QString &bucket, const QString &key, const TransferProgress &progress = {}) override
    {
        if (auto e = record(QStringLiteral("GET %1 %2").arg(bucket, key)))
            return StoreResult<GetResult>::failure(*e);
        if (failGet.contains(key))
            return StoreResult<GetResult>::failure(failGet.value(key));
        std::optional<GetResult> answer;
        if (getOverride)
            answer = getOverride(key);
        if (!answer && !objects.contains(key))
            return StoreResult<GetResult>::failure(
                { QStringLiteral("NoSuchKey: The specified key does not exist."), 404,
                    StoreErrorKind::NotFound });
        if (!answer) {
            const QByteArray body = objects.value(key).body;
            // As S3 does for a plain upload: the body's MD5 as the ETag.
            const QByteArray md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
            answer = GetResult { true, body, body.size(), QString::fromLatin1('"' + md5 + '"'), {} };
            answer->metadata = objects.value(key).metadata;
        }
        // As a streaming client would: one report per chunk.
        if (progress) {
            const qint64 size = answer->body.size();
            for (qint64 received = std::min(progressChunk, size); received > 0;
                 received = std::min(received + progressChunk, size)) {
                progress(received, answer->contentLength.value_or(-1));
                if (received == size)
                    break;
            }
        }
        return StoreResult<GetResult>::success(*answer);
    }

    HeadBatch headObjects(const QString &bucket, const QStringList &keys, int maxInFlight,
        const QDeadlineTimer &deadline) override
    {
        if (concurrentHeads <= 0)
            return ObjectStore::headObjects(bucket, keys, maxInFlight, deadline);
        return runHeadBatch(static_cast<int>(keys.size()), std::min(maxInFlight, concurrentHeads), deadline,
            [&](int i, const std::function<bool()> &) { return headObject(bucket, keys[i]); });
    }

    StoreResult<PutResult> putObject(const QString &bucket, const QString &key, const QByteArray &body,
        const QByteArray &contentType, const QDeadlineTimer &deadline, std::stop_token stop = {}) override
    {
        Q_UNUSED(contentType);
        Q_UNUSED(deadline);
        Q_UNUSED(stop);
        if (auto e = record(QStringLiteral("PUT %1 %2").arg(bucket, key)))
            return StoreResult<PutResult>::failure(*e);
        std::lock_guard lock(m_mutex);
        if (refusePut)
            return StoreResult<PutResult>::failure(*refusePut);
        objects.insert(key, { body, {} });
        return StoreResult<PutResult>::success({});
    }

    StoreResult<PutResult> putObjectWith(const QString &bucket, const QString &key, const QByteArray &body,
        const PutOptions &options, const QDeadlineTimer &deadline) override
    {
        Q_UNUSED(deadline);
        if (auto e = record(QStringLiteral("PUT %1 %2").arg(bucket, key)))
            return StoreResult<PutResult>::failure(*e);
        std::lock_guard lock(m_mutex);
        if (refusePut)
            return StoreResult<PutResult>::failure(*refusePut);
        objects.insert(key, { body, options.metadata });
        putChecksums.insert(key, options.sha256);
        return StoreResult<PutResult>::success({});
    }
    // The SHA-256 each putObjectWith sent, by key.
    QMap<QString, QByteArray> putChecksums;

    // The calls that start with `prefix` ("PUT ", "GET ", ...).
    QStringList callsOf(const QString &prefix) const
    {
        return calls().filter(QRegularExpression(u'^' + QRegularExpression::escape(prefix)));
    }

private:
    std::optional<StoreError> record(const QString &call)
    {
        if (callDelay.count() > 0)
            std::this_thread::sleep_for(callDelay);
        std::lock_guard lock(m_mutex);
        m_calls.append(call);
        const int n = static_cast<int>(m_calls.size());
        if (failCall.contains(n))
            return failCall.value(n);
        return std::nullopt;
    }

    mutable std::mutex m_mutex;
    QStringList m_calls;
};
