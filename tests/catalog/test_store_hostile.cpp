// The CRT client against stores that misbehave on purpose: s3rver behind the fault proxy, which
// answers in the server's place with endless, dripping or spoiled bodies, and moto for keys that
// only a store honouring encoding-type=url can list.
#include "Diag.h"
#include "S3FaultProxy.h"
#include "S3TestServer.h"
#include "awsManager.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

using namespace corvellian::test;

namespace {

constexpr qint64 kMiB = qint64(1) << 20;

QStringList filenames(const QList<aws_object> &entries)
{
    QStringList out;
    for (const auto &e : entries)
        out << e->filename;
    return out;
}

// The process's peak resident set, from /proc (VmHWM), in bytes; -1 when unreadable.
qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

class HostileStore : public ::testing::Test {
protected:
    static inline S3TestServer *server = nullptr;
    static inline QString skip, startError;

    static void SetUpTestSuite()
    {
        skip = S3TestServer::unavailableReason(S3ServerKind::S3rverHttp);
        if (!skip.isEmpty())
            return;
        auto catalog = S3Catalog::load(S3Catalog::fixturePath(QStringLiteral("default")));
        if (!catalog) {
            startError = QStringLiteral("cannot load the default catalog");
            return;
        }
        server = new S3TestServer({ S3ServerKind::S3rverHttp, *catalog });
        if (!server->start())
            startError = server->errorString();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    std::unique_ptr<S3FaultProxy> proxy;
    QTemporaryDir downloads;
    diag::Capture capture;

    void SetUp() override
    {
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();
        proxy = std::make_unique<S3FaultProxy>(server->host(), server->port());
        ASSERT_TRUE(proxy->start()) << proxy->errorString().toStdString();
    }

    // Small bounds and deadlines, so that a fault shows within seconds.
    Settings settings() const
    {
        Settings s;
        s.bucket = server->bucket();
        s.region = server->region();
        s.accessKeyId = server->accessKeyId();
        s.secretAccessKey = server->secretAccessKey();
        s.endpoint = proxy->endpoint();
        s.connectTimeoutMs = 2000;
        s.stallTimeoutMs = 1000;
        s.requestTimeoutMs = 2500;
        s.downloadTimeoutMs = 2500;
        s.maxListingBytes = 256 * 1024;
        s.maxImageBytes = kMiB;
        return s;
    }

    std::unique_ptr<awsManager> manager(const Settings &s)
    {
        auto m = std::make_unique<awsManager>(s);
        m->setDownloadDirectory(downloads.path());
        return m;
    }

    QStringList leftovers() const
    {
        QStringList out;
        QDirIterator it(downloads.path(),
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        return out;
    }

    // The client closes a connection it gave up on: the proxy sees every one closed.
    bool connectionsClosedWithin(std::chrono::milliseconds limit) const
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (proxy->openConnectionCount() > 0) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

// A body over its bound ends the request at once: nothing is kept, nothing written, the
// connection is closed, and memory does not follow the store's claims.
struct BoundCase {
    const char *name;
    bool listing;
    S3FaultProxy::Fault fault;
};

class BodyBounds : public HostileStore, public ::testing::WithParamInterface<BoundCase> { };

TEST_P(BodyBounds, StopAtTheBound)
{
    const BoundCase &c = GetParam();
    proxy->inject(1, c.fault);
    // Bounds, not deadlines, are under test: a loaded sanitizer build may be slow to connect.
    Settings s = settings();
    s.connectTimeoutMs = 30000;
    s.requestTimeoutMs = 60000;
    s.downloadTimeoutMs = 60000;
    const qint64 bound = c.listing ? s.maxListingBytes : s.maxImageBytes;
    auto m = manager(s);
    const qint64 peakBefore = peakResidentBytes();
    QElapsedTimer timer;
    timer.start();
    StoreError error;
    if (c.listing) {
        ListingOutcome outcome;
        EXPECT_TRUE(m->listFirmware(DeviceTypes::Corvellian, &outcome).isEmpty());
        EXPECT_FALSE(outcome.complete);
        error = outcome.error;
        EXPECT_EQ(error.kind, StoreErrorKind::Server) << error.description.toStdString();
        EXPECT_EQ(capture.lines().filter(QRegularExpression(QStringLiteral("^Error: "))).size(), 1);
    } else {
        const auto result = m->downloadFirmware(QStringLiteral("corvellian_v2.0.zip"));
        EXPECT_FALSE(result.location);
        ASSERT_TRUE(result.failed());
        error = *result.error;
        EXPECT_EQ(error.kind, StoreErrorKind::TooLarge) << error.description.toStdString();
        EXPECT_EQ(plainCause(error), QStringLiteral("the image is larger than 1 MiB"));
    }
    // Generous: at loopback speed the bound is reached in well under a second, while the
    // stall timer or the deadline would take 1 or 2.5 s.
    EXPECT_LT(timer.elapsed(), 20000);
    EXPECT_TRUE(error.description.contains(QStringLiteral("larger than"))) << error.description.toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();
    EXPECT_TRUE(connectionsClosedWithin(std::chrono::seconds(10)));
    // What left the proxy is the bound plus what kernel buffers held, not the 1.5 GB claimed.
    EXPECT_LT(proxy->generatedBytes(), bound + 64 * kMiB);
    const qint64 peakAfter = peakResidentBytes();
    std::printf("measured: %s stopped after %lld ms, %lld generated bytes sent, peak RSS +%lld KiB\n", c.name,
        static_cast<long long>(timer.elapsed()), static_cast<long long>(proxy->generatedBytes()),
        static_cast<long long>((peakAfter - peakBefore) / 1024));
    if (peakBefore > 0 && peakAfter > 0) {
        EXPECT_LT(peakAfter - peakBefore, 256 * kMiB);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BodyBounds,
    ::testing::Values(BoundCase { "ImageClaims1500MB", false, S3FaultProxy::Fault::endless(1500000000) },
        BoundCase { "ImageEndlessChunked", false, S3FaultProxy::Fault::endlessChunked() },
        BoundCase { "ListingClaims1500MB", true, S3FaultProxy::Fault::endless(1500000000) },
        BoundCase { "ListingEndlessChunked", true, S3FaultProxy::Fault::endlessChunked() }),
    [](const auto &info) { return std::string(info.param.name); });

// A store that keeps the stall timer happy with a byte now and then still fails at the
// request's overall deadline.
class Deadlines : public HostileStore, public ::testing::WithParamInterface<BoundCase> { };

TEST_P(Deadlines, DrippingStoreFailsAtTheDeadline)
{
    proxy->inject(1, GetParam().fault);
    auto m = manager(settings());
    QElapsedTimer timer;
    timer.start();
    StoreError error;
    if (GetParam().listing) {
        ListingOutcome outcome;
        EXPECT_TRUE(m->listFirmware(DeviceTypes::Corvellian, &outcome).isEmpty());
        EXPECT_FALSE(outcome.complete);
        error = outcome.error;
    } else {
        const auto result = m->downloadFirmware(QStringLiteral("corvellian_v2.0.zip"));
        EXPECT_FALSE(result.location);
        ASSERT_TRUE(result.failed());
        error = *result.error;
    }
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(error.kind, StoreErrorKind::Timeout) << error.description.toStdString();
    // The store did answer, only too slowly: the user is told the transfer timed out.
    EXPECT_EQ(error.detail, StoreErrorDetail::Deadline);
    EXPECT_EQ(plainCause(error), QStringLiteral("the transfer timed out after 2.5 s"));
    // Not the stall timer (1 s): the drip keeps that alive. Bounded above only generously.
    EXPECT_GE(elapsed, 2000) << "failed before the deadline: " << error.description.toStdString();
    EXPECT_LT(elapsed, 20000);
    EXPECT_GE(proxy->generatedBytes(), 3); // the store really did keep dripping
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_TRUE(connectionsClosedWithin(std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Table, Deadlines,
    ::testing::Values(BoundCase { "Listing", true, S3FaultProxy::Fault::drip(100000, 300) },
        BoundCase { "Image", false, S3FaultProxy::Fault::drip(100000, 300) }),
    [](const auto &info) { return std::string(info.param.name); });

QByteArray listingAnswer(const QByteArray &contents)
{
    const QByteArray body
        = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
          "<Name>corvellian</Name><Prefix>corvellian_v</Prefix><EncodingType>url</EncodingType>"
          "<IsTruncated>false</IsTruncated>"
        + contents + "</ListBucketResult>";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Keys that cannot be saved are left out before their HEAD; the good older image stays the
// newest one listed, and the listing is complete.
TEST_F(HostileStore, UnsavableKeysDoNotSpoilTheListing)
{
    QByteArray contents;
    for (const QByteArray &key : { QByteArray("corvellian_v1.7.zip"), QByteArray("corvellian_v9.9%01.zip"),
             QByteArray("corvellian_v9.8%2Fimage.zip"), QByteArray("corvellian_v9.7%0A.zip"),
             QByteArray("corvellian_v9.6") + QByteArray(250, 'a'), QByteArray("..") })
        contents += "<Contents><Key>" + key + "</Key><Size>1</Size></Contents>";
    proxy->inject(1, S3FaultProxy::Fault::answer(listingAnswer(contents)));
    // Nothing here is about deadlines: a loaded sanitizer build may take seconds to connect.
    Settings s = settings();
    s.connectTimeoutMs = 30000;
    s.stallTimeoutMs = 30000;
    s.requestTimeoutMs = 60000;
    ListingOutcome outcome;
    const auto entries = manager(s)->listFirmware(DeviceTypes::Corvellian, &outcome);
    EXPECT_EQ(filenames(entries), QStringList { QStringLiteral("corvellian_v1.7.zip") });
    EXPECT_TRUE(outcome.complete) << outcome.error.description.toStdString();
    EXPECT_EQ(
        proxy->requests().mid(1), QStringList { QStringLiteral("HEAD /corvellian/corvellian_v1.7.zip") });
    EXPECT_EQ(capture.lines().filter(QStringLiteral("Skipping object")).size(), 5)
        << capture.lines().join(u'\n').toStdString();
    EXPECT_TRUE(capture.lines().filter(QStringLiteral("Error")).isEmpty());
}

// The same through a real store that honours encoding-type=url: without it, the control
// character would make the whole page unreadable XML.
TEST(MotoHostileKeys, ControlCharacterKeyIsSkippedNotFatal)
{
    if (const QString why = S3TestServer::unavailableReason(S3ServerKind::Moto); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    auto catalog = S3Catalog::load(S3Catalog::fixturePath(QStringLiteral("default")));
    ASSERT_TRUE(catalog);
    S3TestServer server({ S3ServerKind::Moto, *catalog });
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    ASSERT_TRUE(server.putObject({ QStringLiteral("tessaline_update_V9.9\x01.zip"), "x", -1,
        { { QStringLiteral("corvellian_device"), QStringLiteral("tessaline") },
            { QStringLiteral("release_type"), QStringLiteral("release") },
            { QStringLiteral("version"), QStringLiteral("9.9") } } }));
    Settings s;
    s.bucket = server.bucket();
    s.region = server.region();
    s.accessKeyId = server.accessKeyId();
    s.secretAccessKey = server.secretAccessKey();
    s.endpoint = server.endpoint();
    diag::Capture capture;
    ListingOutcome outcome;
    const auto entries = awsManager(s).listFirmware(DeviceTypes::Tessaline, &outcome);
    EXPECT_TRUE(outcome.complete) << outcome.error.description.toStdString();
    EXPECT_EQ(filenames(entries),
        (QStringList {
            "tessaline_update_V1.3.zip", "tessaline_update_V1.2.zip", "tessaline_update_V1.1.zip" }));
    const QStringList skipped = capture.lines().filter(QStringLiteral("Skipping object"));
    ASSERT_EQ(skipped.size(), 1) << capture.lines().join(u'\n').toStdString();
    EXPECT_TRUE(skipped.first().contains(QStringLiteral("V9.9\\x01.zip"))) << skipped.first().toStdString();
}

// Rejected settings reach the caller in words, and the listing says it is incomplete rather
// than looking like an empty store.
TEST_F(HostileStore, RejectedSettingsMakeAnIncompleteListing)
{
    Settings s = settings();
    s.endpoint = QStringLiteral("http://127.0.0.1:99999");
    auto m = manager(s);
    EXPECT_EQ(m->configurationProblem(),
        QStringLiteral("the store endpoint in the settings is not a valid http(s) URL"));
    ListingOutcome outcome;
    EXPECT_TRUE(m->listFirmware(DeviceTypes::Corvellian, &outcome).isEmpty());
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.error.kind, StoreErrorKind::Configuration);
    EXPECT_EQ(proxy->requestCount(), 0);
}

} // namespace
