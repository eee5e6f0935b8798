// Signed images through the CRT client against s3rver, behind the fault proxy that counts what
// reaches the store: what a cold check of a signed catalog costs, and signature objects that the
// store refuses, stalls or makes too large. Keys and signatures come from Debian's minisign.
#include "AppState.h"
#include "Diag.h"
#include "MinisignTool.h"
#include "Publish.h"
#include "S3FaultProxy.h"
#include "S3TestServer.h"
#include "awsManager.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace corvellian::test;

namespace {

constexpr int imageCount = 200;

QString corvellianKey(int i)
{
    return QStringLiteral("corvellian_v1.%1.zip").arg(i);
}

QByteArray bodyOf(int i)
{
    return QByteArrayLiteral("firmware image ") + QByteArray::number(i);
}

QString skipReason()
{
    if (const QString why = MinisignTool::unavailableReason(); !why.isEmpty())
        return why;
    return S3TestServer::unavailableReason(S3ServerKind::S3rverHttp);
}

// 200 signed Corvellian images and 200 unsigned Tessaline ones, in one bucket.
class SignedStore : public ::testing::Test {
protected:
    static inline S3TestServer *server = nullptr;
    static inline QTemporaryDir *keyDir = nullptr;
    static inline QByteArray trustedKey;
    static inline QString trustedId;
    static inline QString secretKey; // the trusted key's secret half, for signing in a test
    static inline QString startError;

    static void SetUpTestSuite()
    {
        if (!skipReason().isEmpty())
            return;
        keyDir = new QTemporaryDir;
        MinisignTool tool(keyDir->path());
        const auto key = tool.makeKey(QStringLiteral("release"));
        if (!key) {
            startError = tool.errorString();
            return;
        }
        trustedKey = key->publicBase64;
        trustedId = key->id;
        secretKey = key->secretFile;
        S3Catalog catalog;
        for (int i = 0; i < imageCount; ++i) {
            const QString version = QStringLiteral("1.%1").arg(i);
            const QMap<QString, QString> metadata { { QStringLiteral("corvellian_device"),
                                                        QStringLiteral("corvellian") },
                { QStringLiteral("release_type"), QStringLiteral("release") },
                { QStringLiteral("version"), version } };
            catalog.objects.append({ corvellianKey(i), bodyOf(i), -1, metadata });
            const QByteArray signature = tool.sign(*key, bodyOf(i),
                trustedCommentFor(
                    { corvellianKey(i), QStringLiteral("corvellian"), version, QStringLiteral("release") }));
            if (signature.isEmpty()) {
                startError = tool.errorString();
                return;
            }
            catalog.objects.append({ signatureKeyFor(corvellianKey(i)), signature, -1, {} });
            QMap<QString, QString> tessaline = metadata;
            tessaline.insert(QStringLiteral("corvellian_device"), QStringLiteral("tessaline"));
            catalog.objects.append(
                { QStringLiteral("tessaline_update_V1.%1.zip").arg(i), bodyOf(i), -1, tessaline });
        }
        server = new S3TestServer({ S3ServerKind::S3rverHttp, catalog });
        if (!server->start())
            startError = server->errorString();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
        delete keyDir;
        keyDir = nullptr;
    }

    std::unique_ptr<S3FaultProxy> proxy;
    QTemporaryDir downloads;

