/*
 * Words store errors for the user and gives ObjectStore its default operations, which run one
 * request at a time. plainCause picks a sentence from a StoreError, with credentialsRejected and
 * storeBusy settling the cases that one status code cannot. The defaults for listings, heads and
 * small objects build on listObjects, headObject and getObject and look at the deadline before
 * each request; the two put defaults refuse. runHeadBatch overlaps its requests: workers share an
 * index counter, the lowest failed index and a result table, from which the answers are assembled
 * in key order.
 */
#include "ObjectStore.h"

#include "Threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace {

// Uses a unit only when it divides the size evenly, so the bound shown is exact: 4194304 gives "4
// MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
QString sizeText(qint64 bytes)
{
    if (bytes >= (qint64(1) << 20) && bytes % (qint64(1) << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    if (bytes >= 1024 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes >> 10);
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString withStatus(const char *text, int status)
{
    const QString plain = QLatin1String(text);
    return status > 0 ? plain + QStringLiteral(" (HTTP %1)").arg(status) : plain;
}

} // namespace

QString plainCause(const StoreError &error)
{
    // S3 answers an expired session with 400, a wrong key with 403.
    if (error.credentialsRejected())
        return withStatus("the store rejected the credentials", error.httpStatus);
    // Has to come before the switch, since this detail arrives with kind Server or TooLarge and
    // the TooLarge case would speak of an image.
    if (error.detail == StoreErrorDetail::ListingTooLong)
        return error.kind == StoreErrorKind::TooLarge && error.sizeLimit > 0
            ? QStringLiteral("a page of the store's listing is larger than %1").arg(sizeText(error.sizeLimit))
            : QStringLiteral("the store's listing is too long (%1)").arg(error.description);
    switch (error.kind) {
    case StoreErrorKind::Network:
        return QStringLiteral("cannot reach the store");
    case StoreErrorKind::Timeout:
        // A store that keeps sending, only too slowly, did answer: the transfer ran out of time.
        if (error.detail == StoreErrorDetail::Deadline && error.timeoutMs > 0)
            return QStringLiteral("the transfer timed out after %1 s").arg(error.timeoutMs / 1000.0);
        return QStringLiteral("the store did not answer in time");
    case StoreErrorKind::Denied:
        return withStatus("the store refused access", error.httpStatus);
    case StoreErrorKind::NotFound:
        return withStatus("the store does not have that file", error.httpStatus);
    case StoreErrorKind::Server:
        // Asked before the 500 test below, which would otherwise report a 503 as an internal
        // error.
        if (error.storeBusy())
            return withStatus("the store is busy; try again later", error.httpStatus);
        if (error.detail == StoreErrorDetail::ChecksumUnreadable)
            return QStringLiteral(
                "the store sent a checksum that cannot be read, so the image cannot be checked");
        if (error.httpStatus >= 500)
            return withStatus("the store had an internal error", error.httpStatus);
        if (error.httpStatus >= 300)
            return withStatus("the store rejected the request", error.httpStatus);
        return QStringLiteral("the store sent an answer that cannot be used");
    case StoreErrorKind::Corrupt:
        if (error.receivedBytes >= 0)
            return QStringLiteral("the download was corrupted (wrong length)");
        return QStringLiteral("the download was corrupted (checksum mismatch)");
    case StoreErrorKind::TooLarge:
        if (error.sizeLimit > 0)
            return QStringLiteral("the image is larger than %1").arg(sizeText(error.sizeLimit));
        return QStringLiteral("the image is too large");
    case StoreErrorKind::LocalDisk:
        if (error.osError == ENOSPC || error.osError == EDQUOT)
            return QStringLiteral("the disk is full");
        return QStringLiteral("the image cannot be saved on this computer");
    case StoreErrorKind::Refused:
        if (error.osError == ELOOP)
            return QStringLiteral("a link is in the way in the download folder");
        return QStringLiteral("the file's name in the store cannot be used on this computer");
    case StoreErrorKind::Configuration:
        return QStringLiteral("the store settings are not usable; check the settings file");
    case StoreErrorKind::Credentials:
        switch (error.detail) {
        case StoreErrorDetail::CredentialsProcessTimedOut:
            return QStringLiteral("the credentials could not be obtained: the credential_process of the AWS "
                                  "profile did not finish in time; check that it runs on its own");
        case StoreErrorDetail::CredentialsProcessOutput:
            return QStringLiteral("the credentials could not be obtained: the credential_process of the AWS "
                                  "profile printed no usable credentials; check its output");
        case StoreErrorDetail::CredentialsExpired:
            return QStringLiteral("the credentials could not be obtained: those from the credential_process "
                                  "of the AWS profile have expired; sign in again");
        default:
            return QStringLiteral("the credentials could not be obtained: the credential_process of the AWS "
                                  "profile failed; check that it runs on its own");
        }
    }
    return QStringLiteral("cannot reach the store");
}

bool StoreError::credentialsRejected() const
{
    // The codes S3 gives for a key it does not know, a wrong secret and a session that ended.
    static const QStringList codes { QStringLiteral("InvalidAccessKeyId"),
        QStringLiteral("SignatureDoesNotMatch"), QStringLiteral("ExpiredToken"),
        QStringLiteral("InvalidToken"), QStringLiteral("TokenRefreshRequired") };
    // Both conditions are needed: a 403 with AccessDenied is a policy decision, not a bad key, and
    // must keep the Denied wording in plainCause.
    return httpStatus >= 400 && httpStatus < 500 && codes.contains(s3Code);
}

bool StoreError::storeBusy() const
{
    if (kind != StoreErrorKind::Server)
        return false;
    return httpStatus == 503 || httpStatus == 429 || s3Code == QLatin1String("SlowDown");
}

// Asks strictly in order and stops at the first failure or at the deadline, so heads[i] belongs to
// keys[i] and a reported error belongs to keys[heads.size()].
HeadBatch ObjectStore::headObjects(
    const QString &bucket, const QStringList &keys, int maxInFlight, const QDeadlineTimer &deadline)
{
    Q_UNUSED(maxInFlight);
    HeadBatch batch;
    for (const QString &key : keys) {
        if (deadline.hasExpired()) {
            batch.outOfTime = true;
            break;
        }
        auto head = headObject(bucket, key);
        if (!head.ok()) {
            batch.error = head.error;
            break;
        }
        batch.heads.append(std::move(*head.value));
    }
    return batch;
}

StoreResult<ListPage> ObjectStore::listObjectsUntil(const QString &bucket, const QString &prefix,
    const QString &continuationToken, const QDeadlineTimer &deadline)
{
    if (deadline.hasExpired())
        return StoreResult<ListPage>::failure(
            { QStringLiteral("request cancelled"), 0, StoreErrorKind::Timeout });
    return listObjects(bucket, prefix, continuationToken);
}

// Fetches the object with getObject, then feeds it to the sink in one write. A failed request or
// an answer without a body returns before the sink is touched.
StoreResult<GetResult> ObjectStore::getObjectInto(
    const QString &bucket, const QString &key, BodySink &sink, const TransferProgress &progress)
{
    auto got = getObject(bucket, key, progress);
    if (!got.ok() || !got.value->hasBody)
        return got;
    // Taken out before begin, so the sink sees the headers without a body and the result returned
    // on success holds none either.
    const QByteArray body = std::exchange(got.value->body, QByteArray());
    // An empty object still gets begin, but no write.
    if (!sink.begin(*got.value) || (!body.isEmpty() && !sink.write(body.constData(), body.size())))
        return StoreResult<GetResult>::failure(
            { QStringLiteral("the download was stopped"), 200, StoreErrorKind::LocalDisk });
    return got;
}

QList<StoreResult<ListPage>> ObjectStore::listObjectPages(
    const QString &bucket, const QList<PageRequest> &pages, int maxInFlight, const QDeadlineTimer &deadline)
{
    Q_UNUSED(maxInFlight);
    QList<StoreResult<ListPage>> out;
    for (const PageRequest &page : pages) {
        // An expired deadline adds a failure instead of ending the loop, because results match
        // pages by position: 5 pages with time for only 2 still give 5 results.
        if (deadline.hasExpired()) {
            out.append(StoreResult<ListPage>::failure(
                { QStringLiteral("request cancelled"), 0, StoreErrorKind::Timeout }));
            continue;
        }
        out.append(listObjectsUntil(bucket, page.prefix, page.continuationToken, deadline));
    }
    return out;
}

QList<StoreResult<QByteArray>> ObjectStore::getSmallObjects(const QString &bucket, const QStringList &keys,
    qint64 maxBytes, int maxInFlight, const QDeadlineTimer &deadline)
{
    Q_UNUSED(maxInFlight);
    QList<StoreResult<QByteArray>> out;
    for (const QString &key : keys) {
        if (deadline.hasExpired()) {
            out.append(StoreResult<QByteArray>::failure(
                { QStringLiteral("request cancelled"), 0, StoreErrorKind::Timeout }));
            continue;
        }
        auto got = getObject(bucket, key);
        if (!got.ok()) {
            out.append(StoreResult<QByteArray>::failure(std::move(got.error)));
        } else if (got.value->body.size() > maxBytes) {
            StoreError e { QStringLiteral("object larger than %1 bytes").arg(maxBytes), 200,
                StoreErrorKind::TooLarge };
            // plainCause names the bound only when sizeLimit is above 0; 65536 becomes "64 KiB"
            // there.
            e.sizeLimit = maxBytes;
            out.append(StoreResult<QByteArray>::failure(std::move(e)));
        } else {
            out.append(StoreResult<QByteArray>::success(std::move(got.value->body)));
        }
    }
    return out;
}

// Default for clients that only read: nothing is sent, and the failure carries status 0.
StoreResult<PutResult> ObjectStore::putObject(const QString &bucket, const QString &key,
    const QByteArray &body, const QByteArray &contentType, const QDeadlineTimer &deadline,
    std::stop_token stop)
{
    Q_UNUSED(bucket);
    Q_UNUSED(key);
    Q_UNUSED(body);
    Q_UNUSED(contentType);
    Q_UNUSED(deadline);
    Q_UNUSED(stop);
    return StoreResult<PutResult>::failure(
        { QStringLiteral("this store client cannot write"), 0, StoreErrorKind::Configuration });
}

StoreResult<PutResult> ObjectStore::putObjectWith(const QString &bucket, const QString &key,
    const QByteArray &body, const PutOptions &options, const QDeadlineTimer &deadline)
{
    Q_UNUSED(bucket);
    Q_UNUSED(key);
    Q_UNUSED(body);
    Q_UNUSED(options);
    Q_UNUSED(deadline);
    return StoreResult<PutResult>::failure(
        { QStringLiteral("this store client cannot write"), 0, StoreErrorKind::Configuration });
}

// Each worker claims an index, fetches it and fills that index's slot; fetch therefore runs on
// several threads at once and must allow it. If key 2 of 0 to 4 fails after 3 has succeeded, the
// batch holds the heads of 0 and 1 and the error of 2, and the answer for 3 is dropped.
HeadBatch runHeadBatch(int count, int maxInFlight, const QDeadlineTimer &deadline, const HeadFetch &fetch)
{
    std::atomic<int> next { 0 };
    // The lowest index that failed so far; count while none has.
    std::atomic<int> firstFailure { count };
    std::mutex mutex;
    // One slot per key, empty until its fetch returns. A negative count is raised to 0, as the
    // cast would turn it into a huge size.
    std::vector<std::optional<StoreResult<HeadResult>>> results(static_cast<size_t>(std::max(count, 0)));

    auto worker = [&] {
        for (;;) {
            const int i = next.fetch_add(1);
            // The worker can leave for good: next only rises and firstFailure only falls, so no
            // later index would qualify. Indexes below a failure still run while time remains,
            // since one of them may fail and become the first.
            if (i >= count || i > firstFailure.load(std::memory_order_acquire) || deadline.hasExpired())
                return;
            // Strictly less, so a key is cancelled by a failure before it and not by its own. The
            // lambda refers to a local of runHeadBatch, so fetch must not keep it beyond the call.
            const std::function<bool()> cancelled
                = [&firstFailure, i] { return firstFailure.load(std::memory_order_acquire) < i; };
            auto result = fetch(i, cancelled);
            const bool failed = !result.ok();
            {
                std::lock_guard lock(mutex);
                results[static_cast<size_t>(i)] = std::move(result);
            }
            if (failed) {
                int seen = firstFailure.load(std::memory_order_acquire);
                // Lowers firstFailure to i unless a lower index is already there; a failed
                // exchange reloads seen for the next try. With 7 recorded, a failure at 3 replaces
                // it and a later one at 5 changes nothing.
                while (i < seen && !firstFailure.compare_exchange_weak(seen, i, std::memory_order_acq_rel)) {
                }
            }
        }
    };
    // At least one worker, which returns at once when count is 0, and at most 64: maxInFlight 16
    // with 3 keys gives 3.
    const int threads = std::clamp(std::min(maxInFlight, count), 1, 64);
    {
        // The calling thread is one of the workers; the pool's threads are joined as it goes.
        threads::Pool helpers(threads - 1);
        for (int t = 1; t < threads; ++t)
            helpers.start(worker);
        worker();
    }

    HeadBatch batch;
    // Up to the first failure a slot is empty only when the deadline stopped its key, so a hole
    // means out of time. Slots past that failure may be empty too, but the loop ends before them.
    for (auto &result : results) {
        if (!result) {
            batch.outOfTime = true;
            break;
        }
        if (!result->ok()) {
            batch.error = std::move(result->error);
            break;
        }
        batch.heads.append(std::move(*result->value));
    }
    return batch;
}
