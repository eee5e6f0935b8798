#include "awsManager.h"

#include "AppState.h"
#include "Diag.h"
#include "DownloadFile.h"
#include "Versions.h"
#include "aws/CrtS3Client.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <openssl/evp.h>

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

// OpenSSL's MD5 runs several times faster than QCryptographicHash's, which shows on a 20 MB image.
QByteArray md5Of(const QByteArray &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(
            bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_md5(), nullptr))
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length));
}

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

} // namespace

awsManager::awsManager()
    : awsManager(Settings::read())
{
}

awsManager::awsManager(const Settings &settings)
    : m_bucket_name(settings.bucket)
    , m_region(settings.region)
    , m_maxImageBytes(settings.clamped().maxImageBytes)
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
{
    if (!m_client) {
        m_configurationProblem = settings.problem();
        if (m_configurationProblem.isEmpty())
            m_configurationProblem = QStringLiteral("the store client cannot be set up from the settings");
    }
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
    auto incomplete = [&](StoreError e) {
        out.complete = false;
        out.error = std::move(e);
    };

    QList<aws_object> result;
    const auto layout = storeLayout(type);
    if (!layout)
        return result;
    if (!m_client) {
        incomplete({ m_configurationProblem, 0, StoreErrorKind::Configuration });
        return result;
    }

    const QDeadlineTimer deadline(m_listingBound);
    auto outOfTime = [&] {
        if (!deadline.hasExpired())
            return false;
        diag::line(QStringLiteral("Error: the listing took longer than %1 s and was stopped")
                       .arg(std::chrono::duration_cast<std::chrono::seconds>(m_listingBound).count()));
        incomplete({ QStringLiteral("listing took too long"), 0, StoreErrorKind::Timeout });
        return true;
    };

    QList<ListedObject> objects;
    QString token;
    for (int page = 0;; ++page) {
        if (outOfTime())
            return result;
        if (page == maxListingPages) {
            diag::line(QStringLiteral("Listing stopped after %1 pages").arg(maxListingPages));
            incomplete({ QStringLiteral("listing stopped after %1 pages").arg(maxListingPages), 0,
                StoreErrorKind::Server });
            break;
        }
        auto listed = m_client->listObjects(m_bucket_name, layout->prefix, token);
        if (!listed.ok()) {
            diag::line(QStringLiteral("Error: ") + listed.error.description);
            // An overlong listing is the store misbehaving, not an image too large to fetch.
            if (listed.error.kind == StoreErrorKind::TooLarge)
                listed.error.kind = StoreErrorKind::Server;
            incomplete(listed.error);
            return result;
        }
        objects += listed.value->objects;
        // A truncated page without a token cannot be continued; a repeated token would loop.
        if (!listed.value->isTruncated || listed.value->nextContinuationToken.isEmpty()
            || listed.value->nextContinuationToken == token) {
            if (listed.value->isTruncated) {
                incomplete({ QStringLiteral("listing truncated without a usable continuation token"), 0,
                    StoreErrorKind::Server });
            }
            break;
        }
        token = listed.value->nextContinuationToken;
    }

    // A hostile listing may hold thousands of such keys: a line each for the first few.
    constexpr int skipLinesShown = 10;
    int skipped = 0;
    for (const ListedObject &object : objects) {
        if (!object.key || isFolderMarker(*object.key))
            continue;
        // Never asked for: an image that cannot be saved must not become the newest release.
        QString why;
        if (object.key->contains(QChar::ReplacementCharacter))
            why = QStringLiteral("did not come through the listing intact");
        if (!why.isEmpty() || !isLocalFileName(*object.key, &why)) {
            if (++skipped <= skipLinesShown)
                diag::line(
                    QStringLiteral("Skipping object %1: its key %2").arg(printableKey(*object.key), why));
            continue;
        }
        if (outOfTime())
            break;
        auto head = m_client->headObject(m_bucket_name, *object.key);
        if (!head.ok()) {
            diag::line(QStringLiteral("Error: ") + head.error.description);
            incomplete(head.error);
            break;
        }
        if (!admits(head.value->metadata, type, AppState::shared().isDevModeEnabled()))
            continue;
        result.append(buildEntry(*object.key, head.value->metadata, type));
    }
    if (skipped > skipLinesShown)
        diag::line(QStringLiteral("Skipped %1 more objects whose keys cannot be file names")
                       .arg(skipped - skipLinesShown));
    sortNewestFirst(result);
    return result;
}

FirmwareDownload awsManager::downloadFirmware(const QString &key) const
{
    return downloadFirmware(key, {});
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

FirmwareDownload awsManager::downloadFirmware(
    const QString &key, std::function<void(qint64 received, qint64 total)> progress) const
{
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

    const TransferProgress report = throttled(std::move(progress));
    auto got = m_client->getObject(m_bucket_name, key, report);
    if (!got.ok())
        return fail(got.error);
    const GetResult &object = *got.value;
    if (!object.hasBody || object.body.isEmpty()) {
        diag::line(QStringLiteral("Download of %1 gave no data").arg(printableKey(key)));
        return outcome;
    }
    if (report)
        report(object.body.size(), object.contentLength.value_or(object.body.size()));

    // A client that does not bound the body itself is still held to the bound here.
    if (object.body.size() > m_maxImageBytes) {
        StoreError e { QStringLiteral("image larger than %1 bytes").arg(m_maxImageBytes), 200,
            StoreErrorKind::TooLarge };
        e.sizeLimit = m_maxImageBytes;
        return fail(e);
    }
    // No damaged image may reach the flashing tool.
    if (object.contentLength && *object.contentLength != object.body.size()) {
        StoreError e { QStringLiteral("incomplete download: %1 of %2 bytes")
                           .arg(object.body.size())
                           .arg(*object.contentLength),
            200, StoreErrorKind::Corrupt };
        e.receivedBytes = object.body.size();
        return fail(e);
    }
    if (const auto md5 = plainMd5(object.etag)) {
        if ((object.bodyMd5.isEmpty() ? md5Of(object.body) : object.bodyMd5) != *md5)
            return fail({ QStringLiteral("corrupted download: MD5 does not match the ETag"), 200,
                StoreErrorKind::Corrupt });
    }

    FileError fileError;
    const auto base = downloadBase(&fileError);
    if (!base)
        return fail(fromFileError(fileError));
    const auto runDir = makeRunDirectory(*base, &fileError);
    if (!runDir)
        return fail(fromFileError(fileError));
    outcome.location = writeDownloadComplete(*runDir, key, object.body, &fileError);
    if (!outcome.location) {
        removeRunDirectory(*runDir);
        return fail(fromFileError(fileError));
    }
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
    removeRunDirectory(runDir);
}
