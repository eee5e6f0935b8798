#pragma once

// Digests of a body as it arrives, for checking a download against what the store says it
// holds: the MD5 of a plain ETag, or one of S3's additional checksums.

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

enum class DigestKind { Md5, Sha1, Sha256, Crc32, Crc32c };

// "sha256", "sha1", "crc32", "crc32c" (S3's x-amz-checksum-* names); nullopt for others.
std::optional<DigestKind> digestKindFromS3Name(const QString &name);

class BodyDigest {
public:
    explicit BodyDigest(DigestKind kind);
    ~BodyDigest();
    BodyDigest(const BodyDigest &) = delete;
    BodyDigest &operator=(const BodyDigest &) = delete;

    DigestKind kind() const { return m_kind; }
    void update(const char *data, qsizetype size);
    // The raw digest (CRCs as four big-endian bytes, as S3 encodes them); empty on failure.
    QByteArray result();

    // One-shot, for tests and small bodies.
    static QByteArray of(DigestKind kind, const QByteArray &bytes);

private:
    DigestKind m_kind;
    void *m_md = nullptr; // EVP_MD_CTX
    quint32 m_crc = 0;
};
