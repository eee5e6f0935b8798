// awsManager with the CRT client against s3rver on loopback, through the fault proxy, which
// also records what was asked of the server.
#include "AppState.h"
#include "Diag.h"
#include "S3FaultProxy.h"
#include "S3TestServer.h"
#include "aws/CrtS3Client.h"
#include "awsManager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace corvellian::test;

namespace {

// Keeps the order of the entries, so comparing the result with a written list checks the sorting
// as well as which images are present.
QStringList filenames(const QList<aws_object> &entries)
{
    QStringList out;
    for (const auto &e : entries)
        out << e->filename;
    return out;
}

// An empty string means the server can run here. The suite set-up and the set-up of each test both
// ask, so a machine that cannot run it reports skips instead of failures.
QString skipReason()
{
    return S3TestServer::unavailableReason(S3ServerKind::S3rverHttp);
}

// One server lives for a whole suite, while each test gets a new proxy and a new download
// directory. Request numbers therefore start at 1 in each test, and the recorded requests and
// connection counts belong to that test alone.
class S3rverStore : public ::testing::Test {
protected:
    // Owned by SetUpTestSuite and TearDownTestSuite. The derived fixtures share this one static
    // pointer, each filling it for its own suite. It stays null when the suite is skipped or the
    // catalog does not load.
    static inline S3TestServer *server = nullptr;
    // Carries a failure from the suite set-up to SetUp, where an assertion reports it for each
    // test that depends on the server.
    static inline QString startError;

    // GoogleTest runs this once per suite, and the parameterised fixtures inherit it, so each of
    // those suites starts a server of its own.
    static void SetUpTestSuite()
    {
        if (!skipReason().isEmpty())
            return;
        auto catalog = S3Catalog::load(S3Catalog::fixturePath(QStringLiteral("default")));
        if (!catalog) {
            startError = QStringLiteral("cannot load the default catalog");
            return;
        }
        // The object is kept even when start() fails, so that its error text can be read.
        // TearDownTestSuite frees it either way.
        server = new S3TestServer({ S3ServerKind::S3rverHttp, *catalog });
        if (!server->start())
            startError = server->errorString();
    }
    static void TearDownTestSuite()
    {
        // Deleting a null pointer does nothing, which covers a suite that was skipped. The reset
        // matters because the next suite uses the same static member.
        delete server;
        server = nullptr;
    }

    // Outlives the managers a test makes as locals, since the fixture is destroyed after the test
    // body has ended.
    std::unique_ptr<S3FaultProxy> proxy;
    // New for each test, so the checks that the directory is empty see only what that test left
    // behind.
    QTemporaryDir downloads;

