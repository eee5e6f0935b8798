// The CRT client's security: SigV4 against moto (which checks signatures) and TLS against s3rver
// over HTTPS with a CA made at test time.
#include "Diag.h"
#include "S3TestServer.h"
#include "awsManager.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

using namespace corvellian::test;

namespace {

Settings settingsFor(const S3TestServer &server)
{
    Settings s;
    s.bucket = server.bucket();
    s.region = server.region();
    s.accessKeyId = server.accessKeyId();
    s.secretAccessKey = server.secretAccessKey();
    s.endpoint = server.endpoint();
    s.caFile = server.caFile();
    s.connectTimeoutMs = 3000;
    s.stallTimeoutMs = 5000;
    return s;
}

std::unique_ptr<S3TestServer> startServer(S3ServerKind kind, QString *skip, QString *error)
{
    *skip = S3TestServer::unavailableReason(kind);
    if (!skip->isEmpty())
        return nullptr;
    auto catalog = S3Catalog::load(S3Catalog::fixturePath(QStringLiteral("default")));
    if (!catalog) {
        *error = QStringLiteral("cannot load the default catalog");
        return nullptr;
    }
    auto server = std::make_unique<S3TestServer>(S3TestServer::Options { kind, *catalog });
    if (!server->start()) {
        *error = server->errorString();
        return nullptr;
    }
    return server;
}

#define START_OR_SKIP(var, kind)                                                                             \
    QString skip_, error_;                                                                                   \
    auto var = startServer(kind, &skip_, &error_);                                                           \
    if (!skip_.isEmpty())                                                                                    \
        GTEST_SKIP() << skip_.toStdString();                                                                 \
    ASSERT_TRUE(var) << error_.toStdString()

void expectNoSecret(const QStringList &lines, const QString &secret)
{
    for (const QString &l : lines)
        EXPECT_FALSE(l.contains(secret)) << "secret in output";
}

TEST(MotoSigV4, RightSecretIsAcceptedWrongSecretRejected)
{
    START_OR_SKIP(server, S3ServerKind::Moto);
    diag::Capture capture;
    const auto good = awsManager(settingsFor(*server)).listFirmware(DeviceTypes::Tessaline);
    EXPECT_EQ(good.size(), 3) << capture.lines().join(u'\n').toStdString();
    EXPECT_TRUE(capture.lines().filter(QStringLiteral("Error")).isEmpty())
        << capture.lines().join(u'\n').toStdString();

    // A key that needs encoding is signed as sent. (moto itself mis-verifies keys with
    // characters other than unreserved ones and space, see the S3 bench's MotoQuirks test, so
    // "+", "&" and non-ASCII keys are covered against s3rver only.)
    awsManager manager(settingsFor(*server));
    QTemporaryDir dir;
    manager.setDownloadDirectory(dir.path());
    const auto r = manager.downloadFirmware(QStringLiteral("corvellian_v2.0 copy.zip"));
    EXPECT_TRUE(r.location) << (r.error ? r.error->description.toStdString() : "");

    capture.take();
    Settings wrong = settingsFor(*server);
    wrong.secretAccessKey = QStringLiteral("Zm9vYmFyWm9vYmFyWm9vYmFyWm9vYmFyWm9vYmFy");
    const auto bad = awsManager(wrong).listFirmware(DeviceTypes::Tessaline);
    EXPECT_TRUE(bad.isEmpty());
    const QStringList lines = capture.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Error: SignatureDoesNotMatch")))
        << lines.first().toStdString();
    expectNoSecret(lines, wrong.secretAccessKey);
    expectNoSecret(lines, wrong.accessKeyId);
}

TEST(MotoSigV4, PagedListingSignsTheContinuationToken)
{
    QString skip = S3TestServer::unavailableReason(S3ServerKind::Moto);
    if (!skip.isEmpty())
        GTEST_SKIP() << skip.toStdString();
    auto catalog = S3Catalog::load(S3Catalog::fixturePath(QStringLiteral("paging")));
    ASSERT_TRUE(catalog);
    S3TestServer server({ S3ServerKind::Moto, *catalog });
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    diag::Capture capture;
    const auto entries = awsManager(settingsFor(server)).listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(entries.size(), 1101)
        << capture.lines().filter(QStringLiteral("Error")).join(u'\n').toStdString();
}

// A name other than localhost that resolves to 127.0.0.1 (and so is not in the test certificate).
QString otherLoopbackName()
{
    for (const char *name : { "vm", "runsc" }) {
        addrinfo hints {};
        hints.ai_family = AF_INET;
        addrinfo *res = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &res) != 0)
            continue;
        const bool loopback
            = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        freeaddrinfo(res);
        if (loopback)
            return QString::fromLatin1(name);
    }
    return {};
}

