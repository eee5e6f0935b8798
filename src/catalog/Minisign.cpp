/*
 * Reads minisign public keys and signatures and checks them with libsodium's Ed25519. Parsing
 * proves nothing but the shape: a trusted comment counts only once verifyTrustedComment has
 * accepted it for a key with the same id. The content is checked separately, by verifyDigest for
 * prehashed signatures and verifyMessage for legacy ones, and each refuses the other's kind.
 * Blake2b512 computes the digest that verifyDigest takes, piece by piece if need be. Parsers
 * refuse with nullopt and an optional reason, the verify functions with plain false.
 */
#include "Minisign.h"

#include <QList>
#include <sodium.h>

namespace minisign {

namespace {

constexpr QLatin1String untrustedPrefix("untrusted comment: ");
constexpr QLatin1String trustedPrefix("trusted comment: ");
// Two algorithm letters, eight key id bytes, then the signature: 74 bytes, with the id at offset 2
// and the signature at 10. A public key has the same head before its 32 key bytes, 42 in all.
constexpr qsizetype signatureBlobSize = 2 + 8 + 64;
constexpr qsizetype keyBlobSize = 2 + 8 + 32;

// libsodium picks its fastest routines once; later calls only return.
bool sodiumReady()
{
    // sodium_init gives 0 on success, 1 when it was already initialised and -1 on failure, so 1
    // must count as ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Returning nullopt_t lets parsers of different result types share this; `why` may be null.
std::nullopt_t refuse(QString *why, const char *text)
{
    if (why)
        *why = QLatin1String(text);
    return std::nullopt;
}

// Standard padded base64 and nothing else: a line that decodes only loosely is not minisign's.
std::optional<QByteArray> strictBase64(const QByteArray &line)
{
    const auto decoded = QByteArray::fromBase64Encoding(line, QByteArray::AbortOnBase64DecodingErrors);
    // Encoding back must give the same line: "QR==" carries the byte "A" plus stray low bits,
    // which encodes as "QQ==", so it is refused.
    if (!decoded || decoded.decoded.toBase64() != line)
        return std::nullopt;
    return decoded.decoded;
}

// The text's lines without their "\n" or "\r\n"; blank lines at the end dropped.
QList<QByteArray> linesOf(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    // A final newline leaves an empty last element, which would upset the callers' exact line
    // counts. Blank lines elsewhere stay and count.
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    return lines;
}

// N comes from the target array, and nothing is bounds-checked here: callers compare the blob's
// size first.
template <size_t N> void copyInto(std::array<std::uint8_t, N> &to, const QByteArray &from, qsizetype at)
{
    std::copy_n(reinterpret_cast<const std::uint8_t *>(from.constData() + at), N, to.begin());
}

} // namespace

QString keyIdText(const KeyId &id)
{
    // minisign prints the number without leading zeros; the same text finds the same key.
    quint64 n = 0;
    // The id is stored little-endian, so the last byte is taken first: 01 02 followed by zeros
    // gives 0x0201, printed as "201".
    for (auto it = id.crbegin(); it != id.crend(); ++it)
        n = (n << 8) | *it;
    return QString::number(n, 16).toUpper();
}

std::optional<PublicKey> parsePublicKey(const QByteArray &base64, QString *why)
{
    const auto blob = strictBase64(base64.trimmed());
    if (!blob || blob->size() != keyBlobSize)
        return refuse(why, "not a minisign public key");
    if (!blob->startsWith("Ed"))
        return refuse(why, "not an Ed25519 minisign public key");
    PublicKey key;
    copyInto(key.id, *blob, 2);
    copyInto(key.key, *blob, 10);
    return key;
}

std::optional<PublicKey> parsePublicKeyFile(const QByteArray &text, QString *why)
{
    if (text.size() > maxPublicKeyBytes)
        return refuse(why, "larger than a minisign public key file");
    QList<QByteArray> lines = linesOf(text);
    // The comment line is optional: a file holding just the key line is accepted too.
    if (!lines.isEmpty() && lines.first().startsWith(untrustedPrefix.data()))
        lines.removeFirst();
    if (lines.size() != 1)
        return refuse(why, "not a minisign public key file");
    return parsePublicKey(lines.first(), why);
}

std::optional<Signature> parseSignature(const QByteArray &text, QString *why)
{
    if (text.size() > maxSignatureBytes)
        return refuse(why, "larger than 4 KiB, which no minisign signature is");
    const QList<QByteArray> lines = linesOf(text);
    // The exact count also makes the indexing of lines[0] to lines[3] below valid.
    if (lines.size() != 4)
        return refuse(why, "not four lines as minisign writes them");
    if (!lines[0].startsWith(untrustedPrefix.data()))
        return refuse(why, "no untrusted comment line");
    const auto blob = strictBase64(lines[1]);
    if (!blob || blob->size() != signatureBlobSize)
        return refuse(why, "the signature line is not a minisign signature");
    if (!lines[2].startsWith(trustedPrefix.data()))
        return refuse(why, "no trusted comment line");
    const auto global = strictBase64(lines[3]);
    if (!global || global->size() != 64)
        return refuse(why, "the global signature line is not a signature");

    Signature s;
    // The two kinds differ only in the case of the second letter, so the comparison must stay
    // case-sensitive.
    if (blob->startsWith("ED"))
        s.algorithm = Algorithm::Prehashed;
    else if (blob->startsWith("Ed"))
        s.algorithm = Algorithm::Legacy;
    else
        return refuse(why, "signed with an algorithm minisign does not use");
    copyInto(s.keyId, *blob, 2);
    copyInto(s.signature, *blob, 10);
    // Kept byte for byte after the prefix, trailing blanks included, because the global signature
    // covers exactly these bytes.
    s.trustedComment = lines[2].mid(trustedPrefix.size());
    copyInto(s.globalSignature, *global, 0);
    return s;
}

bool verifyTrustedComment(const Signature &signature, const PublicKey &key)
{
    if (!sodiumReady() || signature.keyId != key.id)
        return false;
    // The global signature covers the 64 signature bytes followed by the comment, which ties the
    // comment to this one signature: moved beside another, it fails.
    QByteArray signedBytes(reinterpret_cast<const char *>(signature.signature.data()),
        static_cast<qsizetype>(signature.signature.size()));
    signedBytes += signature.trustedComment;
    return crypto_sign_verify_detached(signature.globalSignature.data(),
               reinterpret_cast<const unsigned char *>(signedBytes.constData()),
               static_cast<unsigned long long>(signedBytes.size()), key.key.data())
        == 0;
}

bool verifyDigest(const Signature &signature, const PublicKey &key, const QByteArray &digest)
{
    // The digest must be the full 64 bytes that Blake2b512::result returns.
    if (!sodiumReady() || signature.algorithm != Algorithm::Prehashed || signature.keyId != key.id
        || digest.size() != crypto_generichash_BYTES_MAX)
        return false;
    return crypto_sign_verify_detached(signature.signature.data(),
               reinterpret_cast<const unsigned char *>(digest.constData()),
               static_cast<unsigned long long>(digest.size()), key.key.data())
        == 0;
}

bool verifyMessage(const Signature &signature, const PublicKey &key, const uchar *data, qint64 size)
{
    // A negative size has to be refused before the cast, which would turn -1 into an enormous
    // length.
    if (!sodiumReady() || signature.algorithm != Algorithm::Legacy || signature.keyId != key.id || size < 0)
        return false;
    return crypto_sign_verify_detached(
               signature.signature.data(), data, static_cast<unsigned long long>(size), key.key.data())
        == 0;
}

// Defined here so that the libsodium type stays out of the class declaration; the destructor is
// defined below it because unique_ptr needs the complete type.
struct Blake2b512::State {
    crypto_generichash_state hash;
};

Blake2b512::Blake2b512()
    : m_state(std::make_unique<State>())
{
    sodiumReady();
    // No key, and the same output length that result() passes to the final call; the two must
    // agree.
    crypto_generichash_init(&m_state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

Blake2b512::~Blake2b512() = default;

void Blake2b512::update(const char *data, qsizetype size)
{
    crypto_generichash_update(
        &m_state->hash, reinterpret_cast<const unsigned char *>(data), static_cast<unsigned long long>(size));
}

// Finishing spends the state: call this once, after the last update, and use a new object for the
// next digest.
QByteArray Blake2b512::result()
{
    QByteArray out(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash_final(
        &m_state->hash, reinterpret_cast<unsigned char *>(out.data()), static_cast<size_t>(out.size()));
    return out;
}

QByteArray Blake2b512::of(const QByteArray &bytes)
{
    Blake2b512 hash;
    hash.update(bytes.constData(), bytes.size());
    return hash.result();
}

} // namespace minisign