    void SetUp() override
    {
        // A skip here keeps the test body from running. TearDown still runs, so it must not touch
        // the proxy, which has not been made yet.
        if (const QString why = skipReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // Has to come before the proxy is made: with a catalog that did not load, the server
        // pointer is null and the next line would dereference it.
        ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();
        proxy = std::make_unique<S3FaultProxy>(server->host(), server->port());
        ASSERT_TRUE(proxy->start()) << proxy->errorString().toStdString();
    }
    // The application state is shared by the whole process. Without this reset, a case that turns
    // developer mode on would let internal images into the listings of later tests.
    void TearDown() override { AppState::shared().setDevModeEnabled(false); }

    // Needs a running proxy, because the endpoint is taken from it. Tests that want a stall to end
    // quickly pass a small stallMs: 1000 ends a silent request in about a second, well inside
    // their 8 second limit.
    Settings settings(int stallMs = 5000) const
    {
        Settings s;
        s.bucket = server->bucket();
        s.region = server->region();
        s.accessKeyId = server->accessKeyId();
        s.secretAccessKey = server->secretAccessKey();
        // The one address that is not the server's own. Going through the proxy is what lets a
        // test record requests and inject faults.
        s.endpoint = proxy->endpoint();
        s.connectTimeoutMs = 2000;
        s.stallTimeoutMs = stallMs;
        // The faults below pick requests by number, which only one-by-one HEADs keep stable;
        // the concurrent ones pick them by request line.
        s.maxRequestsInFlight = 1;
        return s;
    }

    std::unique_ptr<awsManager> manager(int stallMs = 5000)
    {
        auto m = std::make_unique<awsManager>(settings(stallMs));
        m->setDownloadDirectory(downloads.path());
        return m;
    }

    // Returns whole request lines in the order they were recorded, such as "HEAD
    // /corvellian/corvellian_v1.10.zip". With one request in flight this is the key order, and a
    // line can be handed to injectFor as it is.
    QStringList heads() const
    {
        return proxy->requests().filter(QRegularExpression(QStringLiteral("^HEAD ")));
    }
};

// One row of the catalog table. The name becomes part of the test name, so it must be unique and
// made of letters, digits or underscores. The expected list is in listing order, not just a set.
struct ContentCase {
    const char *name;
    DeviceTypes type;
    bool devMode;
    QStringList expected;
};

class S3rverCatalog : public S3rverStore, public ::testing::WithParamInterface<ContentCase> { };

TEST_P(S3rverCatalog, ListsAdmittedImagesNewestFirst)
{
    const auto &c = GetParam();
    AppState::shared().setDevModeEnabled(c.devMode);
    // Has to exist before the listing starts, since the checks below read the lines logged while
    // it runs.
    diag::Capture capture;
    const auto entries = manager()->listFirmware(c.type);
    EXPECT_EQ(filenames(entries), c.expected);
    for (const auto &e : entries) {
        EXPECT_TRUE(e->loaded);
        EXPECT_EQ(e->type, c.type);
    }
    // Ties the log to the result: one such line per listed image, and so none for the case that
    // expects an empty list.
    EXPECT_EQ(capture.lines().filter(QStringLiteral("Release Type: ")).size(), c.expected.size());
    EXPECT_TRUE(capture.lines().filter(QStringLiteral("Error")).isEmpty())
        << capture.lines().join(u'\n').toStdString();
}

// The expected order compares version parts as numbers: v1.10 stands above v1.9, and v1.7.2 above
// v1.7. Developer mode adds to the same lists without reordering them: the first type grows from
// 10 images to 12 with the internal and the R&D one, Tessaline from 3 to 4. Other tests here rely
// on the 10 and the 3, so a change to the default catalog must be carried over to them.
INSTANTIATE_TEST_SUITE_P(DefaultCatalog, S3rverCatalog,
    ::testing::Values(
        ContentCase { "Corvellian", DeviceTypes::Corvellian, false,
            { "corvellian_v2.1-beta.zip", "corvellian_v2.0+hotfix.zip", "corvellian_v2.0 copy.zip",
                "corvellian_v2.0.zip", "corvellian_v1.10.zip", "corvellian_v1.9.zip",
                "corvellian_v1.8 Überarbeitung é.zip", "corvellian_v1.7.2.zip", "corvellian_v1.7.zip",
                "corvellian_v1.6-noversion.zip" } },
        ContentCase { "CorvellianDevMode", DeviceTypes::Corvellian, true,
            { "corvellian_v2.2-internal.zip", "corvellian_v2.1-beta.zip", "corvellian_v2.0+hotfix.zip",
                "corvellian_v2.0 copy.zip", "corvellian_v2.0.zip", "corvellian_v1.10.zip",
                "corvellian_v1.9 R&D <test>.zip", "corvellian_v1.9.zip",
                "corvellian_v1.8 Überarbeitung é.zip", "corvellian_v1.7.2.zip", "corvellian_v1.7.zip",
                "corvellian_v1.6-noversion.zip" } },
        ContentCase { "Tessaline", DeviceTypes::Tessaline, false,
            { "tessaline_update_V1.3.zip", "tessaline_update_V1.2.zip", "tessaline_update_V1.1.zip" } },
        ContentCase { "TessalineDevMode", DeviceTypes::Tessaline, true,
            { "tessaline_update_V2.0.zip", "tessaline_update_V1.3.zip", "tessaline_update_V1.2.zip",
                "tessaline_update_V1.1.zip" } },
        ContentCase {
            "Dfu", DeviceTypes::DFU, false, { "dfu_bootloader_1.1-beta.zip", "dfu_bootloader_1.0.zip" } },
        ContentCase { "None", DeviceTypes::None, true, {} }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(S3rverStore, RequestsFollowTheLayout)
{
    // One manager serves both listings below, since the connection count is only meaningful while
    // the same client is kept.
    auto m = manager();
    m->listFirmware(DeviceTypes::None);
    EXPECT_EQ(proxy->requestCount(), 0);

    m->listFirmware(DeviceTypes::Corvellian);
    // A copy, so it still holds the first listing's requests after the records are cleared further
    // down.
    const QStringList requests = proxy->requests();
    ASSERT_FALSE(requests.isEmpty());
    EXPECT_EQ(requests.first(),
        QStringLiteral("GET /corvellian?encoding-type=url&list-type=2&prefix=corvellian_v"));
    // Folder markers get no HeadObject; every other listed key gets exactly one, keys encoded once.
    EXPECT_FALSE(requests.contains(QStringLiteral("HEAD /corvellian/corvellian_v/")));
    // This image is shown in developer mode only, which is off here, yet its HEAD is still sent.
    // Whether it is admitted is decided after its HEAD, not from the key.
    EXPECT_TRUE(
        requests.contains(QStringLiteral("HEAD /corvellian/corvellian_v1.9%20R%26D%20%3Ctest%3E.zip")));
    EXPECT_TRUE(requests.contains(QStringLiteral("HEAD /corvellian/corvellian_v2.0%2Bhotfix.zip")));
    // 19 keys are asked about although only 10 images end up in the listing; the rest are dropped
    // after their answers are in.
    EXPECT_EQ(heads().size(), 19);
    // One kept-alive connection serves the whole listing.
    EXPECT_EQ(proxy->connectionCount(), 1);

    // Without this, first() below would still return the request of the previous listing.
    proxy->clearRecords();
    m->listFirmware(DeviceTypes::DFU);
    // The DFU listing sends an empty prefix and so gets the whole bucket, which is why the number
    // of HEADs is worked out from the catalog's size.
    EXPECT_EQ(
        proxy->requests().first(), QStringLiteral("GET /corvellian?encoding-type=url&list-type=2&prefix="));
    // All but the marker and "notes/readme.txt", which can never be saved as a file.
    EXPECT_EQ(heads().size(), static_cast<int>(server->catalog().objects.size()) - 2);
    EXPECT_FALSE(requests.contains(QStringLiteral("HEAD /corvellian/notes/readme.txt")));
}

TEST_F(S3rverStore, SignsWithCredentialsAndSendsUnsignedWithout)
{
    manager()->listFirmware(DeviceTypes::Tessaline);
    const QList<QByteArray> signedHeads = proxy->requestHeads();
    ASSERT_FALSE(signedHeads.isEmpty());
    // Covers the listing request as well as each HEAD, so a request type that went out unsigned
    // would be caught.
    for (const QByteArray &head : signedHeads) {
        // Header names may be written in any case, so the request is lowered first and the
        // expected texts below are in lower case.
        const QByteArray lower = head.toLower();
        EXPECT_TRUE(lower.contains("\r\nauthorization: aws4-hmac-sha256 credential=s3rver/"))
            << head.toStdString();
        EXPECT_TRUE(lower.contains("/eu-west-2/s3/aws4_request")) << head.toStdString();
        // Listing and HEAD requests have no body, so the same payload hash is expected in all of
        // them.
        EXPECT_TRUE(lower.contains(
            "\r\nx-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
        // The proxy's port is chosen at run time, so the expected header is built here. The Host
        // header has to include it, as the port is not the default one for HTTP.
        EXPECT_TRUE(
            lower.contains(QStringLiteral("\r\nhost: 127.0.0.1:%1\r\n").arg(proxy->port()).toLatin1()));
    }

    proxy->clearRecords();
    // Only the two key fields are emptied; bucket, region and endpoint stay the same, so the
    // missing credentials alone explain the missing header.
    Settings anonymous = settings();
    anonymous.accessKeyId.clear();
    anonymous.secretAccessKey.clear();
    diag::Capture capture;
    EXPECT_EQ(awsManager(anonymous).listFirmware(DeviceTypes::Tessaline).size(), 3); // s3rver serves anyone
    const QList<QByteArray> plainHeads = proxy->requestHeads();
    ASSERT_FALSE(plainHeads.isEmpty());
    for (const QByteArray &head : plainHeads)
        EXPECT_FALSE(head.toLower().contains("authorization:")) << head.toStdString();
}

TEST_F(S3rverStore, ThirdHeadFailingGivesFirstTwoAndOneErrorLine)
{
    proxy->inject(4, S3FaultProxy::Fault::withStatus(500)); // request 1 lists, 2-4 are heads
    diag::Capture capture;
    const auto entries = manager()->listFirmware(DeviceTypes::Corvellian);
    // Keys arrive in byte order, where "v1.10" sorts before "v1.6" because '1' comes before '6'.
    // The first two HEADs are therefore for these two images, and the newer versions later in key
    // order are never reached.
    EXPECT_EQ(filenames(entries), (QStringList { "corvellian_v1.10.zip", "corvellian_v1.6-noversion.zip" }));
    // One listing and three HEADs. A fifth request would mean that the 500 was retried or that the
    // listing went on after the failure.
    EXPECT_EQ(proxy->requestCount(), 4);
    const QStringList errors = capture.lines().filter(QRegularExpression(QStringLiteral("^Error: ")));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().contains(QStringLiteral("500"))) << errors.first().toStdString();
}

// One fault and what the listing must make of it. Entries gathered before the fault are kept, and
// a fault that the client recovers from must leave no error line.
struct FaultCase {
    const char *name;
    // Counted from 1 in order of arrival at the proxy: 1 is the listing page, 2 the first HEAD and
    // 3 the second.
    int request;
    S3FaultProxy::Fault fault;
    int expectedEntries; // -1: the full listing
    bool errorLine;
};

class S3rverListingFaults : public S3rverStore, public ::testing::WithParamInterface<FaultCase> { };

TEST_P(S3rverListingFaults, EndWithWhatWasGathered)
{
    const auto &c = GetParam();
    proxy->inject(c.request, c.fault);
    diag::Capture capture;
    QElapsedTimer timer;
    timer.start();
    // The stall limit of 1000 ms is tied to the table below: a stalled request must run into it,
    // while the 600 ms delay must stay under it.
    const auto entries = manager(1000)->listFirmware(DeviceTypes::Corvellian);
    EXPECT_LT(timer.elapsed(), 8000) << "a fault must not hold the listing";
    // 10 is the full listing of this type with developer mode off, as in the catalog table above.
    EXPECT_EQ(entries.size(), c.expectedEntries < 0 ? 10 : c.expectedEntries);
    EXPECT_EQ(
        capture.lines().filter(QRegularExpression(QStringLiteral("^Error: "))).size(), c.errorLine ? 1 : 0)
        << capture.lines().join(u'\n').toStdString();
}

// A fault on request 1 leaves nothing to list, and a page cut short counts as no page at all. A
// stall on request 3 keeps the one image whose HEAD, request 2, was already answered. The dropped
// connection and the 600 ms delay are both recovered from, so they expect the full 10 and no error
// line.
INSTANTIATE_TEST_SUITE_P(Table, S3rverListingFaults,
    ::testing::Values(FaultCase { "ListAnswers500", 1, S3FaultProxy::Fault::withStatus(500), 0, true },
        FaultCase { "ListAnswers403", 1, S3FaultProxy::Fault::withStatus(403), 0, true },
        FaultCase { "ListCutMidBody", 1, S3FaultProxy::Fault::cutResponse(400), 0, true },
        FaultCase { "ListStalls", 1, S3FaultProxy::Fault::stall(), 0, true },
        FaultCase { "HeadStalls", 3, S3FaultProxy::Fault::stall(), 1, true },
        // A kept-alive connection found dead on reuse is retried once on a fresh one.
        FaultCase { "HeadConnectionDropped", 3, S3FaultProxy::Fault::closeOnArrival(), -1, false },
        FaultCase { "SlowButAliveHead", 3, S3FaultProxy::Fault::delay(600), -1, false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(S3rverStore, SecondDropInARowIsAnError)
{
    // Request 3 is the second HEAD, sent on the reused connection. Its single retry arrives as
    // request 4 and is dropped too, so the listing ends with only the first HEAD's image. Arming
    // request 3 alone would end in the full listing.
    proxy->inject(3, S3FaultProxy::Fault::closeOnArrival());
    proxy->inject(4, S3FaultProxy::Fault::closeOnArrival());
    diag::Capture capture;
    const auto entries = manager()->listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(filenames(entries), QStringList { "corvellian_v1.10.zip" });
    EXPECT_EQ(capture.lines().filter(QRegularExpression(QStringLiteral("^Error: "))).size(), 1);
}

TEST_F(S3rverStore, ServerRestartBetweenListingsIsSurvived)
{
    // s3rver's own idle timeout would close the connection too; held open, only the client can.
    proxy->holdIdleConnections(true);
    // The same manager is used throughout, because its pooled connection has to survive from one
    // listing to the next for the test to mean anything.
    auto m = manager();
    EXPECT_EQ(m->listFirmware(DeviceTypes::Tessaline).size(), 3);
    proxy->dropConnections(); // the kept-alive connection is gone without notice to the pool
    EXPECT_EQ(m->listFirmware(DeviceTypes::Tessaline).size(), 3);
    ASSERT_EQ(proxy->openConnectionCount(), 1);
    // The pool lets go of the idle connection itself, well before this bound.
    EXPECT_TRUE(proxy->waitForOpenConnections(0, std::chrono::seconds(30)))
        << "the idle connection was never closed by the client";
    // Read only after the idle connection has closed. The count covers connections made so far,
    // not open ones, so exactly one more shows that the next listing opened a new one.
    const int connections = proxy->connectionCount();
    EXPECT_EQ(m->listFirmware(DeviceTypes::Tessaline).size(), 3);
    EXPECT_EQ(proxy->connectionCount(), connections + 1) << "the next listing needs a new connection";
}

TEST_F(S3rverStore, DownloadsVerifyIntoRunDirectories)
{
    auto m = manager();
    const S3Object *big = server->catalog().find(QStringLiteral("corvellian_v2.0.zip"));
    ASSERT_NE(big, nullptr);
    // A file of that name left by someone else is neither used nor touched.
    QFile old(downloads.filePath(big->key));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // One mebibyte of filler under the very name about to be downloaded. The size check further
    // down shows that it was not overwritten.
    old.write(QByteArray(1 << 20, 'x'));
    old.close();

    QList<std::pair<qint64, qint64>> reports;
    // Each report gives the bytes received so far and the expected total; the last one must have
    // both equal to the size of the object.
    const auto result = m->downloadFirmware(big->key, [&](qint64 received, qint64 total) {
        reports.append({ received, total });
    });
    ASSERT_TRUE(result.location) << (result.error ? result.error->description.toStdString() : "no location");
    EXPECT_NE(*result.location, downloads.filePath(big->key));
    // Going up twice from the file must lead to the download directory: the image lies in a
    // directory of its own, one level below.
    EXPECT_EQ(QFileInfo(QFileInfo(*result.location).path()).path(), downloads.path());
    QFile f(*result.location);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), big->content());
    EXPECT_EQ(QFileInfo(old.fileName()).size(), 1 << 20);
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_EQ(reports.last(), (std::pair<qint64, qint64> { big->content().size(), big->content().size() }));
    // Must remove the directory made for this download as well as the image, which is why the next
    // check looks at the parent path.
    m->discardDownload(*result.location);
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(*result.location).path()));

    for (const char *odd : { "corvellian_v1.9 R&D <test>.zip", "corvellian_v1.8 Überarbeitung é.zip",
             "corvellian_v2.0+hotfix.zip" }) {
        // The literals hold characters outside ASCII, so they are read as UTF-8. The keys cover a
        // space, '&', angle brackets, accented letters and '+', each of which would ask for
        // another object if encoded wrongly or twice.
        const QString key = QString::fromUtf8(odd);
        const auto r = m->downloadFirmware(key);
        ASSERT_TRUE(r.location) << odd;
        QFile g(*r.location);
        ASSERT_TRUE(g.open(QIODevice::ReadOnly));
        EXPECT_EQ(g.readAll(), server->catalog().find(key)->content()) << odd;
    }
}

TEST_F(S3rverStore, DownloadKeyCases)
{
    auto m = manager();
    // A key that can never be a local file is refused before the request.
    for (const char *key : { "notes/readme.txt", "../escape.zip", "/tmp/abs.zip", ".." }) {
        const auto r = m->downloadFirmware(QString::fromLatin1(key));
        ASSERT_TRUE(r.failed()) << key;
        EXPECT_EQ(r.error->kind, StoreErrorKind::Refused) << key;
    }
    // Checked before the next download, which does send a request. The directory check below it
    // shows that a refused key does not leave an empty directory behind either.
    EXPECT_EQ(proxy->requestCount(), 0);
    EXPECT_TRUE(QDir(downloads.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    // A well-formed name that the catalog does not hold, so unlike the keys above it reaches the
    // server and comes back as its 404.
    const auto missing = m->downloadFirmware(QStringLiteral("corvellian_v0.0-missing.zip"));
    ASSERT_TRUE(missing.failed());
    EXPECT_EQ(missing.error->httpStatus, 404);
    // The description begins with the error code from the server's answer, not just the HTTP
    // status.
    EXPECT_TRUE(missing.error->description.startsWith(QStringLiteral("NoSuchKey")))
        << missing.error->description.toStdString();
    EXPECT_EQ(missing.error->kind, StoreErrorKind::NotFound);
}

// Has no expected outcome of its own: whatever the fault, the download must fail and leave nothing
// on disk.
struct DownloadFault {
    const char *name;
    S3FaultProxy::Fault fault;
};

class S3rverDownloadFaults : public S3rverStore, public ::testing::WithParamInterface<DownloadFault> { };

TEST_P(S3rverDownloadFaults, NeverLeaveADamagedImage)
{
    // A download sends no listing or HEAD first, so the GET for the image is request 1.
    proxy->inject(1, GetParam().fault);
    QElapsedTimer timer;
    timer.start();
    const auto result = manager(1000)->downloadFirmware(QStringLiteral("corvellian_v2.0.zip"));
    EXPECT_LT(timer.elapsed(), 8000);
    EXPECT_TRUE(result.failed());
    EXPECT_FALSE(result.location);
    // Hidden entries are included, so a partial file under a dotted name would be found as well.
    EXPECT_TRUE(
        QDir(downloads.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
}

// The two cut cases differ in where the answer ends: after 40 bytes the headers are still
// incomplete, after 100000 part of the image has already been delivered and may have been written.
INSTANTIATE_TEST_SUITE_P(Table, S3rverDownloadFaults,
    ::testing::Values(DownloadFault { "Status500", S3FaultProxy::Fault::withStatus(500) },
        DownloadFault { "CutInHeaders", S3FaultProxy::Fault::cutResponse(40) },
        DownloadFault { "CutMidBody", S3FaultProxy::Fault::cutResponse(100000) },
        DownloadFault { "Stall", S3FaultProxy::Fault::stall() }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(S3rverStore, NoServerGivesEmptyListingAndFailedDownload)
{
    // Has to be taken while the proxy exists, since settings() reads its endpoint; the port is
    // read before the reset for the same reason.
    Settings s = settings();
    s.endpoint = QStringLiteral("http://127.0.0.1:%1").arg(proxy->port());
    proxy.reset(); // nothing listens there now
    awsManager m(s);
    m.setDownloadDirectory(downloads.path());
    diag::Capture capture;
    EXPECT_TRUE(m.listFirmware(DeviceTypes::Corvellian).isEmpty());
    const QStringList lines = capture.lines();
    // Exactly one line in all: the failed listing is reported once, with no release lines and no
    // second message.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Error: "))) << lines.first().toStdString();
    const auto dl = m.downloadFirmware(QStringLiteral("corvellian_v1.7.zip"));
    EXPECT_TRUE(dl.failed());
}

TEST_F(S3rverStore, NoBucketIsAnErrorLine)
{
    Settings s = settings();
    s.bucket = QStringLiteral("no-such-bucket");
    awsManager m(s);
    diag::Capture capture;
    EXPECT_TRUE(m.listFirmware(DeviceTypes::Corvellian).isEmpty());
    // Compares the whole log, so it fixes both the format, which is the code, a colon and the
    // server's message, and that nothing else is logged.
    EXPECT_EQ(capture.lines(),
        QStringList { QStringLiteral("Error: NoSuchBucket: The specified bucket does not exist") });
}

TEST_F(S3rverStore, ConcurrentListingAndDownloadShareTheClient)
{
    auto m = manager();
    QList<aws_object> listed;
    FirmwareDownload downloaded;
    // Each thread writes only its own result, and both results are read after the joins, so the
    // test needs no lock. What runs at the same time is the one manager and its client.
    std::thread lister([&] { listed = m->listFirmware(DeviceTypes::Corvellian); });
    std::thread loader([&] { downloaded = m->downloadFirmware(QStringLiteral("corvellian_v2.0.zip")); });
    lister.join();
    loader.join();
    EXPECT_EQ(listed.size(), 10);
    EXPECT_TRUE(downloaded.location);
}

// Uses its own server because it needs another catalog, and so repeats the skip check that the
// fixture would otherwise do. The concurrency setting is left at its default here, which is fine
// as no fault depends on request numbers.
TEST(S3rverPaging, SecondPageIsRead)
{
    if (const QString why = skipReason(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    auto catalog = S3Catalog::load(S3Catalog::fixturePath(QStringLiteral("paging")));
    ASSERT_TRUE(catalog);
    S3TestServer server({ S3ServerKind::S3rverHttp, *catalog });
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    S3FaultProxy proxy(server.host(), server.port());
    ASSERT_TRUE(proxy.start());
    Settings s;
    s.bucket = server.bucket();
    s.accessKeyId = server.accessKeyId();
    s.secretAccessKey = server.secretAccessKey();
    s.endpoint = proxy.endpoint();
    diag::Capture capture;
    const auto entries = awsManager(s).listFirmware(DeviceTypes::Corvellian);
    // More than the 1000 keys that S3 returns in one page, so 1101 entries can only come from
    // following the continuation to a second page.
    ASSERT_EQ(entries.size(), 1101);
    // Sorting has to cover the entries of both pages together; sorting each page by itself could
    // leave a newer image in the middle.
    EXPECT_EQ(entries.first()->filename, QStringLiteral("corvellian_v9.9.zip"));
    // Matches only listing requests, as the escaped question mark must follow the bucket name. The
    // many HEADs are left out of the count.
    const QStringList lists
        = proxy.requests().filter(QRegularExpression(QStringLiteral("^GET /corvellian\\?")));
    ASSERT_EQ(lists.size(), 2);
    EXPECT_TRUE(lists[1].contains(QStringLiteral("continuation-token="))) << lists[1].toStdString();
}

} // namespace

namespace {

// The real client with its HEADs overlapping: the same entries as one by one, and a failure
// keeps exactly what came before it in key order.
TEST_F(S3rverStore, ConcurrentHeadsGiveTheOneByOneResult)
{
    Settings many = settings();
    many.maxRequestsInFlight = 8;
    diag::Capture capture;
    const auto oneByOne = awsManager(settings()).listFirmware(DeviceTypes::Corvellian);
    // Must be read before the records are cleared. The run before it sent one HEAD at a time, so
    // index 2 is the third key, which cannot be told from the order of arrival once requests
    // overlap.
    const QStringList headsInKeyOrder = heads();
    ASSERT_GE(headsInKeyOrder.size(), 5);
    // The proxy's count keeps growing over the test, so only the difference shows what the
    // concurrent run opened.
    const int connectionsBefore = proxy->connectionCount();
    proxy->clearRecords();
    const auto concurrent = awsManager(many).listFirmware(DeviceTypes::Corvellian);
    EXPECT_EQ(filenames(concurrent), filenames(oneByOne));
    EXPECT_EQ(heads().size(), headsInKeyOrder.size());
    EXPECT_GT(proxy->connectionCount() - connectionsBefore, 1) << "HEADs went out over several connections";

    // The third key fails, the later ones answer (or are cancelled): the first two remain.
    proxy->injectFor(headsInKeyOrder[2], S3FaultProxy::Fault::withStatus(500));
    capture.take();
    const auto failed = awsManager(many).listFirmware(DeviceTypes::Corvellian);
    // The same two images as in the one-by-one test with a failing third HEAD, no matter which of
    // the overlapping requests answered first.
    EXPECT_EQ(filenames(failed), (QStringList { "corvellian_v1.10.zip", "corvellian_v1.6-noversion.zip" }));
    const QStringList errors = capture.lines().filter(QRegularExpression(QStringLiteral("^Error: ")));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().contains(QStringLiteral("500"))) << errors.first().toStdString();
}

// A request still in flight past a failure is given up at once, not waited out.
TEST_F(S3rverStore, AFailureCancelsTheStalledRequestsAfterIt)
{
    // A first run without faults, used only to learn the request lines in key order, so that each
    // fault below can be tied to a certain key.
    const QStringList keys = [&] {
        awsManager(settings()).listFirmware(DeviceTypes::Corvellian);
        return heads();
    }();
    ASSERT_GE(keys.size(), 6);
    proxy->clearRecords();
    // With a stall limit of 20 seconds, finishing within 10 can only come from cancelling the
    // stalled requests, not from their timers.
    Settings many = settings(20000);
    many.maxRequestsInFlight = 8;
    // By key: 0 answers normally, 1 answers after 300 ms, 2 fails with 503, and 3 onwards never
    // answer.
    for (qsizetype i = 3; i < keys.size(); ++i)
        proxy->injectFor(keys[i], S3FaultProxy::Fault::stall());
    proxy->injectFor(keys[1], S3FaultProxy::Fault::delay(300)); // the stalls are in flight by then
    proxy->injectFor(keys[2], S3FaultProxy::Fault::withStatus(503));
    diag::Capture capture;
    QElapsedTimer timer;
    timer.start();
    const auto entries = awsManager(many).listFirmware(DeviceTypes::Corvellian);
    EXPECT_LT(timer.elapsed(), 10000) << "well before the 20 s stall timer";
    // Keys 0 and 1. Key 1 answers late, probably after the failure of key 2 is known, but it comes
    // earlier in key order and so must still be waited for and kept.
    EXPECT_EQ(entries.size(), 2);
    // The cancelled requests must not add error lines of their own; only the failure that ended
    // the listing is reported.
    EXPECT_EQ(capture.lines().filter(QRegularExpression(QStringLiteral("^Error: "))).size(), 1);
}

// The listing's bound ends a check whatever the requests' own timers allow (here an hour): a
// page or a HEAD still under way then is cancelled and its connection closed.
struct BoundCase {
    const char *name;
    bool headStalls; // else the listing page does
};

class S3rverListingBound : public S3rverStore, public ::testing::WithParamInterface<BoundCase> { };

TEST_P(S3rverListingBound, RequestsInFlightEndAtTheBound)
{
    QStringList keys;
    if (GetParam().headStalls) {
        awsManager(settings()).listFirmware(DeviceTypes::Corvellian);
        keys = heads();
        ASSERT_GE(keys.size(), 3);
        // Tied to the request line, because the run above has already used up the low request
        // numbers and the HEADs below overlap.
        proxy->injectFor(keys[1], S3FaultProxy::Fault::stall());
    } else {
        // Nothing has been sent through this proxy yet, so request 1 is the listing page.
        proxy->inject(1, S3FaultProxy::Fault::stall());
    }
    // Clears only what was recorded; the fault armed above has to stay in place for the listing
    // below.
    proxy->clearRecords();
    // A stall limit of 10 minutes and a request deadline of an hour rule both out as the reason
    // for ending, which leaves the bound of 1500 ms.
    Settings s = settings(600000);
    s.requestTimeoutMs = 3600000;
    s.maxRequestsInFlight = 4;
    awsManager m(s);
    m.setListingBound(std::chrono::milliseconds(1500));
    diag::Capture capture;
    ListingOutcome outcome;
    QElapsedTimer timer;
    timer.start();
    const auto entries = m.listFirmware(DeviceTypes::Corvellian, &outcome);
    EXPECT_LT(timer.elapsed(), 20000) << "well before the stall timer and the request deadline";
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.error.kind, StoreErrorKind::Timeout) << outcome.error.description.toStdString();
    const QStringList errors = capture.lines().filter(QRegularExpression(QStringLiteral("^Error: ")));
    ASSERT_EQ(errors.size(), 1) << errors.join(u'\n').toStdString();
    EXPECT_TRUE(errors.first().contains(QStringLiteral("the listing took longer than")))
        << errors.first().toStdString();
    // Only what came before the stalled HEAD in key order is kept.
    EXPECT_LE(entries.size(), GetParam().headStalls ? 1 : 0);
    // Connections may still be closing when the listing returns, so the count is polled for up to
    // 10 seconds instead of being checked once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (proxy->openConnectionCount() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(proxy->openConnectionCount(), 0) << "the cancelled request's connection was closed";
}

INSTANTIATE_TEST_SUITE_P(Table, S3rverListingBound,
    ::testing::Values(BoundCase { "ListingPage", false }, BoundCase { "Head", true }),
    [](const auto &info) { return std::string(info.param.name); });

// Linux lists one directory per thread of the process there. Where that path does not exist, the
// result is 0 both before and during the listing, so the comparison holds without showing
// anything.
int threadCount()
{
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// HEADs in flight are carried by the event loop: no thread is parked per request.
TEST_F(S3rverStore, HeadsInFlightNeedNoThreadEach)
{
    const QStringList keys = [&] {
        awsManager(settings()).listFirmware(DeviceTypes::Corvellian); // the runtime is up after this
        return heads();
    }();
    ASSERT_GE(keys.size(), 8);
    // Each HEAD stays open for 400 ms, long enough for the sampler, which looks about every 10 ms,
    // to see several of them in flight.
    for (const QString &key : keys)
        proxy->injectFor(key, S3FaultProxy::Fault::delay(400));
    Settings many = settings();
    many.maxRequestsInFlight = 8;
    awsManager m(many);
    // Taken after the first run and after the manager is made, so the threads they start are not
    // counted as growth.
    const int before = threadCount();
    std::atomic<bool> done { false };
    std::atomic<int> peak { before };
    // Until the join below, only non-fatal checks may be used: an ASSERT that returned early would
    // destroy a thread still running and end the whole process.
    std::thread sampler([&] {
        while (!done) {
            // Only this thread writes the peak once it is running, so a separate load and store
            // cannot lose an update.
            peak = std::max(peak.load(), threadCount());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    diag::Capture capture;
    ListingOutcome outcome;
    const auto entries = m.listFirmware(DeviceTypes::Corvellian, &outcome);
    // Must be set before the join, as the sampler loops until it sees it.
    done = true;
    sampler.join();
    EXPECT_TRUE(outcome.complete) << outcome.error.description.toStdString();
    EXPECT_FALSE(entries.isEmpty());
    // The sampler itself and at most a resolver thread; eight parked requests would add seven.
    EXPECT_LE(peak - before, 3) << "threads went from " << before << " to " << peak.load();
}

// What the store says about the object's integrity, end to end through the client's headers.
struct IntegrityCase {
    const char *name;
    // Each header in it ends with its own line break, because the test puts the text straight in
    // front of the blank line that closes the headers.
    QByteArray headers; // besides the status line and Content-Length
    bool passes;
    // Read only when the case is expected to fail; cases that pass leave it at its default.
    StoreErrorKind kind = StoreErrorKind::Corrupt; // when it does not
};

class S3rverIntegrity : public S3rverStore, public ::testing::WithParamInterface<IntegrityCase> { };

TEST_P(S3rverIntegrity, ChecksumsAndEtagsAreReadAsS3Means)
{
    // The checksums in the table below belong to exactly these bytes, and the CRC64NVME values are
    // written out as constants. Changing this text means changing the table too.
    const QByteArray body = "firmware image bytes";
    // The proxy gives this answer itself, so the server's real object under that key does not
    // matter and each case controls the headers completely.
    proxy->inject(1,
        S3FaultProxy::Fault::answer("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n" + GetParam().headers + "\r\n" + body));
    const auto result = manager()->downloadFirmware(QStringLiteral("corvellian_v1.7.zip"));
    EXPECT_EQ(result.location.has_value(), GetParam().passes)
        << (result.error ? result.error->description.toStdString() : "");
    if (!GetParam().passes) {
        ASSERT_TRUE(result.failed());
        EXPECT_EQ(result.error->kind, GetParam().kind) << result.error->description.toStdString();
        EXPECT_TRUE(QDir(downloads.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }
    const QList<QByteArray> requestHeads = proxy->requestHeads();
    // One request only: a checksum that does not match is reported at once and not downloaded
    // again.
    ASSERT_EQ(requestHeads.size(), 1);
    // S3 returns the stored checksums only when asked with this header, so without it the checksum
    // cases would have nothing to compare in real use.
    EXPECT_TRUE(requestHeads.first().toLower().contains("x-amz-checksum-mode: enabled"));
}

// Base64, the form in which S3 sends its checksum headers, unlike the hex digits of an ETag.
QByteArray sha256Of(const QByteArray &b)
{
    return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toBase64();
}

// The form of the ETag for a plain single upload: the MD5 in hex, inside double quotes.
QByteArray md5Tag(const QByteArray &b)
{
    return "\"" + QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex() + "\"";
}

// The same wrong tag, md5Tag("other"), fails alone but passes next to a KMS or customer key
// header, since the ETag is then not the MD5 of the body. A part count such as "-4" has the same
// effect. A checksum header is still compared in those cases: the digest of "byteZ" instead of
// "bytes" must fail. An empty checksum is expected as a Server error, not as Corrupt.
INSTANTIATE_TEST_SUITE_P(Table, S3rverIntegrity,
    ::testing::Values(
        IntegrityCase { "PlainEtagRight", "ETag: " + md5Tag("firmware image bytes") + "\r\n", true },
        IntegrityCase { "PlainEtagWrong", "ETag: " + md5Tag("other") + "\r\n", false },
        IntegrityCase { "KmsWithANonMd5Etag",
            "ETag: " + md5Tag("other") + "\r\nx-amz-server-side-encryption: aws:kms\r\n", true },
        IntegrityCase { "CustomerKeyWithANonMd5Etag",
            "ETag: " + md5Tag("other") + "\r\nx-amz-server-side-encryption-customer-algorithm: AES256\r\n",
            true },
        IntegrityCase { "MultipartEtag", "ETag: \"0123456789abcdef0123456789abcdef-4\"\r\n", true },
        IntegrityCase { "Sha256Right",
            "ETag: " + md5Tag("other")
                + "\r\nx-amz-server-side-encryption: aws:kms\r\nx-amz-checksum-sha256: "
                + sha256Of("firmware image bytes") + "\r\nx-amz-checksum-type: FULL_OBJECT\r\n",
            true },
        IntegrityCase { "Sha256Wrong",
            "ETag: " + md5Tag("other")
                + "\r\nx-amz-server-side-encryption: aws:kms\r\nx-amz-checksum-sha256: "
                + sha256Of("firmware image byteZ") + "\r\n",
            false },
        // What S3 sends for an upload of today under KMS: a CRC64NVME and no MD5 ETag.
        IntegrityCase { "Crc64NvmeRight",
            "ETag: " + md5Tag("other")
                + "\r\nx-amz-server-side-encryption: aws:kms\r\nx-amz-checksum-crc64nvme: m4xfiwof2Qc=\r\n"
                  "x-amz-checksum-type: FULL_OBJECT\r\n",
            true },
        IntegrityCase { "Crc64NvmeWrong",
            "ETag: " + md5Tag("other")
                + "\r\nx-amz-server-side-encryption: aws:kms\r\nx-amz-checksum-crc64nvme: sz+9gENCcQk=\r\n"
                  "x-amz-checksum-type: FULL_OBJECT\r\n",
            false },
        IntegrityCase { "Crc64NvmeEmpty",
            "ETag: " + md5Tag("other")
                + "\r\nx-amz-server-side-encryption: aws:kms\r\nx-amz-checksum-crc64nvme: \r\n",
            false, StoreErrorKind::Server }),
    [](const auto &info) { return std::string(info.param.name); });

// The body reaches the sink in pieces as it arrives, never as one whole copy; a sink that
// stops ends the request.
TEST_F(S3rverStore, TheBodyIsStreamedIntoTheSink)
{
    // 4 << 20 is 4194304 bytes, large enough that the body is expected in more than one piece.
    S3Object object;
    object.key = QStringLiteral("streamed-4mb.bin");
    object.size = 4 << 20;
    ASSERT_TRUE(server->putObject(object));
    const S3Object *big = server->catalog().find(object.key);
    ASSERT_NE(big, nullptr);
    // The server is shared by the suite, so the extra object has to go again or it would show up
    // in later listings. A destructor does this even when an ASSERT leaves the test early.
    struct Removal {
        S3TestServer *server;
        ~Removal() { server->removeObject(QStringLiteral("streamed-4mb.bin")); }
    } removal { server };
    const auto client = CrtS3Client::create(settings());
    ASSERT_TRUE(client);
    // Keeps the received bytes and counts the calls, so that the order of begin and write and the
    // size of the pieces can be checked afterwards.
    struct Recorder : BodySink {
        QByteArray body;
        int begins = 0;
        int writesBeforeBegin = 0;
        qsizetype largest = 0;
        int writes = 0;
        // The write count starts at 1, so -1 never matches and the sink takes everything; 1 makes
        // it refuse right after the first piece.
        int stopAfter = -1;
        bool begin(const GetResult &) override
        {
            ++begins;
            return true;
        }
        bool write(const char *data, qsizetype size) override
        {
            // Adds one for each piece that arrives before begin has been called; the expected
            // total is 0.
            writesBeforeBegin += begins == 0;
            body.append(data, size);
            largest = std::max(largest, size);
            // Counts this piece first and then compares, so the piece that triggers the stop has
            // already been stored. Returning false is how the sink ends the request.
            return ++writes != stopAfter;
        }
    } whole;
    const auto got = client->getObjectInto(server->bucket(), big->key, whole);
    ASSERT_TRUE(got.ok()) << got.error.description.toStdString();
    // The bytes went to the sink only; a filled body here would mean that a second full copy was
    // held in memory.
    EXPECT_TRUE(got.value->body.isEmpty());
    EXPECT_EQ(whole.body, big->content());
    EXPECT_EQ(whole.begins, 1);
    EXPECT_EQ(whole.writesBeforeBegin, 0);
    EXPECT_GT(whole.writes, 1);
    EXPECT_LT(whole.largest, big->content().size());

    Recorder stopping;
    stopping.stopAfter = 1;
    // A sink that stops turns the result into a failure even though the server did nothing wrong,
    // and no further piece may be written after the refusal.
    const auto stopped = client->getObjectInto(server->bucket(), big->key, stopping);
    EXPECT_FALSE(stopped.ok());
    EXPECT_EQ(stopping.writes, 1);
}

// Bucket names that are not one DNS label go path-style, so the certificate still matches.
struct AddressCase {
    const char *name;
    const char *bucket;
    const char *endpoint;
    const char *host;
    const char *path;
};

// Only works out hosts and paths and sends nothing, so it needs no server and also runs where the
// tests above are skipped.
class Addressing : public ::testing::TestWithParam<AddressCase> { };

TEST_P(Addressing, FitsTheCertificate)
{
    Settings s;
    s.bucket = QString::fromLatin1(GetParam().bucket);
    s.endpoint = QString::fromLatin1(GetParam().endpoint);
    const auto client = CrtS3Client::create(s);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->connectHostFor(s.bucket), QByteArray(GetParam().host));
    // The space in the key has to become %20 in either style. The bucket is part of the path only
    // when it is not already part of the host.
    EXPECT_EQ(client->pathFor(s.bucket, QStringLiteral("fw 1.zip")), QByteArray(GetParam().path));
}

// The bucket "corvellian" goes into the host, leaving "/fw%201.zip" as the path. A dot, a capital
// letter or an underscore moves the name into the path instead, with the plain regional host. A
// custom endpoint uses the path even for a name that would fit, since a bare address cannot take a
// bucket in front of it.
INSTANTIATE_TEST_SUITE_P(Table, Addressing,
    ::testing::Values(
        AddressCase { "OneLabel", "corvellian", "", "corvellian.s3.eu-west-2.amazonaws.com", "/fw%201.zip" },
        AddressCase { "Dotted", "firmware.corvellian.com", "", "s3.eu-west-2.amazonaws.com",
            "/firmware.corvellian.com/fw%201.zip" },
        AddressCase { "UpperCase", "Corvellian", "", "s3.eu-west-2.amazonaws.com", "/Corvellian/fw%201.zip" },
        AddressCase {
            "Underscore", "corvellian_fw", "", "s3.eu-west-2.amazonaws.com", "/corvellian_fw/fw%201.zip" },
        AddressCase {
            "CustomEndpoint", "corvellian", "http://127.0.0.1:9000", "127.0.0.1", "/corvellian/fw%201.zip" }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
