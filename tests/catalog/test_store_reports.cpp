// Update reports through the CRT client: against moto, which checks every signature (a PUT's body
// hash included) but mis-verifies percent-encoded keys and prefixes (see the S3 bench's MotoQuirks
// test), and against s3rver for keys with encoded station names and for the day listings. The
// fault proxy forwards no request bodies, so the PUTs are counted on the way out instead.
#include "Diag.h"
#include "S3TestServer.h"
#include "StoreReports.h"
#include "UpdateReports.h"
#include "aws/CrtS3Client.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace corvellian::test;

namespace {

HistoryRecord record(
    const QString &station, const QString &serial, const QString &target, const QString &outcome)
{
    HistoryRecord r;
    r.time = QDateTime::currentDateTimeUtc();
    r.appVersion = QStringLiteral("1.0.0");
    r.station = station;
    r.type = QStringLiteral("Corvellian");
    r.serial = serial;
    r.versionBefore = QStringLiteral("1.7");
    r.target = target;
    r.versionBack = outcome == QLatin1String("verified") ? target : QString();
    r.imageKey = QStringLiteral("corvellian_v%1.zip").arg(target);
    r.outcome = outcome;
    r.cause = QStringLiteral("none");
    r.durationMs = 42000;
    return r;
}

// The CRT client, with the PUTs it was asked for counted.
class CountingStore : public ObjectStore {
public:
    explicit CountingStore(std::shared_ptr<CrtS3Client> client)
        : m_client(std::move(client))
    {
    }
    StoreResult<ListPage> listObjects(const QString &b, const QString &p, const QString &t) override
    {
        return m_client->listObjects(b, p, t);
    }
    StoreResult<HeadResult> headObject(const QString &b, const QString &k) override
    {
        return m_client->headObject(b, k);
    }
    StoreResult<GetResult> getObject(
        const QString &b, const QString &k, const TransferProgress &p = {}) override
    {
        return m_client->getObject(b, k, p);
    }
    StoreResult<PutResult> putObject(const QString &b, const QString &k, const QByteArray &body,
        const QByteArray &type, const QDeadlineTimer &deadline, std::stop_token stop = {}) override
    {
        ++puts;
        return m_client->putObject(b, k, body, type, deadline, std::move(stop));
    }
    std::atomic<int> puts { 0 };

private:
    std::shared_ptr<CrtS3Client> m_client;
};

template <S3ServerKind Kind> class ReportsOn : public ::testing::Test {
protected:
    static inline S3TestServer *server = nullptr;
    static inline QString startError;

    static QString skipReason() { return S3TestServer::unavailableReason(Kind); }
    static void SetUpTestSuite()
    {
        if (!skipReason().isEmpty())
            return;
        auto catalog = S3Catalog::load(S3Catalog::fixturePath(QStringLiteral("default")));
        if (!catalog) {
            startError = QStringLiteral("cannot load the default catalog");
            return;
        }
        server = new S3TestServer({ Kind, *catalog });
        if (!server->start())
            startError = server->errorString();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    std::shared_ptr<CrtS3Client> client;
    std::shared_ptr<CountingStore> counted;
    QTemporaryDir state;
    diag::Capture lines;

    void SetUp() override
    {
        if (const QString why = skipReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();
        if (!server->isServing()) {
            ASSERT_TRUE(server->startServer());
        }
        server->clearFaults();
        newClient();
    }

    void newClient()
    {
        client = CrtS3Client::create(settings());
        ASSERT_TRUE(client);
        counted = std::make_shared<CountingStore>(client);
    }

    Settings settings() const
    {
        Settings s;
        s.bucket = server->bucket();
        s.region = server->region();
        s.accessKeyId = server->accessKeyId();
        s.secretAccessKey = server->secretAccessKey();
        s.endpoint = server->endpoint();
        s.connectTimeoutMs = 2000;
        s.stallTimeoutMs = 3000;
        s.requestTimeoutMs = 5000;
        return s;
    }

    ReportUploader uploader(const QString &dir = {}) const
    {
        return ReportUploader(counted, server->bucket(), ReportQueue(dir.isEmpty() ? state.path() : dir));
    }
    int puts() const { return counted->puts.load(); }
    QByteArray stored(const QString &key) const
    {
        auto got = client->getObject(server->bucket(), key);
        return got.ok() ? got.value->body : QByteArray();
    }
};

using OnMoto = ReportsOn<S3ServerKind::Moto>;
using OnS3rver = ReportsOn<S3ServerKind::S3rverHttp>;

TEST_F(OnMoto, ARunsRecordIsInTheStore)
{
    const HistoryRecord r = record(QStringLiteral("lab-1"), QStringLiteral("00A1B2"), "1.8", "verified");
    const ReportUploader up = uploader();
    ASSERT_TRUE(up.add(r));
    const FlushResult sent = up.flush();
    ASSERT_FALSE(sent.error) << sent.error->description.toStdString();
    EXPECT_EQ(sent.sent, 1);
    const QString key = reportOf(r).key;
    ASSERT_EQ(puts(), 1);
    const auto back = parseHistoryLine(stored(key));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    EXPECT_TRUE(up.queue().pending().isEmpty());
}

TEST_F(OnMoto, RefusedThenAcceptedIsSentOnce)
{
    const HistoryRecord r = record(QStringLiteral("lab-2"), QStringLiteral("00C3"), "1.8", "failed");
    const QString key = reportOf(r).key;
    ASSERT_TRUE(server->injectFault({ QStringLiteral("PUT"), key, 403, 0, -1 }));
    const ReportUploader up = uploader();
    up.add(r);
    const FlushResult refused = up.flush();
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->kind, StoreErrorKind::Denied);
    EXPECT_EQ(refused.error->httpStatus, 403);
    EXPECT_EQ(up.queue().pending().size(), 1);
    EXPECT_TRUE(stored(key).isEmpty());

    server->clearFaults();
    EXPECT_EQ(up.flush().sent, 1);
    EXPECT_EQ(up.flush().sent, 0);
    // One refused, one accepted.
    EXPECT_EQ(puts(), 2);
    EXPECT_EQ(parseHistoryLine(stored(key)), r);
}

TEST_F(OnMoto, UnreachableThenReachableIsSentOnce)
{
    const HistoryRecord r = record(QStringLiteral("lab-3"), QStringLiteral("00D4"), "1.9", "not-back");
    const ReportUploader up = uploader();
    up.add(r);
    ASSERT_TRUE(server->stopServer());
    const FlushResult offline = up.flush();
    ASSERT_TRUE(offline.error);
    EXPECT_EQ(offline.sent, 0);
    EXPECT_EQ(up.queue().pending().size(), 1);

    ASSERT_TRUE(server->startServer());
    // As the next start does: a new client, the same queue.
    newClient();
    EXPECT_EQ(uploader().flush().sent, 1);
    EXPECT_EQ(uploader().flush().sent, 0);
    EXPECT_EQ(puts(), 1);
    EXPECT_EQ(parseHistoryLine(stored(reportOf(r).key)), r);
}

// Whether a credential can reach a report is tested where one can: cli.reports_road runs the
// program with real credentials and searches what reached the store.
TEST_F(OnS3rver, TwoStationsSummed)
{
    QTemporaryDir other;
    const ReportUploader a = uploader();
    const ReportUploader b = uploader(other.path());
    // A station name that must be encoded to stay one segment of the key.
    a.add(record(QStringLiteral("sum-a/../ü"), QStringLiteral("0001"), "3.1", "verified"));
    a.add(record(QStringLiteral("sum-a/../ü"), QStringLiteral("0002"), "3.1", "failed"));
    b.add(record(QStringLiteral("sum-b"), QStringLiteral("0003"), "3.1", "verified"));
    b.add(record(QStringLiteral("sum-b"), QStringLiteral("0004"), "3.1", "other-version"));
    b.add(record(QStringLiteral("sum-b"), QStringLiteral("0005"), "3.0", "in-bootloader"));
    ASSERT_EQ(a.flush().sent, 2);
    ASSERT_EQ(b.flush().sent, 3);

    const QDate today = QDateTime::currentDateTimeUtc().date();
    const auto fetched = storereports::fetchReports(
        *client, server->bucket(), today.addDays(-1), today, 8, QDeadlineTimer(std::chrono::seconds(30)));
    ASSERT_FALSE(fetched.error) << fetched.error->description.toStdString();
    EXPECT_EQ(fetched.oversized + fetched.unreadable, 0);
    QList<QByteArray> ours;
    for (const QByteArray &body : fetched.bodies) {
        const auto r = parseHistoryLine(body);
        if (r && r->station.startsWith(QLatin1String("sum-")))
            ours.append(body);
    }
    const ReportSummary s = summarizeReports(ours);
    ASSERT_EQ(s.versions.size(), 2);
    EXPECT_EQ(
        s.versions[0], (VersionSummary { "3.1", 4, 2, 1, 1, { QStringLiteral("sum-a/../ü"), "sum-b" } }));
    EXPECT_EQ(s.versions[1], (VersionSummary { "3.0", 1, 0, 1, 0, { "sum-b" } }));
}

// A store that takes the connection and never answers: TCP (the PUT waits for its answer) or
// TLS (it waits for the handshake, so for its connection). A stop ends the PUT under way at
// once, far before its own timers would.
struct SilentCase {
    const char *name;
    bool tls;
};

class SilentStore : public ::testing::TestWithParam<SilentCase> { };

TEST_P(SilentStore, AStopEndsThePutUnderWayAtOnce)
{
    // Listening but never accepting: the kernel completes the handshake and keeps what is sent.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);

    Settings settings;
    settings.bucket = QStringLiteral("corvellian");
    settings.region = QStringLiteral("eu-west-2");
    settings.accessKeyId = QStringLiteral("S3RVER");
    settings.secretAccessKey = QStringLiteral("S3RVER");
    settings.endpoint = QStringLiteral("%1://127.0.0.1:%2")
                            .arg(GetParam().tls ? QStringLiteral("https") : QStringLiteral("http"))
                            .arg(ntohs(address.sin_port));
    settings.connectTimeoutMs = 20000;
    settings.stallTimeoutMs = 20000;
    settings.requestTimeoutMs = 30000;
    auto client = CrtS3Client::create(settings);
    ASSERT_TRUE(client);
    auto counted = std::make_shared<CountingStore>(client);
    QTemporaryDir state;
    const ReportUploader up(counted, settings.bucket, ReportQueue(state.path()));
    ASSERT_TRUE(up.add(record(QStringLiteral("lab-9"), QStringLiteral("0009"), "1.8", "verified")));

    std::stop_source stop;
    FlushResult result;
    std::jthread flushing([&] { result = up.flush(stop.get_token()); });
    // The first bytes (the request, or the TLS hello) say that the PUT now waits on the store.
    pollfd waiting { listener, POLLIN, 0 };
    ASSERT_EQ(::poll(&waiting, 1, 30000), 1);
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    pollfd sent { connection, POLLIN, 0 };
    ASSERT_EQ(::poll(&sent, 1, 30000), 1);
    EXPECT_EQ(counted->puts.load(), 1);
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    flushing.join();
    const auto took = std::chrono::steady_clock::now() - stopped;
    ::close(connection);
    ::close(listener);
    // The stop wakes the PUT's wait; its timers are 20 s away.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_FALSE(result.error) << "a stop at quit is no refusal";
    EXPECT_EQ(result.sent, 0);
    EXPECT_EQ(up.queue().pending().size(), 1) << "the report goes next time";
}

INSTANTIATE_TEST_SUITE_P(Table, SilentStore,
    ::testing::Values(SilentCase { "AnswerAwaited", false }, SilentCase { "HandshakeAwaited", true }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
