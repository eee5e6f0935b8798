#pragma once

// What a firmware image's signature object vouches for. Its trusted comment binds the image to
// what the catalog says about it, so a bucket writer can neither rename an old image as a new one,
// nor promote an internal build by editing its metadata, nor pass one device's image off as the
// other's:
//   file:<key> device:<corvellian|tessaline> version:<x.y> release_type:<release|beta|internal>
// Pairs are separated by blanks (spaces or tabs); a value holding a blank or '%' is
// percent-encoded ("file:corvellian_v2.0%20copy.zip"). Other pairs (minisign's timestamp:) and
// words without a colon may stand beside them; each of the four appears exactly once.

#include "StoreLayout.h"
#include "TrustedKeys.h"

#include <QByteArray>
#include <QString>
#include <optional>

// The object key of an image's signature: the image's key with ".minisig" after it.
QString signatureKeyFor(const QString &imageKey);
bool isSignatureKey(const QString &key);
// The image a signature object belongs to; empty for a key that is no signature's.
QString imageKeyOfSignature(const QString &signatureKey);

struct SignedClaims {
    QString file; // the object key
    QString device; // the store layout's device tag
    QString version;
    QString releaseType;

    friend bool operator==(const SignedClaims &, const SignedClaims &) = default;
};

std::optional<SignedClaims> parseClaims(const QByteArray &trustedComment, QString *why = nullptr);
// The trusted comment a publisher signs for these claims.
QByteArray trustedCommentFor(const SignedClaims &claims);
// The user metadata the catalog admits an image by, as the claims give it.
ObjectMetadata metadataOf(const SignedClaims &claims);

enum class SignatureProblem {
    None,
    Missing, // there is no signature object
    Unreadable, // it could not be fetched (denied, a store error, too large, no answer)
    Malformed, // it is not a minisign signature
    UnknownKey, // made with a key not trusted here
    CommentForged, // the trusted comment is not the one the key holder signed
    NoClaims, // the trusted comment does not say which image it is for
    OtherFile, // signed for another object key
    OtherDevice,
    OtherVersion,
    OtherReleaseType,
    MetadataDiffers, // the store's metadata of the image says otherwise than the signature
    ImageDiffers, // the bytes are not those that were signed
};

// "missing", "unreadable", ... for diagnostics and the command line's JSON.
const char *toString(SignatureProblem problem);
// A short cause for the message log, e.g. "the image was signed for another version". Never
// holds anything the store sent.
QString plainProblem(SignatureProblem problem);

// A signature whose trusted comment one of the trusted keys vouches for.
struct VouchedSignature {
    minisign::Signature signature;
    minisign::PublicKey key;
    SignedClaims claims;

    QString keyId() const { return minisign::keyIdText(key.id); }
};

struct SignatureCheck {
    SignatureProblem problem = SignatureProblem::None;
    QString detail; // for the diagnostic line
    std::optional<VouchedSignature> vouched; // when problem is None

    bool ok() const { return problem == SignatureProblem::None && vouched.has_value(); }
    static SignatureCheck refused(SignatureProblem problem, QString detail);
};

// Reads a signature object and checks its trusted comment against the keys (the image itself is
// not looked at here).
SignatureCheck checkSignatureText(const QByteArray &text, const TrustedKeys &keys);

// Whether the image is what was signed: a prehashed signature by `blake2b512`, the digest taken
// as the image arrived; a legacy one, which signs the bytes themselves, by reading the file at
// `path` back (bounded by the image size bound the file was written under).
bool imageMatches(const VouchedSignature &vouched, const QByteArray &blake2b512, const QString &path);

// Whether what was signed is what the catalog says: `expected` fields that are empty are not
// compared. `detail` says both sides.
SignatureProblem compareClaims(
    const SignedClaims &signedClaims, const SignedClaims &expected, QString *detail);

// Whether the store's metadata of the image (the GET's x-amz-meta-* headers) says what was signed.
SignatureProblem compareMetadata(
    const SignedClaims &signedClaims, const ObjectMetadata &metadata, QString *detail);

// A developer's local image file and what its signature (FILE.minisig beside it) says of it.
enum class LocalSigning {
    NoKeys, // no trusted key is installed: nothing is checked, as before
    Vouched, // signed by a trusted key, for this file, device (and version, when known)
    Unsigned, // no FILE.minisig: flashed only after an explicit confirmation
    UnknownKey, // signed with a key not trusted here: likewise
    Refused, // a signature that does not hold (damaged, forged, for another image): never flashed
};

struct LocalImageSignature {
    LocalSigning state = LocalSigning::NoKeys;
    QString keyId; // Vouched: the trusted key; UnknownKey: the key it was signed with
    SignatureProblem problem = SignatureProblem::None; // UnknownKey, Refused
    QString detail;
};

// `source` is the developer's file, whose FILE.minisig is read (at most 4 KiB); `copy` is the
// run's own copy of it, whose bytes are checked. `expected`: the file's name, the device it is
// flashed as and, when its name gives one, the version.
LocalImageSignature checkLocalImageSignature(
    const QString &source, const QString &copy, const TrustedKeys &keys, const SignedClaims &expected);
