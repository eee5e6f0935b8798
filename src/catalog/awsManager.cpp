#include "awsManager.h"

#include "AppState.h"
#include "Diag.h"
#include "DownloadFile.h"
#include "Versions.h"
#include "aws/CrtS3Client.h"

#include <QRegularExpression>

#include <cerrno>

#include <openssl/evp.h>

namespace {

StoreError fromFileError(const FileError &e)
{
    return StoreError{e.description, 0};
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
    if (!EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_md5(), nullptr))
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length));
}

} // namespace

awsManager::awsManager() : awsManager(Settings::read()) {}

awsManager::awsManager(const Settings &settings)
    : m_bucket_name(settings.bucket), m_region(settings.region)
{
    // A rejected configuration leaves no client, silently; the listing then finds nothing.
    m_client = CrtS3Client::create(settings);
    m_connected = m_client != nullptr;
}

awsManager::awsManager(const Settings &settings, std::shared_ptr<ObjectStore> client)
    : m_connected(client != nullptr), m_client(std::move(client)), m_bucket_name(settings.bucket),
      m_region(settings.region)
{
}

QList<aws_object> awsManager::listFirmware(DeviceTypes type) const
{
    QList<aws_object> result;
    const auto layout = storeLayout(type);
    if (!layout || !m_client)
        return result;

    QList<ListedObject> objects;
    QString token;
    for (int page = 0;; ++page) {
        if (page == maxListingPages) {
            diag::line(QStringLiteral("Listing stopped after %1 pages").arg(maxListingPages));
            break;
        }
        auto listed = m_client->listObjects(m_bucket_name, layout->prefix, token);
        if (!listed.ok()) {
            diag::line(QStringLiteral("Error: ") + listed.error.description);
            return result;
        }
        objects += listed.value->objects;
        // A truncated page without a token cannot be continued; a repeated token would loop.
        if (!listed.value->isTruncated || listed.value->nextContinuationToken.isEmpty()
            || listed.value->nextContinuationToken == token)
            break;
        token = listed.value->nextContinuationToken;
    }

    for (const ListedObject &object : objects) {
        if (!object.key || isFolderMarker(*object.key))
            continue;
        auto head = m_client->headObject(m_bucket_name, *object.key);
        if (!head.ok()) {
            diag::line(QStringLiteral("Error: ") + head.error.description);
            break;
        }
        if (!admits(head.value->metadata, type, AppState::shared().isDevModeEnabled()))
            continue;
        result.append(buildEntry(*object.key, head.value->metadata, type));
    }
    sortNewestFirst(result);
    return result;
}

FirmwareDownload awsManager::downloadFirmware(const QString &key) const
{
    FirmwareDownload outcome;
    if (placeKey(key) == KeyPlacement::Outside) {
        outcome.error = StoreError{QStringLiteral("object key leaves the download directory"), 0};
        return outcome;
    }
    if (!m_client)
        return outcome;

    auto got = m_client->getObject(m_bucket_name, key);
    if (!got.ok()) {
        outcome.error = got.error;
        return outcome;
    }
    const GetResult &object = *got.value;
    if (!object.hasBody || object.body.isEmpty())
        return outcome;

    // No damaged image may reach the flashing tool.
    if (object.contentLength && *object.contentLength != object.body.size()) {
        outcome.error = StoreError{QStringLiteral("incomplete download: %1 of %2 bytes")
                                       .arg(object.body.size())
                                       .arg(*object.contentLength),
                                   0};
        return outcome;
    }
    if (const auto md5 = plainMd5(object.etag)) {
        if ((object.bodyMd5.isEmpty() ? md5Of(object.body) : object.bodyMd5) != *md5) {
            outcome.error = StoreError{QStringLiteral("corrupted download: MD5 does not match the ETag"), 0};
            return outcome;
        }
    }

    QString dir = m_downloadDirectory;
    if (dir.isEmpty()) {
        FileError dirError;
        const auto privateDir = privateDownloadDirectory(&dirError);
        if (!privateDir) {
            outcome.error = fromFileError(dirError);
            return outcome;
        }
        dir = *privateDir;
    }
    FileError writeError;
    outcome.location = writeDownload(dir, key, object.body, &writeError);
    if (!outcome.location)
        outcome.error = fromFileError(writeError);
    return outcome;
}
