#include "ListingXml.h"

#include <gtest/gtest.h>

namespace {

QByteArray listing(const QByteArray &inner)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
           "<Name>corvellian</Name><Prefix></Prefix>"
        + inner + "</ListBucketResult>";
}

TEST(ListingXml, ReadsKeysInOrderWithEntitiesDecoded)
{
    const auto page = parseListObjectsV2(listing(
        "<KeyCount>3</KeyCount><IsTruncated>false</IsTruncated>"
        "<Contents><Key>a&amp;b &lt;1&gt;.zip</Key><Size>3</Size><ETag>&quot;x&quot;</ETag></Contents>"
        "<Contents><Key>&#x00FC;ber/</Key></Contents>"
        "<Contents><ETag>no key</ETag></Contents>"));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->objects.size(), 3);
    EXPECT_EQ(page->objects[0].key, QStringLiteral("a&b <1>.zip"));
    EXPECT_EQ(page->objects[1].key, QString::fromUtf8("über/"));
    EXPECT_FALSE(page->objects[2].key.has_value());
    EXPECT_FALSE(page->isTruncated);
}

TEST(ListingXml, ReadsContinuation)
{
    const auto page
        = parseListObjectsV2(listing("<IsTruncated>true</IsTruncated><NextContinuationToken>1ueGcxLPRx1Tr/"
                                     "XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken>"
                                     "<Contents><Key>k</Key></Contents>"));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->isTruncated);
    EXPECT_EQ(page->nextContinuationToken, QStringLiteral("1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="));
}

TEST(ListingXml, EmptyBucketHasNoObjects)
{
    const auto page = parseListObjectsV2(listing("<KeyCount>0</KeyCount><IsTruncated>false</IsTruncated>"));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->objects.isEmpty());
}

// encoding-type=url: keys decoded as S3 encodes them (form encoding), but only when the store
// says it did; the continuation token is opaque either way.
struct EncodedCase {
    const char *name;
    QByteArray inner;
    QString key;
    QString token;
};

class EncodedListing : public ::testing::TestWithParam<EncodedCase> { };

TEST_P(EncodedListing, DecodesKeysOnlyWhenTheStoreEncodedThem)
{
    const auto page = parseListObjectsV2(listing(GetParam().inner));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->objects.size(), 1);
    EXPECT_EQ(page->objects[0].key, GetParam().key);
    EXPECT_EQ(page->nextContinuationToken, GetParam().token);
}

INSTANTIATE_TEST_SUITE_P(Table, EncodedListing,
    ::testing::Values(
        EncodedCase { "ControlCharacter",
            "<EncodingType>url</EncodingType><Contents><Key>corvellian_v9.9%01.zip</Key></Contents>",
            QStringLiteral("corvellian_v9.9\x01.zip"), {} },
        EncodedCase { "PlusIsSpace",
            "<Contents><Key>a+b%2Bc%20d.zip</Key></Contents><EncodingType>url</EncodingType>",
            QStringLiteral("a b+c d.zip"), {} },
        EncodedCase { "Utf8", "<EncodingType>url</EncodingType><Contents><Key>%C3%BCber.zip</Key></Contents>",
            QString::fromUtf8("über.zip"), {} },
        EncodedCase { "TokenNotDecoded",
            "<EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
            "<NextContinuationToken>a%2Bb+c=</NextContinuationToken><Contents><Key>k</Key></Contents>",
            QStringLiteral("k"), QStringLiteral("a%2Bb+c=") },
        EncodedCase { "StoreIgnoredTheRequest", "<Contents><Key>a+b%20c.zip</Key></Contents>",
            QStringLiteral("a+b%20c.zip"), {} },
        // A store that ignores the request writes what XML cannot carry: that one key becomes
        // unusable, the page stays readable.
        EncodedCase { "RawControlCharacter", "<Contents><Key>bad\x01key</Key></Contents>",
            QStringLiteral("bad") + QChar::ReplacementCharacter + QStringLiteral("key"), {} },
        EncodedCase { "ControlCharacterReference", "<Contents><Key>bad&#x1;key</Key></Contents>",
            QStringLiteral("bad") + QChar::ReplacementCharacter + QStringLiteral("key"), {} },
        EncodedCase { "AllowedReference", "<Contents><Key>tab&#9;key</Key></Contents>",
            QStringLiteral("tab\tkey"), {} }),
    [](const auto &info) { return std::string(info.param.name); });

class BadListing : public ::testing::TestWithParam<const char *> { };

TEST_P(BadListing, IsRejectedWithReason)
{
    QString why;
    EXPECT_FALSE(parseListObjectsV2(QByteArray(GetParam()), &why));
    EXPECT_FALSE(why.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, BadListing,
    ::testing::Values("", "not xml", "<Error><Code>NoSuchBucket</Code></Error>",
        "<ListBucketResult><Contents><Key>a</Key>", // cut off
        "<ListBucketResult><Contents><Key><b/></Key></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>&bogus;</Key></Contents></ListBucketResult>",
        "<ListBucketResult></ListBucketResult><ListBucketResult/>",
        "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
        "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e "
        "\"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]><ListBucketResult><Contents><Key>&e;</Key></Contents></"
        "ListBucketResult>"));

TEST(ListingXml, DeepNestingIsRejected)
{
    QByteArray xml = "<ListBucketResult>";
    for (int i = 0; i < 100000; ++i)
        xml += "<x>";
    EXPECT_FALSE(parseListObjectsV2(xml));
}

TEST(ListingXml, LargeListingParses)
{
    QByteArray inner;
    for (int i = 0; i < 20000; ++i)
        inner += "<Contents><Key>corvellian_v" + QByteArray::number(i) + "</Key><Size>1</Size></Contents>";
    const auto page = parseListObjectsV2(listing(inner));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->objects.size(), 20000);
    EXPECT_EQ(page->objects.last().key, QStringLiteral("corvellian_v19999"));
}

TEST(S3ErrorXml, TakesCodeAndMessageOnly)
{
    const QByteArray xml
        = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SignatureDoesNotMatch</Code>"
          "<Message>The request signature we calculated does not match the signature you provided.</Message>"
          "<AWSAccessKeyId>AKIAIOSFODNN7EXAMPLE</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256 "
          "secret</StringToSign>"
          "<SignatureProvided>abc</SignatureProvided></Error>";
    const QString text = parseS3ErrorDescription(xml);
    EXPECT_EQ(text,
        QStringLiteral("SignatureDoesNotMatch: The request signature we calculated does not "
                       "match the signature you provided."));
    EXPECT_FALSE(text.contains(QStringLiteral("AKIA")));
}

TEST(S3ErrorXml, NonErrorBodiesGiveNothing)
{
    EXPECT_TRUE(parseS3ErrorDescription("").isEmpty());
    EXPECT_TRUE(parseS3ErrorDescription("<html><Code>x</Code></html>").isEmpty());
    EXPECT_EQ(
        parseS3ErrorDescription("<Error><Code>NoSuchBucket</Code></Error>"), QStringLiteral("NoSuchBucket"));
}

} // namespace
