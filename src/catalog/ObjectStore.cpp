#include "ObjectStore.h"

#include <cerrno>

namespace {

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
    switch (error.kind) {
    case StoreErrorKind::Network:
        return QStringLiteral("cannot reach the store");
    case StoreErrorKind::Timeout:
        return QStringLiteral("the store did not answer in time");
    case StoreErrorKind::Denied:
        return withStatus("the store refused access", error.httpStatus);
    case StoreErrorKind::NotFound:
        return withStatus("the store does not have that file", error.httpStatus);
    case StoreErrorKind::Server:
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
    }
    return QStringLiteral("cannot reach the store");
}
