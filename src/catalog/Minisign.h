#pragma once

// minisign's public keys and signatures: the small text format is read here, the cryptography is
// libsodium's (Ed25519, BLAKE2b-512). A signature object holds four lines:
//   untrusted comment: <free text>
//   base64(sig_alg(2) key_id(8) signature(64))      sig_alg "ED": over BLAKE2b-512(image)
//                                                   sig_alg "Ed": over the image itself (legacy)
//   trusted comment: <text>
//   base64(global signature(64))                    over signature || trusted comment
// A public key file is an untrusted comment and base64("Ed" key_id(8) public_key(32)).

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace minisign {

// Anything larger is not a signature or key of minisign's (its comments are short).
inline constexpr qsizetype maxSignatureBytes = 4096;
inline constexpr qsizetype maxPublicKeyBytes = 4096;

using KeyId = std::array<std::uint8_t, 8>;

// As minisign prints it: the id read as a little-endian number, in upper-case hex.
QString keyIdText(const KeyId &id);

struct PublicKey {
    KeyId id {};
    std::array<std::uint8_t, 32> key {};
};

// The base64 line alone (what `minisign -P` takes), surrounding blanks ignored.
std::optional<PublicKey> parsePublicKey(const QByteArray &base64, QString *why = nullptr);
// A .pub file as `minisign -G` writes it; the untrusted comment line is optional.
std::optional<PublicKey> parsePublicKeyFile(const QByteArray &text, QString *why = nullptr);

enum class Algorithm {
    Prehashed, // "ED": the image's BLAKE2b-512 is signed
    Legacy, // "Ed": the image's bytes are signed
};

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId keyId {};
    std::array<std::uint8_t, 64> signature {};
    QByteArray trustedComment; // the bytes after "trusted comment: ", no line end
    std::array<std::uint8_t, 64> globalSignature {};
};

// The signature object's text; nullopt with `why` for anything over maxSignatureBytes or not in
// the format above. Lines may end in "\n" or "\r\n".
std::optional<Signature> parseSignature(const QByteArray &text, QString *why = nullptr);

// Whether `key` signed the signature together with its trusted comment. Until this holds, the
// trusted comment is anyone's text.
bool verifyTrustedComment(const Signature &signature, const PublicKey &key);
// Whether the signature holds for an image whose BLAKE2b-512 is `digest` (prehashed only).
bool verifyDigest(const Signature &signature, const PublicKey &key, const QByteArray &digest);
// Whether the signature holds for the image's bytes (legacy only).
bool verifyMessage(const Signature &signature, const PublicKey &key, const uchar *data, qint64 size);

// BLAKE2b-512 of a body as it arrives, as minisign hashes a file for a prehashed signature.
class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512 &) = delete;
    Blake2b512 &operator=(const Blake2b512 &) = delete;

    void update(const char *data, qsizetype size);
    QByteArray result(); // 64 bytes; once
    static QByteArray of(const QByteArray &bytes);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace minisign
