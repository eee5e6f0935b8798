/*
 * Decides whether an image is vouched for by a minisign signature from a trusted key, and whether
 * that signature was made for this very image. checkSignatureText parses the signature, verifies
 * its trusted comment and reads the claims in it; compareClaims and compareMetadata then hold
 * those claims against what the catalog and the store say. None of that touches the image's bytes,
 * which imageMatches verifies last. checkLocalImageSignature runs claims and bytes checks for a
 * file on disk with its signature beside it.
 */
#include "ImageSignature.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

namespace {

constexpr QLatin1String signatureSuffix(".minisig");

// The four names the image is bound by, as they stand in the comment and in the metadata.
constexpr const char *fileName = "file";
constexpr const char *deviceName = "device";
constexpr const char *versionName = "version";
constexpr const char *releaseName = "release_type";

// Encodes what would break the comment apart: whitespace, control bytes and "%" itself, so "My 5%"
// becomes "My%205%25". A colon can stay, as parseClaims splits at the first one only, and bytes of
// multi-byte UTF-8 characters pass unchanged.
QByteArray encodeValue(const QString &value)
{
    QByteArray out;
    for (const char c : value.toUtf8()) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20; the cast prevents that.
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f || b == '%')
            out += '%' + QByteArray::number(b, 16).rightJustified(2, '0').toUpper();
        else
            out += c;
    }
    return out;
}

QString quoted(const QString &text)
{
    // Cut to 200 characters, because these values come from signatures and store metadata and may
    // be of any length.
    return u'"' + text.left(200) + u'"';
}

// Hands back the problem it was given, so that compareClaims can fill in the detail and return in
// one statement.
SignatureProblem differs(SignatureProblem problem, const char *what, const QString &signedValue,
    const QString &expected, QString *detail)
{
    if (detail)
        *detail = QStringLiteral("signed for %1 %2, the catalog says %3")
                      .arg(QLatin1String(what), quoted(signedValue), quoted(expected));
    return problem;
}

} // namespace

QString signatureKeyFor(const QString &imageKey)
{
    return imageKey + signatureSuffix;
}

bool isSignatureKey(const QString &key)
{
    // The strict comparison excludes a key that is just the suffix, which would belong to an image
    // with an empty name.
    return key.size() > signatureSuffix.size() && key.endsWith(signatureSuffix);
}

QString imageKeyOfSignature(const QString &signatureKey)
{
    return isSignatureKey(signatureKey) ? signatureKey.chopped(signatureSuffix.size()) : QString();
}

// Reads name:value words split at spaces and tabs. All four names must occur exactly once with a
// value; other words are ignored, so "timestamp:1 file:a:b.bin" gives the file "a:b.bin" and still
// fails for want of a device.
std::optional<SignedClaims> parseClaims(const QByteArray &trustedComment, QString *why)
{
    QList<QByteArray> words;
    for (const QByteArray &piece : trustedComment.split(' ')) {
        for (const QByteArray &word : piece.split('\t')) {
            if (!word.isEmpty())
                words.append(word);
        }
    }
    SignedClaims claims;
    // The pointers lead into claims, so both loops below work from one table: the first fills the
    // fields, the second finds those left empty.
    const std::pair<const char *, QString *> fields[]
        = { { fileName, &claims.file }, { deviceName, &claims.device }, { versionName, &claims.version },
              { releaseName, &claims.releaseType } };
    // Names are remembered apart from the values, so "file: file:a.bin" is refused as a duplicate
    // although the first value is empty.
    QList<QByteArray> seen;
    for (const QByteArray &word : words) {
        const qsizetype colon = word.indexOf(':');
        const QByteArray name = colon > 0 ? word.left(colon) : QByteArray();
        for (const auto &[wanted, field] : fields) {
            if (name != wanted)
                continue;
            // Two values for one name: whichever a reader took, the other could mislead.
            if (seen.contains(name)) {
                if (why)
                    *why = QStringLiteral("the trusted comment names %1 twice").arg(QLatin1String(wanted));
                return std::nullopt;
            }
            seen.append(name);
            *field = QString::fromUtf8(QByteArray::fromPercentEncoding(word.mid(colon + 1)));
        }
    }
    for (const auto &[wanted, field] : fields) {
        // A pair with nothing after the colon, such as "device:", counts as missing. Claims that
        // leave this function therefore have no empty field, which compareMetadata relies on.
        if (field->isEmpty()) {
            if (why)
                *why = QStringLiteral("the trusted comment has no %1: pair").arg(QLatin1String(wanted));
            return std::nullopt;
        }
    }
    return claims;
}

// The counterpart of parseClaims: file "my fw.bin", device "X1", version "2.0" and release type
// "beta" give "file:my%20fw.bin device:X1 version:2.0 release_type:beta". An empty claim still
// produces its pair, which parseClaims then refuses.
QByteArray trustedCommentFor(const SignedClaims &claims)
{
    return QByteArray(fileName) + ':' + encodeValue(claims.file) + ' ' + deviceName + ':'
        + encodeValue(claims.device) + ' ' + versionName + ':' + encodeValue(claims.version) + ' '
        + releaseName + ':' + encodeValue(claims.releaseType);
}

