#pragma once

// Digests of a body as it arrives, for checking a download against what the store says it
// holds: the MD5 of a plain ETag, or one of S3's additional checksums.

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

enum class DigestKind { Md5, Sha1, Sha256, Crc32, Crc32c, Crc64Nvme };

// "sha256", "sha1", "crc32", "crc32c", "crc64nvme" (S3's x-amz-checksum-* names); nullopt for
// others.
std::optional<DigestKind> digestKindFromS3Name(const QString &name);

// The length of the raw digest: 16 (MD5), 20, 32, 4 (CRC32, CRC32C) or 8 (CRC64NVME).
int digestSize(DigestKind kind);

// CRC-64/NVME (reflected polynomial 0x9a6c9329ac4bc9b5, all-ones start and final xor), the
// default checksum of S3 uploads. `crc` is a previous result, 0 to start.
quint64 crc64nvme(const char *data, qsizetype size, quint64 crc = 0);

class BodyDigest {
public:
    explicit BodyDigest(DigestKind kind);
    ~BodyDigest();
    BodyDigest(const BodyDigest &) = delete;
    BodyDigest &operator=(const BodyDigest &) = delete;

    DigestKind kind() const { return m_kind; }
    void update(const char *data, qsizetype size);
    // The raw digest (CRCs as big-endian bytes, as S3 encodes them); empty on failure.
    QByteArray result();

    // One-shot, for tests and small bodies.
    static QByteArray of(DigestKind kind, const QByteArray &bytes);

private:
    DigestKind m_kind;
    void *m_md = nullptr; // EVP_MD_CTX
    quint32 m_crc = 0;
    quint64 m_crc64 = 0;
};