    void SetUp() override
    {
        if (const QString why = skipReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();
        proxy = std::make_unique<S3FaultProxy>(server->host(), server->port());
        ASSERT_TRUE(proxy->start()) << proxy->errorString().toStdString();
    }

    std::unique_ptr<awsManager> manager(bool withKey)
    {
        Settings s;
        s.bucket = server->bucket();
        s.region = server->region();
        s.accessKeyId = server->accessKeyId();
        s.secretAccessKey = server->secretAccessKey();
        s.endpoint = proxy->endpoint();
        s.connectTimeoutMs = 2000;
        s.stallTimeoutMs = 1500;
        if (withKey)
            s.trustedKeys = QStringList { QString::fromLatin1(trustedKey) };
        auto m = std::make_unique<awsManager>(s);
        m->setDownloadDirectory(downloads.path());
        return m;
    }

    // Requests the store saw for one cold listing (no metadata cache).
    QStringList requestsOfListing(awsManager &m, DeviceTypes type, QList<aws_object> *entries)
    {
        proxy->clearRecords();
        *entries = m.listFirmware(type);
        return proxy->requests();
    }
};

// The request budget: a cold check of 200 signed images asks no more of the store than one of 200
// unsigned images (one GET of each signature instead of each image's HEAD).
TEST_F(SignedStore, AColdSignedCheckCostsNoMoreRequestsThanAnUnsignedOne)
{
    const auto m = manager(true);
    QList<aws_object> signedEntries;
    const QStringList signedRequests = requestsOfListing(*m, DeviceTypes::Corvellian, &signedEntries);
    QList<aws_object> unsignedEntries;
    const QStringList unsignedRequests
        = requestsOfListing(*manager(false), DeviceTypes::Tessaline, &unsignedEntries);
    ASSERT_EQ(signedEntries.size(), imageCount);
    ASSERT_EQ(unsignedEntries.size(), imageCount);
    for (const auto &e : signedEntries)
        ASSERT_EQ(e->signedBy, trustedId) << e->filename.toStdString();
    std::printf("cold check of %d images: signed %lld requests, unsigned %lld requests\n", imageCount,
        static_cast<long long>(signedRequests.size()), static_cast<long long>(unsignedRequests.size()));
    EXPECT_LE(signedRequests.size(), unsignedRequests.size());
    EXPECT_TRUE(signedRequests.filter(QRegularExpression(QStringLiteral("^HEAD "))).isEmpty());
    EXPECT_EQ(
        signedRequests.filter(QRegularExpression(QStringLiteral("^GET .*\\.minisig$"))).size(), imageCount);
}

struct SignatureFault {
    const char *name;
    std::optional<S3FaultProxy::Fault> fault; // on the signature's GET; none: it is answered
    SignatureProblem expected;
};

void PrintTo(const SignatureFault &row, std::ostream *os)
{
    *os << row.name;
}

class SignatureFaults : public SignedStore, public ::testing::WithParamInterface<SignatureFault> { };

// A signature object that cannot be read is a refusal, never a pass: the image is not even asked
// for, nothing is left behind, and one line says why.
TEST_P(SignatureFaults, RefuseTheImage)
{
    const QString key = corvellianKey(7);
    if (GetParam().fault)
        proxy->injectFor(
            QStringLiteral("GET /%1/%2").arg(server->bucket(), signatureKeyFor(key)), *GetParam().fault);
    const auto m = manager(true);
    diag::Capture capture;
    const FirmwareDownload got = m->downloadFirmware(key, {});
    const bool imageAsked
        = proxy->requests().contains(QStringLiteral("GET /%1/%2").arg(server->bucket(), key));
    if (GetParam().expected == SignatureProblem::None) {
        ASSERT_TRUE(got.location) << capture.lines().join(u'\n').toStdString();
        EXPECT_EQ(got.signedBy, trustedId);
        m->discardDownload(*got.location);
        return;
    }
    EXPECT_FALSE(got.location);
    ASSERT_TRUE(got.refused);
    EXPECT_EQ(got.refused->problem, GetParam().expected) << toString(got.refused->problem);
    EXPECT_FALSE(imageAsked);
    EXPECT_TRUE(QDir(downloads.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    EXPECT_EQ(capture.lines().filter(QStringLiteral("refused")).size(), 1)
        << capture.lines().join(u'\n').toStdString();
}

QByteArray oversizedAnswer()
{
    const QByteArray body(6000, 'x');
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

const SignatureFault signatureFaults[] = {
    { "answered", std::nullopt, SignatureProblem::None },
    { "denied", S3FaultProxy::Fault::withStatus(403), SignatureProblem::Unreadable },
    { "server_error", S3FaultProxy::Fault::withStatus(500), SignatureProblem::Unreadable },
    { "not_found", S3FaultProxy::Fault::withStatus(404), SignatureProblem::Missing },
    { "stalled_body", S3FaultProxy::Fault::drip(300, 5000), SignatureProblem::Unreadable },
    { "oversized", S3FaultProxy::Fault::answer(oversizedAnswer()), SignatureProblem::Unreadable },
};

INSTANTIATE_TEST_SUITE_P(Store, SignatureFaults, ::testing::ValuesIn(signatureFaults),
    [](const auto &info) { return info.param.name; });

// Publishing through the real client: the image with its metadata and checksum header, then its
// signature; a customer's check then lists it as signed and downloads it.
TEST_F(SignedStore, APublishedImageIsListedSignedAndDownloads)
{
    // The other tests count the catalog's 200 signed images: this one's go again, however it ends.
    struct Cleanup {
        ~Cleanup()
        {
            server->removeObject(QStringLiteral("corvellian_v5.0.zip"));
            server->removeObject(QStringLiteral("corvellian_v5.0.zip.minisig"));
        }
    } cleanup;
    QTemporaryDir dir;
    const QByteArray bytes = QByteArrayLiteral("published image ") + QByteArray(70000, 'p');
    const QString imagePath = dir.filePath(QStringLiteral("corvellian_v5.0.zip"));
    QFile image(imagePath);
    ASSERT_TRUE(image.open(QIODevice::WriteOnly) && image.write(bytes) == bytes.size());
    image.close();
    MinisignTool tool(keyDir->path());
    MinisignTool::Key key;
    key.secretFile = secretKey;
    const QByteArray signature
        = tool.sign(key, bytes, "file:corvellian_v5.0.zip device:corvellian version:5.0 release_type:beta");
    ASSERT_FALSE(signature.isEmpty()) << tool.errorString().toStdString();
    QFile sigFile(imagePath + QStringLiteral(".minisig"));
    ASSERT_TRUE(sigFile.open(QIODevice::WriteOnly) && sigFile.write(signature) == signature.size());
    sigFile.close();

    // Straight to the server: the proxy forwards no request bodies.
    Settings direct;
    direct.bucket = server->bucket();
    direct.region = server->region();
    direct.accessKeyId = server->accessKeyId();
    direct.secretAccessKey = server->secretAccessKey();
    direct.endpoint = server->endpoint();
    direct.trustedKeys = QStringList { QString::fromLatin1(trustedKey) };
    const awsManager publisher(direct);
    const PublishResult result = publishImage(*publisher.client(), server->bucket(), publisher.trustedKeys(),
        { DeviceTypes::Corvellian, QStringLiteral("5.0"), QStringLiteral("beta"), imagePath,
            sigFile.fileName() },
        Settings().maxImageBytes, QDeadlineTimer(60000));
    ASSERT_EQ(result.end, PublishEnd::Published) << result.detail.toStdString();

    // What a customer's updater makes of it; its download holds the metadata to the signature's.
    const auto m = manager(true);
    AppState::shared().setDevModeEnabled(false);
    const auto entries = m->listFirmware(DeviceTypes::Corvellian);
    const auto published = std::find_if(entries.cbegin(), entries.cend(),
        [](const aws_object &e) { return e->filename == QLatin1String("corvellian_v5.0.zip"); });
    ASSERT_NE(published, entries.cend());
    EXPECT_EQ((*published)->signedBy, trustedId);
    EXPECT_EQ((*published)->releaseType, QStringLiteral("beta"));
    const FirmwareDownload got = m->downloadFirmware(*published, {});
    ASSERT_TRUE(got.location) << (got.refused ? got.refused->detail.toStdString() : "no location");
    QFile downloaded(*got.location);
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    EXPECT_EQ(downloaded.readAll(), bytes);
    m->discardDownload(*got.location);
}

} // namespace
