// The digests a download is held to, against published check values and against themselves fed
// in pieces, since a body arrives in chunks of any size.
#include "aws/Checksums.h"

#include <gtest/gtest.h>

namespace {

struct DigestCase {
    const char *name;
    DigestKind kind;
    QByteArray input;
    QByteArray hex; // the raw digest, as S3 encodes it (CRCs big-endian)
};

class Digests : public ::testing::TestWithParam<DigestCase> { };

TEST_P(Digests, MatchTheirCheckValues)
{
    const DigestCase &c = GetParam();
    EXPECT_EQ(BodyDigest::of(c.kind, c.input).toHex(), c.hex);
    EXPECT_EQ(c.hex.size() / 2, digestSize(c.kind));
}

INSTANTIATE_TEST_SUITE_P(Table, Digests,
    ::testing::Values(
        // The catalogue check values of CRC-64/NVME, CRC-32 and CRC-32C.
        DigestCase { "Crc64NvmeCheck", DigestKind::Crc64Nvme, "123456789", "ae8b14860a799888" },
        DigestCase { "Crc64NvmeEmpty", DigestKind::Crc64Nvme, "", "0000000000000000" },
        DigestCase { "Crc64NvmeAbc", DigestKind::Crc64Nvme, "abc", "05e5cabb3fc1faeb" },
        DigestCase { "Crc32Check", DigestKind::Crc32, "123456789", "cbf43926" },
        DigestCase { "Crc32cCheck", DigestKind::Crc32c, "123456789", "e3069283" },
        DigestCase { "Sha1Abc", DigestKind::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" }),
    [](const auto &info) { return std::string(info.param.name); });

// A bit at a time, straight from the definition: no tables to get wrong.
quint64 crc64nvmeByBits(const QByteArray &bytes)
{
    quint64 crc = ~quint64(0);
    for (const char b : bytes) {
        crc ^= static_cast<quint8>(b);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? (crc >> 1) ^ 0x9a6c9329ac4bc9b5ULL : crc >> 1;
    }
    return ~crc;
}

TEST(Crc64Nvme, AnyLengthAndAnySplitGiveTheSameDigest)
{
    QByteArray body;
    for (int i = 0; i < 300; ++i)
        body.append(static_cast<char>((i * 131 + 7) & 0xFF));
    for (qsizetype length = 0; length <= body.size(); ++length) {
        const QByteArray part = body.left(length);
        const quint64 whole = crc64nvme(part.constData(), part.size());
        ASSERT_EQ(whole, crc64nvmeByBits(part)) << "length " << length;
        // Pieces that end on and off the eight-byte steps.
        for (const qsizetype cut : { qsizetype(1), qsizetype(7), qsizetype(8), qsizetype(13) }) {
            if (cut > length)
                continue;
            BodyDigest digest(DigestKind::Crc64Nvme);
            for (qsizetype at = 0; at < length; at += cut)
                digest.update(part.constData() + at, std::min(cut, length - at));
            QByteArray expected(8, '\0');
            for (int i = 0; i < 8; ++i)
                expected[i] = static_cast<char>(whole >> (56 - 8 * i));
            ASSERT_EQ(digest.result(), expected) << "length " << length << " in pieces of " << cut;
        }
    }
}

TEST(DigestNames, AreS3s)
{
    EXPECT_EQ(digestKindFromS3Name(QStringLiteral("crc64nvme")), DigestKind::Crc64Nvme);
    EXPECT_EQ(digestKindFromS3Name(QStringLiteral("sha1")), DigestKind::Sha1);
    EXPECT_FALSE(digestKindFromS3Name(QStringLiteral("md5")));
}

} // namespace
