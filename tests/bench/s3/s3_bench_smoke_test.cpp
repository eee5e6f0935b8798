// Proves the S3 bench itself with a reference client (awscli): what a store
// client test sees through the bench is what the seed catalog says.

#include "S3TestServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvellian::test;

namespace corvellian::test {
// Readable parameters in test names and ctest output.
void PrintTo(S3ServerKind kind, std::ostream *os)
{
    *os << toString(kind).toStdString();
}
} // namespace corvellian::test

namespace {

// What one aws call left behind. exitCode stays -1 when the call crashed or ran out of time.
// json() parses the output anew at each call and gives an empty object for anything that is not a
// JSON object, so check exitCode before trusting missing fields.
struct AwsResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
};

// Empty when aws is not in PATH, which startOrSkip turns into a skipped test.
QString awsPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("aws"));
}

// awscli with nothing from the user's own configuration and no retries, so a
// refusal shows as the server's answer and not as a slow timeout.
AwsResult aws(const S3TestServer &server, const QStringList &args, const QString &secret = {})
{
    // The test's own environment is the base, so PATH and the like still work for aws. An empty
    // `secret` means the server's real one; the signing test passes a wrong one.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("AWS_ACCESS_KEY_ID"), server.accessKeyId());
    env.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), secret.isEmpty() ? server.secretAccessKey() : secret);
    env.insert(QStringLiteral("AWS_DEFAULT_REGION"), server.region());
    env.insert(QStringLiteral("AWS_CONFIG_FILE"), QStringLiteral("/dev/null"));
    env.insert(QStringLiteral("AWS_SHARED_CREDENTIALS_FILE"), QStringLiteral("/dev/null"));
    // Stops aws from asking the EC2 metadata service for credentials or a region.
    env.insert(QStringLiteral("AWS_EC2_METADATA_DISABLED"), QStringLiteral("true"));
    // One attempt in total. A retry would get past a fault that is injected for a single request,
    // and the test would see a success.
    env.insert(QStringLiteral("AWS_MAX_ATTEMPTS"), QStringLiteral("1"));
    // A profile name would be looked up in the empty configuration and fail the call, and a
    // session token would be sent along with keys it does not belong to.
    env.remove(QStringLiteral("AWS_PROFILE"));
    env.remove(QStringLiteral("AWS_SESSION_TOKEN"));
    if (!server.caFile().isEmpty())
        env.insert(QStringLiteral("AWS_CA_BUNDLE"), server.caFile());

    QProcess process;
    process.setProcessEnvironment(env);
    // These global options apply to every call. The 10 s read timeout is tied to the delay row of
    // InjectedFaults, whose 12000 ms must stay above it.
    process.start(awsPath(),
        QStringList { QStringLiteral("--endpoint-url"), server.endpoint(), QStringLiteral("--output"),
            QStringLiteral("json"), QStringLiteral("--cli-read-timeout"), QStringLiteral("10"),
            QStringLiteral("--cli-connect-timeout"), QStringLiteral("5") }
            + args);
    AwsResult result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Waits for the killed process to be gone, so the QProcess is not destroyed while it still
        // runs.
        process.waitForFinished();
        result.err = "aws did not finish within 60 s";
        return result;
    }
    // exitCode() has a meaning only after a normal exit, so a crash is mapped to -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Fetches exactly one page. Without --no-paginate aws would follow the continuation tokens itself
// and hand back one merged listing, which would hide the page borders that the paging test checks.
AwsResult listPage(const S3TestServer &server, const QString &prefix, const QString &token = {})
{
    QStringList args { QStringLiteral("s3api"), QStringLiteral("list-objects-v2"),
        QStringLiteral("--no-paginate"), QStringLiteral("--bucket"), server.bucket(),
        QStringLiteral("--prefix"), prefix };
    if (!token.isEmpty())
        args << QStringLiteral("--continuation-token") << token;
    return aws(server, args);
}

