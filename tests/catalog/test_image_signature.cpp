// Image signatures made by Debian's minisign and checked by the updater's reader: the format, the
// trusted comment's claims, the keys.
#include "Diag.h"
#include "ImageSignature.h"
#include "MinisignTool.h"
#include "TrustedKeys.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using corvellian::test::MinisignTool;
using corvellian::test::SuiteKeys;

namespace {

// Its file, device, version and release_type agree with catalogSays below, and the two must be
// changed together. The timestamp has no counterpart there and does not stop the claims from
// matching.
const QByteArray goodComment
    = "timestamp:1767225600 file:corvellian_v1.8.zip device:corvellian version:1.8 release_type:release";
const SignedClaims catalogSays { QStringLiteral("corvellian_v1.8.zip"), QStringLiteral("corvellian"),
    QStringLiteral("1.8"), QStringLiteral("release") };

// Gives 307200 bytes that are the same on every call, so the image signed and the image checked
// can be built separately. The period of 251 shares no factor with power-of-two block sizes, so
// neighbouring blocks differ and a skipped or swapped one would change the content.
QByteArray imageBytes()
{
    QByteArray bytes(300 * 1024, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// Keys are made once per test suite and dropped after it, while the trusted set is filled afresh
// for each test. SignatureCases inherits the static set-up, so it makes and drops its own keys. A
// skip or a fatal failure in SetUp keeps the test body from running, which is why the bodies use
// SuiteKeys::current without checking it.
class Signatures : public ::testing::Test {
public:
    static void SetUpTestSuite() { SuiteKeys::make(); }
    static void TearDownTestSuite() { SuiteKeys::drop(); }
    void SetUp() override
    {
        if (!MinisignTool::unavailableReason().isEmpty())
            GTEST_SKIP() << MinisignTool::unavailableReason().toStdString();
        ASSERT_TRUE(SuiteKeys::problem().isEmpty()) << SuiteKeys::problem().toStdString();
        // Only this key is added. The stranger's key stays out, so that its signatures can come
        // back as UnknownKey.
        trusted.add(*minisign::parsePublicKey(SuiteKeys::current->trusted->publicBase64));
    }

public:
    // Public because the row lambdas call it from outside the class. A failed signing is recorded
    // with EXPECT, since ASSERT cannot be used in a function that returns a value; the caller then
    // goes on with an empty text.
    QByteArray sign(const QByteArray &comment, bool legacy = false, bool byStranger = false)
    {
        const QByteArray text = SuiteKeys::current->tool.sign(
            byStranger ? *SuiteKeys::current->stranger : *SuiteKeys::current->trusted, imageBytes(), comment,
            legacy);
        EXPECT_FALSE(text.isEmpty()) << SuiteKeys::current->tool.errorString().toStdString();
        return text;
    }

    TrustedKeys trusted;
};

// As a download checks an image: the signature object, then what it claims, then the bytes.
SignatureProblem check(const QByteArray &text, const QByteArray &image, const TrustedKeys &keys)
{
    const SignatureCheck read = checkSignatureText(text, keys);
    // The vouched part is dereferenced from here on, so a failed read has to leave first. The
    // order also decides which problem is reported when several apply: signature text, then
    // claims, then image.
    if (!read.ok())
        return read.problem;
    if (const auto p = compareClaims(read.vouched->claims, catalogSays, nullptr); p != SignatureProblem::None)
        return p;
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("image.zip")));
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        return SignatureProblem::Unreadable;
    // Closing flushes Qt's write buffer. The file is read again by name below, and without this
    // its tail could be missing.
    file.close();
    // Both the digest and the file are handed over because the two minisign formats sign different
    // things: prehashed signatures cover the BLAKE2b-512 digest, legacy ones the file's bytes
    // themselves.
    return imageMatches(*read.vouched, minisign::Blake2b512::of(image), file.fileName())
        ? SignatureProblem::None
        : SignatureProblem::ImageDiffers;
}

QByteArray flipped(QByteArray bytes, qsizetype at)
{
    // XOR with 1 changes the byte whatever its value and keeps the length: at index 1000 the image
    // holds 1000 % 251 = 247, which becomes 246. The index must lie inside the array.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

// The signature line's key id replaced: a stranger's signature that names the trusted key.
QByteArray withKeyIdOf(const QByteArray &text, const QByteArray &keyBase64)
{
    QList<QByteArray> lines = text.split('\n');
    QByteArray blob = QByteArray::fromBase64(lines[1]);
    // In both the signature and the public key, two algorithm bytes come first and the eight-byte
    // key id follows, so the same range, bytes 2 to 9, is cut from one and put into the other. The
    // signature bytes after it stay the stranger's.
    blob.replace(2, 8, QByteArray::fromBase64(keyBase64).mid(2, 8));
    lines[1] = blob.toBase64();
    return lines.join('\n');
}

// The inputs are made by a function, not stored, because the table is built before any keys exist;
// signing has to wait until the fixture is set up.
struct Row {
    const char *name;
    // The signature object and the image as the store would hand them over.
    std::function<std::pair<QByteArray, QByteArray>(Signatures &)> make;
    SignatureProblem expected;
};

// GoogleTest finds this by argument lookup and prints the row's name; otherwise it would dump the
// object's raw bytes.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

class SignatureCases : public Signatures, public ::testing::WithParamInterface<Row> { };

TEST_P(SignatureCases, AreReadAsMinisignWroteThem)
{
    const auto [text, image] = GetParam().make(*this);
    // The second check runs only on failure, as GoogleTest evaluates a streamed message only then.
    EXPECT_EQ(check(text, image, trusted), GetParam().expected)
        << "got " << toString(check(text, image, trusted));
}

const Row rows[] = {
    { "prehashed", [](Signatures &s) { return std::pair(s.sign(goodComment), imageBytes()); },
        SignatureProblem::None },
    { "legacy", [](Signatures &s) { return std::pair(s.sign(goodComment, true), imageBytes()); },
        SignatureProblem::None },
    { "crlf_line_ends",
        [](Signatures &s) { return std::pair(s.sign(goodComment).replace("\n", "\r\n"), imageBytes()); },
        SignatureProblem::None },
    { "image_byte_flipped",
        [](Signatures &s) { return std::pair(s.sign(goodComment), flipped(imageBytes(), 1000)); },
        SignatureProblem::ImageDiffers },
    { "legacy_image_byte_flipped",
        [](Signatures &s) { return std::pair(s.sign(goodComment, true), flipped(imageBytes(), 1000)); },
        SignatureProblem::ImageDiffers },
    { "trusted_comment_byte_flipped",
        [](Signatures &s) {
            QByteArray text = s.sign(goodComment);
            // Edited after signing, so the comment's signature no longer holds. That is found
            // before claims are compared, hence CommentForged and not OtherVersion.
            text.replace("version:1.8", "version:1.9");
            return std::pair(text, imageBytes());
        },
        SignatureProblem::CommentForged },
    { "other_key", [](Signatures &s) { return std::pair(s.sign(goodComment, false, true), imageBytes()); },
        SignatureProblem::UnknownKey },
    { "other_key_naming_the_trusted_id",
        [](Signatures &s) {
            // The borrowed id leads to the trusted key, which then fails to verify a comment
            // signed by the stranger. So the result is not UnknownKey, and the image is never
            // reached.
            return std::pair(
                withKeyIdOf(s.sign(goodComment, false, true), SuiteKeys::current->trusted->publicBase64),
                imageBytes());
        },
        SignatureProblem::CommentForged },
    { "other_version",
        [](Signatures &s) {
            // Properly signed by the trusted key and paired with the right image, so only the
            // comparison with catalogSays can refuse it. The same holds for the device, file and
            // release type rows below.
            return std::pair(
                s.sign("file:corvellian_v1.8.zip device:corvellian version:1.7 release_type:release"),
                imageBytes());
        },
        SignatureProblem::OtherVersion },
    { "other_device",
        [](Signatures &s) {
            return std::pair(
                s.sign("file:corvellian_v1.8.zip device:tessaline version:1.8 release_type:release"),
                imageBytes());
        },
        SignatureProblem::OtherDevice },
    { "other_file",
        [](Signatures &s) {
            return std::pair(
                s.sign("file:corvellian_v1.7.zip device:corvellian version:1.8 release_type:release"),
                imageBytes());
        },
        SignatureProblem::OtherFile },
    { "other_release_type",
        [](Signatures &s) {
            return std::pair(
                s.sign("file:corvellian_v1.8.zip device:corvellian version:1.8 release_type:internal"),
                imageBytes());
        },
        SignatureProblem::OtherReleaseType },
    { "version_named_twice",
        [](Signatures &s) {
            // The first version agrees with the catalog and the second does not. Neither the first
            // nor the last wins: a repeated name voids the claims as a whole.
            return std::pair(s.sign("file:corvellian_v1.8.zip device:corvellian version:1.8 "
                                    "release_type:release version:1.9"),
                imageBytes());
        },
        SignatureProblem::NoClaims },
    { "minisigns_default_comment",
        [](Signatures &s) {
            // Names a file but no device, version or release type, so it does not amount to a full
            // set of claims.
            return std::pair(s.sign("timestamp:1767225600\tfile:corvellian_v1.8.zip\thashed"), imageBytes());
        },
        SignatureProblem::NoClaims },
    { "truncated", [](Signatures &s) { return std::pair(s.sign(goodComment).left(150), imageBytes()); },
        SignatureProblem::Malformed },
    { "garbage", [](Signatures &) { return std::pair(QByteArray(600, '\x9c'), imageBytes()); },
        SignatureProblem::Malformed },
    { "oversized",
        [](Signatures &s) {
            QByteArray text = s.sign(goodComment);
            // Only the untrusted comment grows, which no signature covers, so the size alone is
            // what gets this text refused.
            text.insert(text.indexOf('\n'), QByteArray(4200, 'x'));
            return std::pair(text, imageBytes());
        },
        SignatureProblem::Malformed },
    { "empty", [](Signatures &) { return std::pair(QByteArray(), imageBytes()); },
        SignatureProblem::Malformed },
};

INSTANTIATE_TEST_SUITE_P(
    Minisign, SignatureCases, ::testing::ValuesIn(rows), [](const auto &info) { return info.param.name; });

// Its untrusted comment is anyone's to change: the signature still holds.
TEST_F(Signatures, TheUntrustedCommentIsNotSigned)
{
    QByteArray text = sign(goodComment);
    text.replace("signature from minisign secret key", "anything at all");
    EXPECT_EQ(check(text, imageBytes(), trusted), SignatureProblem::None);
}

TEST_F(Signatures, KeyIdsReadAsMinisignPrintsThem)
{
    const auto read = checkSignatureText(sign(goodComment), trusted);
    ASSERT_TRUE(read.ok()) << read.detail.toStdString();
    EXPECT_EQ(read.vouched->keyId(), SuiteKeys::current->trusted->id);
    EXPECT_EQ(trusted.ids(), QStringList { SuiteKeys::current->trusted->id });
}

// Keys come from the resources' keys/ directory and the settings; what cannot be read is left
// out with a line, and nothing but a regular file is opened.
TEST_F(Signatures, TrustedKeysLoadFromFilesAndSettings)
{
    QTemporaryDir dir;
    ASSERT_TRUE(
        QFile::copy(SuiteKeys::current->trusted->publicFile, dir.filePath(QStringLiteral("release.pub"))));
    QFile bad(dir.filePath(QStringLiteral("broken.pub")));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("untrusted comment: nothing\nnot base64 at all\n");
    bad.close();
    // Opening a FIFO for reading blocks until a writer appears, and none ever does here: a loader
    // that opened it would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo.pub"))).constData(), 0600), 0);
    diag::Capture capture;
    // The trusted key is given twice, by release.pub and by the settings, yet must appear once in
    // ids(), ahead of the stranger's, since the directory's keys come before the settings' ones.
    // The last entry is too short to hold a key.
    const TrustedKeys loaded = TrustedKeys::load(dir.path(),
        { QString::fromLatin1(SuiteKeys::current->stranger->publicBase64),
            QString::fromLatin1(SuiteKeys::current->trusted->publicBase64), QStringLiteral("RWQ=") });
    EXPECT_EQ(
        loaded.ids(), (QStringList { SuiteKeys::current->trusted->id, SuiteKeys::current->stranger->id }));
    EXPECT_EQ(capture.lines().filter(QStringLiteral("broken.pub not used")).size(), 1);
    EXPECT_EQ(capture.lines().filter(QStringLiteral("fifo.pub not used: not a regular file")).size(), 1);
    EXPECT_EQ(capture.lines().filter(QStringLiteral("store/trustedKeys: a key not used")).size(), 1);
    EXPECT_TRUE(TrustedKeys::load(dir.filePath(QStringLiteral("missing")), {}).isEmpty());
}

// Keys with blanks (the catalog has some) are percent-encoded in the comment and read back whole.
TEST(TrustedComment, ValuesWithBlanksAreEncoded)
{
    // The name mixes blanks, non-ASCII letters and a literal percent sign. The percent sign has to
    // be encoded as well, or decoding could take it for the start of an escape.
    const SignedClaims claims { QStringLiteral("corvellian_v1.8 Überarbeitung é 100%.zip"),
        QStringLiteral("corvellian"), QStringLiteral("1.8"), QStringLiteral("beta") };
    const QByteArray comment = trustedCommentFor(claims);
    EXPECT_FALSE(comment.contains("Überarbeitung é")) << comment.constData();
    // Words around the claims must not disturb them: an unrelated name before, a bare word after,
    // and a tab as separator as well as a blank.
    EXPECT_EQ(parseClaims("timestamp:1 " + comment + "\tprehashed"), claims);
}

} // namespace
