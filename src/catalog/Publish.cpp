/*
 * Checks a firmware image and its minisign signature on this computer and uploads both to the
 * store. planPublish turns the request into the image's key and the trusted comment its signature
 * should carry, without touching files or the store. publishImage starts from that plan, reads
 * both files once, checks the signature against the trusted keys, the claims and the image, and
 * uploads the same bytes it checked. Every way out is a PublishResult whose end tells how far it
 * got.
 */
#include "Publish.h"

#include "DownloadFile.h"
#include "Versions.h"
#include "aws/Checksums.h"

#include <QFile>
#include <QRegularExpression>

namespace {

// Works on a copy of the result, so what was filled in before the end, such as imageKey, is still
// reported.
PublishResult ended(PublishResult result, PublishEnd end, QString detail)
{
    result.end = end;
    result.detail = std::move(detail);
    return result;
}

// At most `maxBytes`; nullopt with `why` when the file cannot be read or is larger.
std::optional<QByteArray> readBounded(const QString &path, qint64 maxBytes, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // Asks for one byte more than allowed, which is enough to tell a file that fits from one that
    // is too large: with a bound of 4096, a 4097th byte means refusal.
    QByteArray bytes = file.read(maxBytes + 1);
    if (bytes.size() > maxBytes) {
        *why = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes);
        return std::nullopt;
    }
    return bytes;
}

// Whether the signature holds for these bytes, as the updater checks a download.
bool signs(const VouchedSignature &vouched, const QByteArray &bytes)
{
    // The algorithm decides what was signed: the BLAKE2b-512 digest for Prehashed, the bytes
    // themselves for Legacy. Each verify function handles only its own kind.
    if (vouched.signature.algorithm == minisign::Algorithm::Prehashed)
        return minisign::verifyDigest(vouched.signature, vouched.key, minisign::Blake2b512::of(bytes));
    return minisign::verifyMessage(
        vouched.signature, vouched.key, reinterpret_cast<const uchar *>(bytes.constData()), bytes.size());
}

} // namespace

PublishResult planPublish(const PublishRequest &request)
{
    PublishResult result;
    const auto layout = storeLayout(request.type);
    if (!layout || (request.type != DeviceTypes::Corvellian && request.type != DeviceTypes::Tessaline))
        return ended(
            result, PublishEnd::BadRequest, QStringLiteral("the type must be corvellian or tessaline"));
    static const QRegularExpression versionForm(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    if (!versionForm.match(request.version).hasMatch() || request.version.size() > 32)
        return ended(result, PublishEnd::BadRequest,
            QStringLiteral("the version must be numbers separated by dots, such as 1.8"));
    if (!QStringList { QStringLiteral("release"), QStringLiteral("beta"), QStringLiteral("internal") }
             .contains(request.releaseType))
        return ended(result, PublishEnd::BadRequest,
            QStringLiteral("the release type must be release, beta or internal"));
    result.imageKey = layout->prefix + request.version + QStringLiteral(".zip");
    result.trustedComment
        = trustedCommentFor({ result.imageKey, layout->deviceTag, request.version, request.releaseType });
    // Published here only means that the request is acceptable; publishImage takes it as leave to
    // go on.
    result.end = PublishEnd::Published;
    return result;
}

PublishResult publishImage(ObjectStore &store, const QString &bucket, const TrustedKeys &keys,
    const PublishRequest &request, qint64 maxImageBytes, const QDeadlineTimer &deadline)
{
    PublishResult result = planPublish(request);
    if (result.end != PublishEnd::Published)
        return result;
    if (keys.isEmpty())
        return ended(result, PublishEnd::NoTrustedKey,
            QStringLiteral("no trusted key is installed, so the signature cannot be checked"));
    QString why;
    const auto image = readBounded(request.imagePath, maxImageBytes, &why);
    // Skipped when the image could not be read, so why keeps the image's cause.
    const auto signature
        = image ? readBounded(request.signaturePath, minisign::maxSignatureBytes, &why) : std::nullopt;
    if (!image || !signature)
        return ended(result, PublishEnd::Unreadable, why);

    const SignatureCheck check = checkSignatureText(*signature, keys);
    QString detail = check.detail;
    const auto layout = storeLayout(request.type);
    // layout needs no test here, because planPublish has already refused a type without one.
    const SignedClaims claims { result.imageKey, layout->deviceTag, request.version, request.releaseType };
    result.problem = check.ok() ? compareClaims(check.vouched->claims, claims, &detail) : check.problem;
    // vouched is used only while no problem is known, so a signature that failed its check is
    // never dereferenced. The image is verified last, after the claims have matched.
    if (result.problem == SignatureProblem::None && !signs(*check.vouched, *image)) {
        result.problem = SignatureProblem::ImageDiffers;
        detail = QStringLiteral("the signature was made for other bytes than %1").arg(request.imagePath);
    }
    if (result.problem != SignatureProblem::None)
        return ended(
            result, PublishEnd::Refused, plainProblem(result.problem) + QStringLiteral(": ") + detail);
    result.keyId = check.vouched->keyId();

    // The image first: a signature without its image would vouch for whatever was there before.
    PutOptions options { QByteArrayLiteral("application/zip"), metadataOf(claims),
        BodyDigest::of(DigestKind::Sha256, *image) };
    // Both uploads share one deadline, and the signature is sent only once the image is stored.
    // StoreFailed can come from either, so the image may already be in the store by then.
    auto put = store.putObjectWith(bucket, result.imageKey, *image, options, deadline);
    if (put.ok())
        put = store.putObjectWith(bucket, signatureKeyFor(result.imageKey), *signature,
            { QByteArrayLiteral("text/plain"), {}, BodyDigest::of(DigestKind::Sha256, *signature) },
            deadline);
    if (!put.ok()) {
        result.storeError = put.error;
        return ended(result, PublishEnd::StoreFailed, plainCause(put.error));
    }
    return ended(result, PublishEnd::Published, {});
}