// A reply to HEAD carries no body, so on failure aws can name only the status code. That is why
// tests look for "(500)" or "403" here and not for an S3 error name.
AwsResult head(const S3TestServer &server, const QString &key)
{
    return aws(server,
        { QStringLiteral("s3api"), QStringLiteral("head-object"), QStringLiteral("--bucket"), server.bucket(),
            QStringLiteral("--key"), key });
}

// Keeps the order in which the server listed the keys. A listing without matches has no Contents
// field and gives an empty list.
QStringList keysOf(const QJsonObject &listing)
{
    QStringList keys;
    for (const QJsonValue &v : listing.value(QStringLiteral("Contents")).toArray())
        keys << v.toObject().value(QStringLiteral("Key")).toString();
    return keys;
}

// Turned into the same map type as S3Object::metadata, so a test can compare both whole and
// notices extra names as well as missing ones.
QMap<QString, QString> metadataOf(const QJsonObject &headReply)
{
    QMap<QString, QString> out;
    const QJsonObject meta = headReply.value(QStringLiteral("Metadata")).toObject();
    for (auto it = meta.begin(); it != meta.end(); ++it)
        out.insert(it.key(), it.value().toString());
    return out;
}

// Tries a TCP connection on the loopback address and closes it again without sending anything.
// False means that nobody accepted, which is how tests see that a server has let go of its port.
bool acceptsConnections(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// There are three outcomes. A running server is returned on success. A null result with *skip
// filled means that this machine lacks something the test needs. A null result with *skip empty
// means a real failure, already recorded through ADD_FAILURE.
std::unique_ptr<S3TestServer> startOrSkip(S3ServerKind kind, const QString &fixture, QString *skip)
{
    if (const QString reason = S3TestServer::unavailableReason(kind); !reason.isEmpty()) {
        *skip = reason;
        return nullptr;
    }
    if (awsPath().isEmpty()) {
        *skip = QStringLiteral("awscli (aws) not found in PATH; it is the reference client here");
        return nullptr;
    }
    QString error;
    auto catalog = S3Catalog::load(S3Catalog::fixturePath(fixture), &error);
    if (!catalog) {
        ADD_FAILURE() << error.toStdString();
        return nullptr;
    }
    auto server = std::make_unique<S3TestServer>(S3TestServer::Options { kind, *catalog });
    if (!server->start()) {
        ADD_FAILURE() << "start: " << server->errorString().toStdString();
        return nullptr;
    }
    return server;
}

// This has to be a macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand
// in. The skip reason is tested first, since a skipped start also yields a null server and would
// otherwise count as a failure. It declares skipReason_, so it can be used only once in a scope.
#define START_OR_SKIP(var, kind, fixture)                                                                    \
    QString skipReason_;                                                                                     \
    auto var = startOrSkip(kind, fixture, &skipReason_);                                                     \
    if (!skipReason_.isEmpty())                                                                              \
        GTEST_SKIP() << skipReason_.toStdString();                                                           \
    ASSERT_TRUE(var)

// googletest allows only letters, digits and underscores in parameter names, so the hyphens have
// to go.
std::string kindName(const testing::TestParamInfo<S3ServerKind> &info)
{
    QString name = toString(info.param);
    name.remove(QLatin1Char('-'));
    return name.toStdString();
}

const auto kAllKinds
    = testing::Values(S3ServerKind::S3rverHttp, S3ServerKind::S3rverHttps, S3ServerKind::Moto);

} // namespace

TEST(S3Catalog, DefaultFixtureHasTheCasesStoreClientTestsNeed)
{
    QString error;
    const auto catalog = S3Catalog::load(S3Catalog::fixturePath(QStringLiteral("default")), &error);
    ASSERT_TRUE(catalog) << error.toStdString();
    EXPECT_EQ(catalog->bucket, QStringLiteral("corvellian"));
    // find() gives a pointer, null when the key is absent. The key ending in a slash is the folder
    // marker.
    ASSERT_NE(catalog->find(QStringLiteral("corvellian_v/")), nullptr);
    ASSERT_NE(catalog->find(QStringLiteral("corvellian_v1.9 R&D <test>.zip")), nullptr);
    const S3Object *big = catalog->find(QStringLiteral("corvellian_v2.0.zip"));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->metadata.value(QStringLiteral("release_type")), QStringLiteral("release"));
    // The body is produced on demand, so its length has to agree with the size stated in the
    // catalog.
    EXPECT_EQ(big->content().size(), big->size);
}

