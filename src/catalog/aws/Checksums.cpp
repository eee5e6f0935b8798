#include "Checksums.h"

#include <aws/checksums/crc.h>
#include <openssl/evp.h>

std::optional<DigestKind> digestKindFromS3Name(const QString &name)
{
    if (name == QLatin1String("sha256"))
        return DigestKind::Sha256;
    if (name == QLatin1String("sha1"))
        return DigestKind::Sha1;
    if (name == QLatin1String("crc32"))
        return DigestKind::Crc32;
    if (name == QLatin1String("crc32c"))
        return DigestKind::Crc32c;
    return std::nullopt;
}

BodyDigest::BodyDigest(DigestKind kind)
    : m_kind(kind)
{
    const EVP_MD *md = kind == DigestKind::Md5 ? EVP_md5()
        : kind == DigestKind::Sha1             ? EVP_sha1()
        : kind == DigestKind::Sha256           ? EVP_sha256()
                                               : nullptr;
    if (!md)
        return;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx && !EVP_DigestInit_ex(ctx, md, nullptr)) {
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
    }
    m_md = ctx;
}

BodyDigest::~BodyDigest()
{
    if (m_md)
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(m_md));
}

void BodyDigest::update(const char *data, qsizetype size)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    switch (m_kind) {
    case DigestKind::Crc32:
    case DigestKind::Crc32c:
        // The CRC functions take an int length: feed them in pieces well below it.
        while (size > 0) {
            const int piece = static_cast<int>(std::min<qsizetype>(size, 1 << 30));
            m_crc = m_kind == DigestKind::Crc32 ? aws_checksums_crc32(bytes, piece, m_crc)
                                                : aws_checksums_crc32c(bytes, piece, m_crc);
            bytes += piece;
            size -= piece;
        }
        return;
    default:
        if (m_md)
            EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(m_md), bytes, static_cast<size_t>(size));
    }
}

QByteArray BodyDigest::result()
{
    if (m_kind == DigestKind::Crc32 || m_kind == DigestKind::Crc32c) {
        QByteArray out(4, '\0');
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<char>((m_crc >> (24 - 8 * i)) & 0xFF);
        return out;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!m_md || !EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(m_md), digest, &length))
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length));
}

QByteArray BodyDigest::of(DigestKind kind, const QByteArray &bytes)
{
    BodyDigest digest(kind);
    digest.update(bytes.constData(), bytes.size());
    return digest.result();
}