// The file name is left out, as it is not compared with the metadata; compareClaims checks it.
ObjectMetadata metadataOf(const SignedClaims &claims)
{
    return { { QStringLiteral("corvellian_device"), claims.device },
        { QStringLiteral("version"), claims.version },
        { QStringLiteral("release_type"), claims.releaseType } };
}

const char *toString(SignatureProblem problem)
{
    // There is no default case, so compilers that warn about unhandled enumerators point here, and
    // at plainProblem, when a problem is added.
    switch (problem) {
    case SignatureProblem::None:
        return "none";
    case SignatureProblem::Missing:
        return "missing";
    case SignatureProblem::Unreadable:
        return "unreadable";
    case SignatureProblem::Malformed:
        return "malformed";
    case SignatureProblem::UnknownKey:
        return "unknown-key";
    case SignatureProblem::CommentForged:
        return "comment-forged";
    case SignatureProblem::NoClaims:
        return "no-claims";
    case SignatureProblem::OtherFile:
        return "other-file";
    case SignatureProblem::OtherDevice:
        return "other-device";
    case SignatureProblem::OtherVersion:
        return "other-version";
    case SignatureProblem::OtherReleaseType:
        return "other-release-type";
    case SignatureProblem::MetadataDiffers:
        return "metadata-differs";
    case SignatureProblem::ImageDiffers:
        return "image-differs";
    }
    return "";
}

QString plainProblem(SignatureProblem problem)
{
    switch (problem) {
    case SignatureProblem::None:
        return QStringLiteral("the signature is valid");
    case SignatureProblem::Missing:
        return QStringLiteral("the image is not signed");
    case SignatureProblem::Unreadable:
        return QStringLiteral("its signature could not be read from the store");
    case SignatureProblem::Malformed:
        return QStringLiteral("its signature is damaged");
    case SignatureProblem::UnknownKey:
        return QStringLiteral("it was signed with a key this updater does not trust");
    // Both mean that a verification failed, which is one message in plain words; toString keeps
    // the two apart.
    case SignatureProblem::CommentForged:
    case SignatureProblem::ImageDiffers:
        return QStringLiteral("its signature does not match it");
    case SignatureProblem::NoClaims:
        return QStringLiteral("its signature does not say which image it is for");
    case SignatureProblem::OtherFile:
        return QStringLiteral("its signature was made for another image");
    case SignatureProblem::OtherDevice:
        return QStringLiteral("its signature was made for another device");
    case SignatureProblem::OtherVersion:
        return QStringLiteral("its signature was made for another version");
    case SignatureProblem::OtherReleaseType:
        return QStringLiteral("its signature was made for another release type");
    case SignatureProblem::MetadataDiffers:
        return QStringLiteral("the store describes it otherwise than its signature");
    }
    return QStringLiteral("its signature is not valid");
}

SignatureCheck SignatureCheck::refused(SignatureProblem problem, QString detail)
{
    SignatureCheck check;
    check.problem = problem;
    check.detail = std::move(detail);
    return check;
}

SignatureCheck checkSignatureText(const QByteArray &text, const TrustedKeys &keys)
{
    QString why;
    const auto signature = minisign::parseSignature(text, &why);
    if (!signature)
        return SignatureCheck::refused(SignatureProblem::Malformed, why);
    // The key id in the signature only selects candidates and proves nothing by itself. Several
    // trusted keys may carry the same id, so each is tried below.
    const QList<minisign::PublicKey> candidates = keys.withId(signature->keyId);
    if (candidates.isEmpty())
        return SignatureCheck::refused(SignatureProblem::UnknownKey,
            QStringLiteral("signed with key %1, trusted: %2")
                .arg(minisign::keyIdText(signature->keyId), keys.ids().join(QStringLiteral(", "))));
    for (const minisign::PublicKey &key : candidates) {
        // The claims are read only after this succeeds, so NoClaims always speaks of a comment
        // that a trusted key did sign.
        if (!minisign::verifyTrustedComment(*signature, key))
            continue;
        const auto claims = parseClaims(signature->trustedComment, &why);
        if (!claims)
            return SignatureCheck::refused(SignatureProblem::NoClaims, why);
        SignatureCheck check;
        // Keeps the key that verified, not just its id, so that imageMatches later checks the
        // bytes against the same key.
        check.vouched = VouchedSignature { *signature, key, *claims };
        return check;
    }
    return SignatureCheck::refused(SignatureProblem::CommentForged,
        QStringLiteral("the global signature over the trusted comment does not verify with key %1")
            .arg(minisign::keyIdText(signature->keyId)));
}