TEST(S3Catalog, GeneratedRangesExpandToDistinctSortedKeys)
{
    QString error;
    const auto catalog = S3Catalog::load(S3Catalog::fixturePath(QStringLiteral("paging")), &error);
    ASSERT_TRUE(catalog) << error.toStdString();
    QStringList keys;
    for (const S3Object &o : catalog->objects) {
        if (o.key.startsWith(QStringLiteral("corvellian_v0.")))
            keys << o.key;
    }
    // The numbers run from 0000 to 1099. Zero padding to four digits makes text order equal to
    // number order, and 1100 keys are enough to overflow a page of 1000.
    ASSERT_EQ(keys.size(), 1100);
    EXPECT_EQ(keys.first(), QStringLiteral("corvellian_v0.0000.zip"));
    EXPECT_EQ(keys.last(), QStringLiteral("corvellian_v0.1099.zip"));
    // Sorting and dropping duplicates changes nothing only if the keys were already ascending and
    // distinct, so one comparison checks both.
    QStringList sorted = keys;
    sorted.sort();
    sorted.removeDuplicates();
    EXPECT_EQ(sorted, keys);
}

TEST(S3Catalog, LoadReportsUnreadableFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    // A failed load returns an empty optional and puts the reason into `error`. The checks look
    // only for the part a reader needs, the file name here and the missing field below.
    EXPECT_FALSE(S3Catalog::load(dir.filePath(QStringLiteral("absent.json")), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("absent.json")));

    QFile bad(dir.filePath(QStringLiteral("bad.json")));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write(R"({"objects": [{"size": 3}]})");
    // Closing flushes the text to disk; load() opens the file again by name.
    bad.close();
    EXPECT_FALSE(S3Catalog::load(bad.fileName(), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("key")));
}

// Each test starts a server of its own, so objects added or removed in one do not show up in
// another.
class SeededBucket : public testing::TestWithParam<S3ServerKind> { };

// Keys that stress URL encoding and XML escaping, the folder marker, and the
// metadata names with underscores that werkzeug would drop on upload.
TEST_P(SeededBucket, ListsEveryKeyAndHeadsMetadataWithUnderscores)
{
    START_OR_SKIP(server, GetParam(), QStringLiteral("default"));
    EXPECT_TRUE(server->endpoint().startsWith(GetParam() == S3ServerKind::S3rverHttps
            ? QStringLiteral("https://127.0.0.1:")
            : QStringLiteral("http://127.0.0.1:")));

    const AwsResult listing = listPage(*server, QString());
    ASSERT_EQ(listing.exitCode, 0) << listing.err.toStdString();
    QStringList expected;
    for (const S3Object &o : server->catalog().objects)
        expected << o.key;
    expected.sort();
    // Flat keys come back ascending from both servers.
    EXPECT_EQ(keysOf(listing.json()), expected);

    const AwsResult prefixed = listPage(*server, QStringLiteral("tessaline_update_V"));
    ASSERT_EQ(prefixed.exitCode, 0) << prefixed.err.toStdString();
    for (const QString &key : keysOf(prefixed.json()))
        EXPECT_TRUE(key.startsWith(QStringLiteral("tessaline_update_V"))) << key.toStdString();
    // The loop above would also pass on an empty listing, so the count makes sure that the filter
    // did not drop everything.
    EXPECT_EQ(keysOf(prefixed.json()).size(), 5);

    QStringList keys { QStringLiteral("corvellian_v2.0.zip"), QStringLiteral("corvellian_v2.0 copy.zip"),
        QStringLiteral("corvellian_v3.2-no-metadata.zip") };
    // moto answers HEAD for these keys with 403, as the MotoQuirks test records, so only the other
    // servers are asked for them.
    if (GetParam() != S3ServerKind::Moto) {
        keys << QStringLiteral("corvellian_v1.9 R&D <test>.zip")
             << QStringLiteral("corvellian_v2.0+hotfix.zip")
             << QStringLiteral("corvellian_v1.8 Überarbeitung é.zip");
    }
    for (const QString &key : keys) {
        SCOPED_TRACE(key.toStdString());
        const S3Object *seeded = server->catalog().find(key);
        // Guards the pointer used below and catches a key spelled differently here than in the
        // fixture.
        ASSERT_NE(seeded, nullptr);
        const AwsResult reply = head(*server, key);
        ASSERT_EQ(reply.exitCode, 0) << reply.err.toStdString();
        EXPECT_EQ(metadataOf(reply.json()), seeded->metadata);
        EXPECT_EQ(reply.json().value(QStringLiteral("ContentLength")).toInteger(), seeded->content().size());
    }
}