class S3rverTls : public ::testing::Test {
protected:
    static inline S3TestServer *server = nullptr;
    static inline QString skip, error;

    static void SetUpTestSuite() { server = startServer(S3ServerKind::S3rverHttps, &skip, &error).release(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        ASSERT_TRUE(server) << error.toStdString();
    }
};

TEST_F(S3rverTls, RightCaIsAccepted)
{
    diag::Capture capture;
    awsManager manager(settingsFor(*server));
    EXPECT_EQ(manager.listFirmware(DeviceTypes::DFU).size(), 2) << capture.lines().join(u'\n').toStdString();
    QTemporaryDir dir;
    manager.setDownloadDirectory(dir.path());
    const auto r = manager.downloadFirmware(QStringLiteral("corvellian_v2.0.zip"));
    ASSERT_TRUE(r.location);
    QFile f(*r.location);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), server->catalog().find(QStringLiteral("corvellian_v2.0.zip"))->content());
}

// Rejections are reported promptly (about 50 ms here), not after s2n's 10-30 s blinding delay.
void expectPromptRejection(const Settings &s)
{
    diag::Capture capture;
    {
        // The runtime's one-time start-up is not part of the figure.
        Settings nowhere;
        nowhere.endpoint = QStringLiteral("http://127.0.0.1:1");
        awsManager(nowhere).listFirmware(DeviceTypes::DFU);
        capture.take();
    }
    awsManager manager(s);
    // The first rejection also pays for loading the trust store, which under a loaded sanitizer
    // build alone can take seconds: only the second one is timed.
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::DFU).isEmpty());
    ASSERT_EQ(capture.take().size(), 1);
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::DFU).isEmpty());
    // s2n's blinding would hold the error back at least 10 s each time.
    EXPECT_LT(timer.elapsed(), 9000);
    const QStringList lines = capture.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Error: TLS negotiation")))
        << lines.first().toStdString();
    QTemporaryDir dir;
    manager.setDownloadDirectory(dir.path());
    EXPECT_TRUE(manager.downloadFirmware(QStringLiteral("corvellian_v1.7.zip")).failed());
}

TEST_F(S3rverTls, SystemTrustStoreRejectsTheTestCa)
{
    Settings s = settingsFor(*server);
    s.caFile.clear();
    expectPromptRejection(s);
}

TEST_F(S3rverTls, AnotherCaIsRejected)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        GTEST_SKIP() << "openssl not on PATH (apt-get install openssl)";
    QTemporaryDir dir;
    QProcess p;
    p.start(openssl,
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
            QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
            QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=Other Test CA"),
            QStringLiteral("-keyout"), dir.filePath(QStringLiteral("k.pem")), QStringLiteral("-out"),
            dir.filePath(QStringLiteral("ca.pem")) });
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    Settings s = settingsFor(*server);
    s.caFile = dir.filePath(QStringLiteral("ca.pem"));
    expectPromptRejection(s);
}

TEST_F(S3rverTls, WrongHostNameIsRejected)
{
    const QString name = otherLoopbackName();
    if (name.isEmpty())
        GTEST_SKIP()
            << "no host name other than localhost resolves to 127.0.0.1 here (add one to /etc/hosts)";
    Settings s = settingsFor(*server);
    s.endpoint = QStringLiteral("https://%1:%2").arg(name).arg(server->port());
    expectPromptRejection(s);
}

} // namespace