// The file must always match, while an empty device, version or release type in expected means
// there is nothing to compare. The first difference wins: if device and version are both wrong,
// only OtherDevice is reported.
SignatureProblem compareClaims(
    const SignedClaims &signedClaims, const SignedClaims &expected, QString *detail)
{
    if (signedClaims.file != expected.file)
        return differs(SignatureProblem::OtherFile, fileName, signedClaims.file, expected.file, detail);
    if (!expected.device.isEmpty() && signedClaims.device != expected.device)
        return differs(
            SignatureProblem::OtherDevice, deviceName, signedClaims.device, expected.device, detail);
    if (!expected.version.isEmpty() && signedClaims.version != expected.version)
        return differs(
            SignatureProblem::OtherVersion, versionName, signedClaims.version, expected.version, detail);
    if (!expected.releaseType.isEmpty() && signedClaims.releaseType != expected.releaseType)
        return differs(SignatureProblem::OtherReleaseType, releaseName, signedClaims.releaseType,
            expected.releaseType, detail);
    return SignatureProblem::None;
}

SignatureProblem compareMetadata(
    const SignedClaims &signedClaims, const ObjectMetadata &metadata, QString *detail)
{
    const ObjectMetadata wanted = metadataOf(signedClaims);
    for (auto it = wanted.constBegin(); it != wanted.constEnd(); ++it) {
        // A key absent from the metadata reads as an empty string. Parsed claims are never empty,
        // so missing metadata counts as a difference; extra metadata keys are not looked at.
        const QString said = metadata.value(it.key());
        if (said != it.value()) {
            if (detail)
                *detail = QStringLiteral("signed for %1 %2, the store's metadata says %3")
                              .arg(it.key(), quoted(it.value()), quoted(said));
            return SignatureProblem::MetadataDiffers;
        }
    }
    return SignatureProblem::None;
}

bool imageMatches(const VouchedSignature &vouched, const QByteArray &blake2b512, const QString &path)
{
    // A prehashed signature covers the BLAKE2b-512 digest, so the caller's digest is enough and
    // the file is not opened. Otherwise the signature covers the bytes themselves, and the digest
    // is ignored.
    if (vouched.signature.algorithm == minisign::Algorithm::Prehashed)
        return minisign::verifyDigest(vouched.signature, vouched.key, blake2b512);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // An empty file cannot be mapped, so it is verified as a message of length zero.
    if (file.size() == 0)
        return minisign::verifyMessage(
            vouched.signature, vouched.key, reinterpret_cast<const uchar *>(""), 0);
    const uchar *bytes = file.map(0, file.size());
    return bytes && minisign::verifyMessage(vouched.signature, vouched.key, bytes, file.size());
}

// The signature is looked for beside source, but the bytes verified are those of copy, so the
// verdict holds for copy. The checks go from cheap to costly, and the image is read only when the
// claims match.
LocalImageSignature checkLocalImageSignature(
    const QString &source, const QString &copy, const TrustedKeys &keys, const SignedClaims &expected)
{
    LocalImageSignature out;
    if (keys.isEmpty())
        return out;
    const QFileInfo signatureFile(signatureKeyFor(source));
    if (!signatureFile.exists()) {
        out.state = LocalSigning::Unsigned;
        out.problem = SignatureProblem::Missing;
        return out;
    }
    QFile file(signatureFile.absoluteFilePath());
    // Only a plain file: a FIFO would never end.
    if (!signatureFile.isFile() || !file.open(QIODevice::ReadOnly)) {
        out.state = LocalSigning::Refused;
        out.problem = SignatureProblem::Unreadable;
        out.detail = signatureFile.fileName() + QStringLiteral(" cannot be read");
        return out;
    }
    // Asks for one byte beyond the limit, so an oversized file shows as too long instead of being
    // cut to a size that fits.
    const QByteArray text = file.read(minisign::maxSignatureBytes + 1);
    const SignatureCheck check = checkSignatureText(text, keys);
    out.problem = check.problem;
    out.detail = check.detail;
    // Parsing again cannot fail here, because UnknownKey is reported only for text that has
    // already been parsed.
    if (check.problem == SignatureProblem::UnknownKey)
        out.keyId = minisign::keyIdText(minisign::parseSignature(text)->keyId);
    if (check.ok())
        out.problem = compareClaims(check.vouched->claims, expected, &out.detail);
    if (out.problem == SignatureProblem::None) {
        QFile bytes(copy);
        const bool read = bytes.open(QIODevice::ReadOnly);
        minisign::Blake2b512 hash;
        // Reads in pieces of 1 MiB, so a 2.5 MiB image takes three rounds and is never held in
        // memory whole. An empty chunk ends the loop after a read error, where atEnd might never
        // become true.
        while (read && !bytes.atEnd()) {
            const QByteArray chunk = bytes.read(1 << 20);
            if (chunk.isEmpty())
                break;
            hash.update(chunk.constData(), chunk.size());
        }
        // Dereferencing vouched is valid because problem is None only when checkSignatureText has
        // filled it in.
        if (!read || !imageMatches(*check.vouched, hash.result(), copy)) {
            out.problem = SignatureProblem::ImageDiffers;
            out.detail = QStringLiteral("the signature does not verify over the file's bytes");
        }
    }
    if (out.problem == SignatureProblem::None) {
        out.state = LocalSigning::Vouched;
        out.keyId = check.vouched->keyId();
    } else {
        out.state
            = out.problem == SignatureProblem::UnknownKey ? LocalSigning::UnknownKey : LocalSigning::Refused;
    }
    return out;
}