TEST_P(SeededBucket, ServesTheGeneratedBodyByteForByte)
{
    START_OR_SKIP(server, GetParam(), QStringLiteral("default"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString key = QStringLiteral("corvellian_v2.0.zip");
    const QString out = dir.filePath(QStringLiteral("image.zip"));
    const AwsResult reply = aws(*server,
        { QStringLiteral("s3api"), QStringLiteral("get-object"), QStringLiteral("--bucket"), server->bucket(),
            QStringLiteral("--key"), key, out });
    ASSERT_EQ(reply.exitCode, 0) << reply.err.toStdString();
    // get-object writes the body into the named file and prints only JSON about it, so the bytes
    // have to be read back from disk.
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two binary bodies.
    EXPECT_TRUE(file.readAll() == server->catalog().find(key)->content());
}

TEST_P(SeededBucket, ObjectsPutAndRemovedAtTestTimeShowThroughTheServer)
{
    START_OR_SKIP(server, GetParam(), QStringLiteral("default"));
    S3Object added;
    // The '&' needs percent-encoding, which moto does not accept in signed requests, so its key
    // goes without.
    added.key = GetParam() == S3ServerKind::Moto ? QStringLiteral("corvellian_v4.0 added.zip")
                                                 : QStringLiteral("corvellian_v4.0 added & new.zip");
    added.body = QByteArray("\x00\x01firmware\xff", 11);
    added.metadata = { { QStringLiteral("corvellian_device"), QStringLiteral("corvellian") },
        { QStringLiteral("release_type"), QStringLiteral("release") },
        { QStringLiteral("version"), QStringLiteral("4.0") } };
    ASSERT_TRUE(server->putObject(added)) << server->errorString().toStdString();
    // The check goes through aws, so it proves that the running server shows the new object
    // without a restart.
    const AwsResult reply = head(*server, added.key);
    ASSERT_EQ(reply.exitCode, 0) << reply.err.toStdString();
    EXPECT_EQ(metadataOf(reply.json()), added.metadata);
    EXPECT_EQ(reply.json().value(QStringLiteral("ContentLength")).toInteger(), 11);

    ASSERT_TRUE(server->removeObject(QStringLiteral("corvellian_v1.7.zip")))
        << server->errorString().toStdString();
    const AwsResult listing = listPage(*server, QStringLiteral("corvellian_v"));
    ASSERT_EQ(listing.exitCode, 0) << listing.err.toStdString();
    const QStringList keys = keysOf(listing.json());
    EXPECT_TRUE(keys.contains(added.key));
    EXPECT_FALSE(keys.contains(QStringLiteral("corvellian_v1.7.zip")));
    // The catalog has to follow the removal too, because tests take their expected values from it.
    EXPECT_EQ(server->catalog().find(QStringLiteral("corvellian_v1.7.zip")), nullptr);
}

TEST_P(SeededBucket, StopAndStartKeepPortAndData)
{
    START_OR_SKIP(server, GetParam(), QStringLiteral("default"));
    // Kept from before the stop, to prove that the restarted server is reached at the same
    // address.
    const quint16 port = server->port();
    ASSERT_TRUE(server->stopServer()) << server->errorString().toStdString();
    EXPECT_FALSE(server->isServing());
    EXPECT_FALSE(acceptsConnections(port));
    // A client call has to fail as well, not just the bare connection.
    EXPECT_NE(listPage(*server, QString()).exitCode, 0);

    ASSERT_TRUE(server->startServer()) << server->errorString().toStdString();
    EXPECT_EQ(server->port(), port);
    // Asks for a seeded object after the restart; its metadata must have survived along with the
    // key.
    const AwsResult reply = head(*server, QStringLiteral("tessaline_update_V1.2.zip"));
    ASSERT_EQ(reply.exitCode, 0) << reply.err.toStdString();
    EXPECT_EQ(metadataOf(reply.json()).value(QStringLiteral("version")), QStringLiteral("1.2"));
}

TEST_P(SeededBucket, ShutdownLeavesNoListenerAndNoDataDir)
{
    START_OR_SKIP(server, GetParam(), QStringLiteral("default"));
    // Port and directory are read while the server is up. The directory must exist at this point,
    // or its absence after shutdown() would prove nothing.
    const quint16 port = server->port();
    const QString dataDir = server->dataDir();
    ASSERT_TRUE(QFileInfo::exists(dataDir));
    server->shutdown();
    EXPECT_FALSE(acceptsConnections(port));
    EXPECT_FALSE(QFileInfo::exists(dataDir));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SeededBucket, kAllKinds, kindName);

class Paging : public testing::TestWithParam<S3ServerKind> { };

TEST_P(Paging, ListingOfMoreThanOnePageContinues)
{
    START_OR_SKIP(server, GetParam(), QStringLiteral("paging"));
    const AwsResult first = listPage(*server, QStringLiteral("corvellian_v"));
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    const QJsonObject page1 = first.json();
    // 1101 keys match the prefix: 1100 generated ones and one real image. Page 1 takes 1000 of
    // them, which leaves 100 + 1 = 101 for page 2.
    EXPECT_EQ(keysOf(page1).size(), 1000);
    EXPECT_TRUE(page1.value(QStringLiteral("IsTruncated")).toBool());
    const QString token = page1.value(QStringLiteral("NextContinuationToken")).toString();
    // Has to stop here on an empty token, because listPage() would then leave the argument out and
    // fetch the first page again.
    ASSERT_FALSE(token.isEmpty());

    const AwsResult second = listPage(*server, QStringLiteral("corvellian_v"), token);
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    const QJsonObject page2 = second.json();
    EXPECT_FALSE(page2.value(QStringLiteral("IsTruncated")).toBool());
    // The one real image sorts after all generated ones and is only on page 2.
    EXPECT_EQ(keysOf(page2).size(), 101);
    EXPECT_TRUE(keysOf(page2).contains(QStringLiteral("corvellian_v9.9.zip")));
    EXPECT_FALSE(keysOf(page1).contains(QStringLiteral("corvellian_v9.9.zip")));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Paging, testing::Values(S3ServerKind::S3rverHttp, S3ServerKind::Moto), kindName);

// One server kind and how it treats a wrong secret: true where the request is expected to go
// through regardless.
struct SecretCase {
    S3ServerKind kind;
    bool wrongSecretPasses;
};

void PrintTo(const SecretCase &c, std::ostream *os)
{
    *os << toString(c.kind).toStdString();
}

class Signing : public testing::TestWithParam<SecretCase> { };

// moto is the peer for signing tests; s3rver's indifference is recorded so a
// change in it does not go unnoticed.
TEST_P(Signing, WrongSecretIsRejectedOnlyWhereSignaturesAreChecked)
{
    START_OR_SKIP(server, GetParam().kind, QStringLiteral("default"));
    // The right secret is tried first, so the refusal below can be put down to the changed secret
    // and not to a broken setup.
    const AwsResult right = listPage(*server, QStringLiteral("dfu_"));
    ASSERT_EQ(right.exitCode, 0) << right.err.toStdString();
    EXPECT_EQ(keysOf(right.json()).size(), 2);

    QString wrong = server->secretAccessKey();
    // Changes just the first character and always to a different one: an 'A' becomes 'B', anything
    // else becomes 'A'. The length stays the same.
    wrong[0] = wrong[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    const AwsResult refused = aws(*server,
        { QStringLiteral("s3api"), QStringLiteral("list-objects-v2"), QStringLiteral("--bucket"),
            server->bucket() },
        wrong);
    if (GetParam().wrongSecretPasses) {
        EXPECT_EQ(refused.exitCode, 0) << refused.err.toStdString();
    } else {
        EXPECT_NE(refused.exitCode, 0);
        // The error name shows that the signature was the reason, as a failed connection would
        // also give a non-zero exit code.
        EXPECT_TRUE(refused.err.contains("SignatureDoesNotMatch")) << refused.err.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Signing,
    testing::Values(SecretCase { S3ServerKind::Moto, false }, SecretCase { S3ServerKind::S3rverHttp, true }),
    [](const testing::TestParamInfo<SecretCase> &info) {
        // kindName expects the info type of a plain kind parameter, so one is built from the kind
        // and the same index.
        return kindName({ info.param.kind, info.index });
    });

// A fault together with its expected effect on one listing and two HEAD requests. An empty
// failingKey equals neither of the keys asked for, so both HEAD requests must then succeed.
struct FaultCase {
    const char *name;
    S3Fault fault;
    QString failingKey; // HEAD of this key must fail (empty: none)
    bool listingFails;
    const char *headError; // what awscli says about the failing HEAD
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class InjectedFaults : public testing::TestWithParam<FaultCase> { };

// Faults hit exactly the requests they name, and only as often as asked.
TEST_P(InjectedFaults, HitOnlyTheNamedRequests)
{
    // Runs on moto alone, since the s3rver bench turns fault injection down, as a later test
    // shows.
    START_OR_SKIP(server, S3ServerKind::Moto, QStringLiteral("default"));
    const FaultCase &c = GetParam();
    ASSERT_TRUE(server->injectFault(c.fault)) << server->errorString().toStdString();

    const AwsResult listing = listPage(*server, QStringLiteral("dfu_"));
    // Comparing the two booleans checks both directions: the listing must fail where a row says so
    // and must succeed everywhere else.
    EXPECT_EQ(listing.exitCode != 0, c.listingFails) << listing.err.toStdString();
    if (c.listingFails) {
        // The text marks the failure as the injected one and not some other trouble with the
        // server.
        EXPECT_TRUE(listing.err.contains("InjectedFault")) << listing.err.toStdString();
    }
    // Two keys are asked for, so a fault meant for one is also shown to leave the other alone.
    for (const QString &key :
        { QStringLiteral("dfu_bootloader_1.0.zip"), QStringLiteral("dfu_bootloader_1.1-beta.zip") }) {
        const AwsResult reply = head(*server, key);
        EXPECT_EQ(reply.exitCode != 0, key == c.failingKey) << key.toStdString() << reply.err.toStdString();
        if (key == c.failingKey) {
            EXPECT_TRUE(reply.err.contains(c.headError)) << reply.err.toStdString();
        }
    }
    // A fault that was used up, or cleared, lets the request through again.
    ASSERT_TRUE(server->clearFaults());
    // The fault is cleared by now, so the listing must work for every row, including the one that
    // broke it before.
    EXPECT_EQ(listPage(*server, QStringLiteral("dfu_")).exitCode, 0);
}

// The GetDoesNotHitHead row names a key that is asked for only by HEAD here, so nothing may fail.
// The row with the delay sets no error status; the request fails only because aws gives up
// waiting.
INSTANTIATE_TEST_SUITE_P(Faults, InjectedFaults,
    testing::Values(FaultCase { "HeadOfOneKey",
                        { QStringLiteral("HEAD"), QStringLiteral("dfu_bootloader_1.1-beta.zip"), 500, 0, -1 },
                        QStringLiteral("dfu_bootloader_1.1-beta.zip"), false, "(500)" },
        FaultCase { "ListingOnce", { QStringLiteral("GET"), QString(), 503, 0, 1 }, QString(), true, "" },
        FaultCase { "GetDoesNotHitHead",
            { QStringLiteral("GET"), QStringLiteral("dfu_bootloader_1.0.zip"), 500, 0, -1 }, QString(), false,
            "" },
        // Longer than awscli's read timeout here (10 s), so the delay shows as a timeout.
        FaultCase { "DelayedPastTheReadTimeout",
            { QString(), QStringLiteral("dfu_bootloader_1.0.zip"), 0, 12000, 1 },
            QStringLiteral("dfu_bootloader_1.0.zip"), false, "timeout" }),
    [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST(InjectedFaultsOnS3rver, AreRefusedWithAReason)
{
    START_OR_SKIP(server, S3ServerKind::S3rverHttp, QStringLiteral("default"));
    // A refused fault returns false and leaves a reason that points to the server kind which
    // supports it.
    EXPECT_FALSE(server->injectFault({ QStringLiteral("HEAD"), QStringLiteral("x"), 500, 0, -1 }));
    EXPECT_TRUE(server->errorString().contains(QStringLiteral("moto")));
}

// Recorded because it decides which server a test may use: moto checks the
// signature against a differently encoded path for keys that SigV4
// percent-encodes (anything but unreserved characters and space), so its
// HEAD/GET of such keys fails with 403. s3rver is the peer for those keys.
TEST(MotoQuirks, RefusesSignedHeadOfPercentEncodedKeys)
{
    START_OR_SKIP(server, S3ServerKind::Moto, QStringLiteral("default"));
    // The control case: a key with a space is accepted, so the failures below come from the other
    // characters and not from HEAD requests as such.
    const AwsResult plain = head(*server, QStringLiteral("corvellian_v2.0 copy.zip"));
    EXPECT_EQ(plain.exitCode, 0) << plain.err.toStdString();
    for (const QString &key : { QStringLiteral("corvellian_v2.0+hotfix.zip"),
             QStringLiteral("corvellian_v1.8 Überarbeitung é.zip") }) {
        const AwsResult reply = head(*server, key);
        EXPECT_NE(reply.exitCode, 0) << key.toStdString();
        EXPECT_TRUE(reply.err.contains("403")) << reply.err.toStdString();
    }
}

// Descendants of this process that are still alive (we are their subreaper).
QList<pid_t> livingDescendants()
{
    // Walks /proc and keeps the processes whose parent is this one. As subreaper this process
    // becomes the parent of orphaned descendants, so servers left by a dead child appear here as
    // well.
    QList<pid_t> out;
    const QString self = QString::number(::getpid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        // Entries that are not processes have no such file, and a process may end between the
        // directory listing and this open.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid ...; comm may hold spaces, so split after the last ')'.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // For "812 (node) S 640 ..." the split gives "S" and "640", so field 0 is the state and
        // field 1 the parent. Zombies are left out: they have ended and only wait to be reaped.
        if (fields.size() > 1 && fields[1] == self.toLatin1() && fields[0] != "Z")
            out << entry.toInt();
    }
    return out;
}

// When the child is killed and how much it has to seed before that.
struct KillCase {
    const char *name;
    int generatedObjects; // 0: the default fixture
    bool duringStartup; // killed while seeding, before the launcher reads commands
};

void PrintTo(const KillCase &c, std::ostream *os)
{
    *os << c.name;
}

class TestProcessKilled : public testing::TestWithParam<KillCase> { };

// A test binary that dies without unwinding must not leave a server behind.
// Once up, the launcher also sees its stdin close; while seeding, only
// PR_SET_PDEATHSIG reaches it, so both moments are tried.
TEST_P(TestProcessKilled, LeavesNoServerProcessBehind)
{
    // START_OR_SKIP does not fit here: it would start the server in this process, while the server
    // must belong to the child that gets killed. aws is not needed either.
    if (const QString reason = S3TestServer::unavailableReason(S3ServerKind::S3rverHttp); !reason.isEmpty())
        GTEST_SKIP() << reason.toStdString();
    QString error;
    auto catalog = S3Catalog::load(S3Catalog::fixturePath(QStringLiteral("default")), &error);
    ASSERT_TRUE(catalog) << error.toStdString();
    // Enough objects that seeding outlasts the bound below many times over.
    if (GetParam().generatedObjects > 0)
        catalog->objects = S3Catalog::generate(QStringLiteral("corvellian_v0."), GetParam().generatedObjects);
    // Orphans of the killed child come to us, so we can see whether any outlive it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0); // the launcher must not hold our pipe open
    // The child gets its own copy of the loaded catalog. It always ends by SIGKILL, so no
    // destructor and no googletest code runs in it after the server is up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        S3TestServer server({ S3ServerKind::S3rverHttp, *catalog });
        // Tells the parent that start() comes next, so the wait before the kill is counted from
        // there and not from the fork.
        if (GetParam().duringStartup)
            (void)!::write(fds[1], "starting", 8);
        // The report is the port, a space and the data directory, or just "error". In the seeding
        // case the child is meant to be killed inside start() and never reach the write.
        QByteArray report = server.start()
            ? QByteArray::number(server.port()) + ' ' + server.dataDir().toUtf8()
            : QByteArray("error");
        if (!GetParam().duringStartup)
            (void)!::write(fds[1], report.constData(), size_t(report.size()));
        ::raise(SIGKILL);
    }
    ::close(fds[1]);
    // With the parent's write end closed, only the child still holds one, so the read loop below
    // ends when the child dies.
    QByteArray report;
    char buf[512];
    if (GetParam().duringStartup) {
        (void)!::read(fds[0], buf, sizeof buf);
        // Gives the child 1.5 s to get well into seeding before it is killed.
        QThread::msleep(1500);
        ::kill(child, SIGKILL);
    }
    // Collects the report until the end of the pipe. This also waits for the child's death in the
    // case where it kills itself.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        report.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Both ways end in a signal; a normal exit would mean that the child unwound and the test
    // proved nothing.
    EXPECT_TRUE(WIFSIGNALED(status));

    QList<pid_t> living;
    // Gives the servers up to 40 x 100 ms = 4 s to notice and end. Each round first reaps what has
    // already ended, then looks for processes still alive.
    for (int i = 0; i < 40; ++i) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) { }
        living = livingDescendants();
        if (living.isEmpty())
            break;
        QThread::msleep(100);
    }
    // Survivors are killed so that a failure here does not disturb later tests. The list is kept
    // for the message below.
    for (pid_t pid : living)
        ::kill(pid, SIGKILL);
    // Reaps what has ended by now, before this process stops adopting orphans.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) { }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(living.isEmpty()) << living.size() << " server process(es) outlived the killed test process";

    if (!GetParam().duringStartup) {
        const QList<QByteArray> parts = report.split(' ');
        // A child that could not start its server reports the single word "error", which gives one
        // part and stops the test here.
        ASSERT_EQ(parts.size(), 2) << report.toStdString();
        EXPECT_FALSE(acceptsConnections(quint16(parts[0].toUInt())));
        EXPECT_FALSE(QFileInfo::exists(QString::fromUtf8(parts[1])));
    }
}

// A count of 0 keeps the default fixture, which is enough when the kill comes after the start. The
// 6000 generated objects keep the server seeding while the parent waits.
INSTANTIATE_TEST_SUITE_P(Moments, TestProcessKilled,
    testing::Values(KillCase { "AfterStart", 0, false }, KillCase { "WhileSeeding", 6000, true }),
    [](const testing::TestParamInfo<KillCase> &info) { return std::string(info.param.name); });
