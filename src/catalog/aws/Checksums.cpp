/*
 * Computes a digest over bytes that arrive in pieces, by one of two routes behind BodyDigest. MD5,
 * SHA-1 and SHA-256 run in an OpenSSL context held in m_md; the CRC kinds leave that null and
 * carry their state in m_crc or m_crc64. Feed update() in body order, then call result() once: for
 * the OpenSSL kinds it finalises the context, which takes no more data afterwards.
 */
#include "Checksums.h"

#include <array>
#include <aws/checksums/crc.h>
#include <openssl/evp.h>

namespace {

// The CRT built here predates CRC64 in aws-checksums: a table-driven one, eight bytes a step.
using Crc64Tables = std::array<std::array<quint64, 256>, 8>;

// t[0][b] is the effect of byte b on the register, and t[k][b] the same effect after k further
// zero bytes. CRCs are linear under xor, so eight lookups can replace eight dependent byte steps.
constexpr Crc64Tables makeCrc64Tables()
{
    constexpr quint64 polynomial = 0x9a6c9329ac4bc9b5ULL;
    Crc64Tables t {};
    for (quint64 i = 0; i < 256; ++i) {
        quint64 crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ polynomial : crc >> 1;
        t[0][i] = crc;
    }
    for (size_t i = 0; i < 256; ++i) {
        for (size_t k = 1; k < 8; ++k)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
}

constexpr Crc64Tables crc64Tables = makeCrc64Tables();

} // namespace

quint64 crc64nvme(const char *data, qsizetype size, quint64 crc)
{
    const auto &t = crc64Tables;
    const auto *p = reinterpret_cast<const uint8_t *>(data);
    // Undoes the inversion of the previous result, so a body can be split anywhere: crc64nvme(b,
    // nb, crc64nvme(a, na)) equals the CRC of a followed by b. A start of 0 becomes the all-ones
    // register.
    crc = ~crc;
    for (; size >= 8; size -= 8, p += 8) {
        quint64 word = 0;
        // Builds the word byte by byte with p[0] lowest, so neither the host's byte order nor the
        // alignment of data matters.
        for (int i = 7; i >= 0; --i)
            word = (word << 8) | p[i];
        crc ^= word;
        // The lowest byte came first and has seven more behind it, hence t[7]; the last byte has
        // none, hence t[0].
        crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^ t[4][(crc >> 24) & 0xFF]
            ^ t[3][(crc >> 32) & 0xFF] ^ t[2][(crc >> 40) & 0xFF] ^ t[1][(crc >> 48) & 0xFF]
            ^ t[0][crc >> 56];
    }
    // The remaining 0 to 7 bytes: of 19, two rounds above take 16 and this loop takes 3.
    for (; size > 0; --size, ++p)
        crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

int digestSize(DigestKind kind)
{
    switch (kind) {
    case DigestKind::Md5:
        return 16;
    case DigestKind::Sha1:
        return 20;
    case DigestKind::Sha256:
        return 32;
    case DigestKind::Crc32:
    case DigestKind::Crc32c:
        return 4;
    case DigestKind::Crc64Nvme:
        return 8;
    }
    return 0;
}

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
    if (name == QLatin1String("crc64nvme"))
        return DigestKind::Crc64Nvme;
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
    // If initialisation fails, m_md stays null: update() then ignores its data, and the failure
    // shows only as an empty result().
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
            // A 2.5 GiB buffer takes three rounds, each starting from the m_crc the last one left.
            const int piece = static_cast<int>(std::min<qsizetype>(size, 1 << 30));
            m_crc = m_kind == DigestKind::Crc32 ? aws_checksums_crc32(bytes, piece, m_crc)
                                                : aws_checksums_crc32c(bytes, piece, m_crc);
            bytes += piece;
            size -= piece;
        }
        return;
    case DigestKind::Crc64Nvme:
        m_crc64 = crc64nvme(data, size, m_crc64);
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
        // Highest byte first whatever the host's order: 0x12345678 becomes 12 34 56 78.
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<char>((m_crc >> (24 - 8 * i)) & 0xFF);
        return out;
    }
    if (m_kind == DigestKind::Crc64Nvme) {
        QByteArray out(8, '\0');
        for (int i = 0; i < 8; ++i)
            out[i] = static_cast<char>((m_crc64 >> (56 - 8 * i)) & 0xFF);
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
