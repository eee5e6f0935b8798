// The CRT client's security: SigV4 against moto (which checks signatures) and TLS against s3rver
// over HTTPS with a CA made at test time.
#include "Diag.h"
#include "S3FaultProxy.h"
#include "S3TestServer.h"
#include "awsManager.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

using namespace corvellian::test;

namespace {

// Callers pass a server that has already started, and most then change one field of the returned
// copy, so that a refusal can be put down to that field. The two timeouts, 3 s to connect and 5 s
// of stall, are this suite's own.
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

// Has three outcomes: a reason in *skip with null, a message in *error with null, or a running
// server with both strings empty. *skip is assigned on every call, *error only on failure, so the
// caller passes a fresh error string. Neither pointer may be null.
std::unique_ptr<S3TestServer> startServer(S3ServerKind kind, QString *skip, QString *error)
{
    *skip = S3TestServer::unavailableReason(kind);
    // Checked before anything is loaded or started, so a machine that lacks the server's tools
    // gives a skipped test and not a failed one.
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

// A macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in: inside a
// helper they would end only the helper and the test would run on without a server. It expands to
// several statements and declares skip_ and error_, so it fits once per scope and cannot be the
// body of an unbraced if.
#define START_OR_SKIP(var, kind)                                                                             \
    QString skip_, error_;                                                                                   \
    auto var = startServer(kind, &skip_, &error_);                                                           \
    if (!skip_.isEmpty())                                                                                    \
        GTEST_SKIP() << skip_.toStdString();                                                                 \
    ASSERT_TRUE(var) << error_.toStdString()

// The failure message leaves out both the line and the secret, so that a leak is not repeated in
// the test log. The secret must not be empty, since every string contains the empty one and each
// line would fail.
void expectNoSecret(const QStringList &lines, const QString &secret)
{
    for (const QString &l : lines)
        EXPECT_FALSE(l.contains(secret)) << "secret in output";
}

// The accepted listing is the control for the rejected one: server, key id and request are the
// same and only the secret differs, so the second result can come only from the signature check.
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
    // The space has to be percent-encoded in the request path, and SigV4 covers that path. If the
    // client signed one spelling and sent another, moto would refuse the download.
    const auto r = manager.downloadFirmware(QStringLiteral("corvellian_v2.0 copy.zip"));
    EXPECT_TRUE(r.location) << (r.error ? r.error->description.toStdString() : "");

    // Empties the capture, so that the count of one line below covers the wrong secret alone.
    capture.take();
    Settings wrong = settingsFor(*server);
    // The access key id stays valid. moto therefore finds the key and fails at comparing
    // signatures, which gives SignatureDoesNotMatch and not an error about an unknown key.
    wrong.secretAccessKey = QStringLiteral("Zm9kOcMlMq6gJgKrZh5vYkDiVx0pUvWtCy4sVcGx");
    const auto bad = awsManager(wrong).listFirmware(DeviceTypes::Tessaline);
    EXPECT_TRUE(bad.isEmpty());
    const QStringList lines = capture.lines();
    // Fatal, because first() below needs a non-empty list. Exactly one line also means that the
    // failure is reported once, not once per attempt.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Error: SignatureDoesNotMatch")))
        << lines.first().toStdString();
    expectNoSecret(lines, wrong.secretAccessKey);
    expectNoSecret(lines, wrong.accessKeyId);
}

// An S3 listing page holds at most 1000 keys, so 1101 entries need at least two requests. The
// later ones carry the continuation token in the query string, which is part of what SigV4 signs;
// if it were signed wrongly, the listing would stop at 1000 entries or fewer.
TEST(MotoSigV4, PagedListingSignsTheContinuationToken)
{
    // START_OR_SKIP does not fit here because startServer loads the "default" catalog, so its
    // steps are repeated with the "paging" one.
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
        // Restricts the answers to IPv4, which is what makes the cast of ai_addr to sockaddr_in
        // below valid.
        hints.ai_family = AF_INET;
        addrinfo *res = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &res) != 0)
            continue;
        // Only the first address returned is looked at. sin_addr is in network byte order and
        // INADDR_LOOPBACK in host order, hence the htonl.
        const bool loopback
            = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        // The comparison above is stored first because it reads from this list; freeing here
        // covers both the match and the next turn of the loop.
        freeaddrinfo(res);
        if (loopback)
            return QString::fromLatin1(name);
    }
    // An empty name tells WrongHostNameIsRejected to skip.
    return {};
}

// One HTTPS server is shared by the tests of this suite. The suite set-up only records how the
// start went; SetUp then turns that record into a skip or a failure for each test.
class S3rverTls : public ::testing::Test {
protected:
    static inline S3TestServer *server = nullptr;
    static inline QString skip, error;

    // release() hands the server to the raw static pointer, which TearDownTestSuite deletes. After
    // a failed start the pointer is null, and deleting null does nothing.
    static void SetUpTestSuite() { server = startServer(S3ServerKind::S3rverHttps, &skip, &error).release(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        // A skip or a fatal failure in SetUp keeps the test body from running, which is why the
        // bodies use server without checking it.
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        ASSERT_TRUE(server) << error.toStdString();
    }
};

// The control for the rejection tests below: the same server with its own CA must work, otherwise
// their empty listings would prove nothing about certificates.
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
    // Compares the bytes on disk with the catalog's content, so a download cut short or altered on
    // its way through TLS fails even though it reported a location.
    EXPECT_EQ(f.readAll(), server->catalog().find(QStringLiteral("corvellian_v2.0.zip"))->content());
}

// Rejections are reported promptly (about 50 ms here), not after s2n's 10-30 s blinding delay.
void expectPromptRejection(const Settings &s)
{
    // The ASSERT lines in this helper leave only the helper and not the calling test, so the tests
    // call it as their last step.
    diag::Capture capture;
    {
        // The runtime's one-time start-up is not part of the figure.
        Settings nowhere;
        // Plain HTTP to a loopback port where no server is expected: the call starts the runtime
        // and fails without touching TLS. Its output is then dropped by take().
        nowhere.endpoint = QStringLiteral("http://127.0.0.1:1");
        awsManager(nowhere).listFirmware(DeviceTypes::DFU);
        capture.take();
    }
    awsManager manager(s);
    // The first rejection also pays for loading the trust store, which under a loaded sanitizer
    // build alone can take seconds: only the second one is timed.
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::DFU).isEmpty());
    // Checks the first rejection and empties the capture in one step, so the count after the timed
    // call sees only the second one.
    ASSERT_EQ(capture.take().size(), 1);
    // The limit of 9000 ms lies just under the shortest blinding delay of 10 s, so it catches the
    // delay while leaving a slow machine far more than the usual 50 ms.
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(manager.listFirmware(DeviceTypes::DFU).isEmpty());
    // s2n's blinding would hold the error back at least 10 s each time.
    EXPECT_LT(timer.elapsed(), 9000);
    const QStringList lines = capture.lines();
    // The repeated rejection must be reported again, and as a TLS failure: an empty listing alone
    // would also come from a server that is down.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Error: TLS negotiation")))
        << lines.first().toStdString();
    // Downloads must refuse the server as well. This call is not timed, and the failure is read
    // from its result instead of the captured lines.
    QTemporaryDir dir;
    manager.setDownloadDirectory(dir.path());
    EXPECT_TRUE(manager.downloadFirmware(QStringLiteral("corvellian_v1.7.zip")).failed());
}

TEST_F(S3rverTls, SystemTrustStoreRejectsTheTestCa)
{
    Settings s = settingsFor(*server);
    // The only difference from RightCaIsAccepted. The test CA was made for this run, so the
    // machine's own trust store cannot know it.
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
    // Makes a self-signed certificate with a new key, unrelated to the one behind the server.
    // -nodes and -subj keep openssl from asking for a passphrase or a name, which would leave it
    // waiting until the timeout.
    p.start(openssl,
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
            QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
            QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=Other Test CA"),
            QStringLiteral("-keyout"), dir.filePath(QStringLiteral("k.pem")), QStringLiteral("-out"),
            dir.filePath(QStringLiteral("ca.pem")) });
    // Also false when openssl could not be started. Together with the exit code this makes sure
    // ca.pem was written, so that the rejection is not merely the result of a missing file.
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
    // The CA file is still the right one and the name leads to the same loopback address, so the
    // host name check is the one thing left that can refuse the connection.
    s.endpoint = QStringLiteral("https://%1:%2").arg(name).arg(server->port());
    expectPromptRejection(s);
}

} // namespace

namespace {

// Where credentials come from when the settings hold none: the sources the AWS tools use, read
// from a private HOME and environment, against moto (which checks every signature) behind the
// recording proxy.
struct SourceCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters and digits. Rows fill the fields by position: a new field belongs at the end, with a
    // default.
    const char *name;
    // Placeholders: KEY, SECRET (moto's pair), BAD (a secret moto does not take).
    QMap<QString, QString> environment;
    QByteArray credentialsFile; // ~/.aws/credentials
    QByteArray configFile; // ~/.aws/config
    bool inSettings; // the settings file holds moto's pair
    const char *sourceLine; // what the one line names; empty: no line
    int expectedEntries;
    // The token must be both sent and listed among the signed headers.
    bool signedWithToken;
    // The store received the request and turned the credentials down. This differs from
    // credentialsCause, where no request was made.
    bool rejected;
    // ~/.aws/creds.sh, named PROC in the files; LATER and EARLIER stand for an hour from and
    // before now.
    QByteArray processScript = {};
    int requestTimeoutMs = 0; // 0: the default
    // The cause when no credentials could be had (and so nothing was sent); empty: there were.
    const char *credentialsCause = "";
};

// The environment belongs to the whole process and outlives a test, so each variable changed
// through setEnv is put back in TearDown. The home member is removed only when the fixture is
// destroyed, after TearDown, so HOME does not point at a deleted directory in between.
class StandardCredentials : public ::testing::TestWithParam<SourceCase> {
protected:
    QTemporaryDir home;
    // nullopt means that the variable was not set, which is kept apart from set but empty.
    QMap<QString, std::optional<QByteArray>> saved;

    void setEnv(const char *name, const std::optional<QString> &value)
    {
        // Only the first change of a name is recorded. For AWS_PROFILE the test first unsets it
        // and then sets "staff"; saving again at the second call would record "unset" and lose the
        // machine's own value.
        if (!saved.contains(QLatin1String(name)))
            saved.insert(QLatin1String(name),
                qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
        if (value)
            qputenv(name, value->toUtf8());
        else
            qunsetenv(name);
    }
    // Runs after a fatal assertion in the test body too, so a failing row does not hand its
    // environment to the next one.
    void TearDown() override
    {
        for (auto it = saved.constBegin(); it != saved.constEnd(); ++it) {
            const QByteArray name = it.key().toUtf8();
            if (it.value())
                qputenv(name.constData(), *it.value());
            else
                qunsetenv(name.constData());
        }
    }
};

TEST_P(StandardCredentials, AreFoundInOrderNamedAndNeverShown)
{
    const SourceCase &c = GetParam();
    START_OR_SKIP(server, S3ServerKind::Moto);
    // Sits between client and moto and records the request heads, which show what was sent
    // whatever the store answered.
    S3FaultProxy proxy(server->host(), server->port());
    ASSERT_TRUE(proxy.start()) << proxy.errorString().toStdString();
    const QString key = server->accessKeyId();
    const QString secret = server->secretAccessKey();
    const QString bad = QStringLiteral("Zm9kOcMlMq6gJgKrZh5vYkDiVx0pUvWtCy4sVcGx");
    const QString token = QStringLiteral("FwoGZXIvYXdzEXAMPLETOKEN/+session");
    const QString proc = home.filePath(QStringLiteral(".aws/creds.sh"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Works on its own copy, so the table's rows stay unchanged. Matching is case-sensitive: KEY
    // is replaced, while aws_access_key_id and "AccessKeyId" stay as they are.
    auto fill = [&](QString text) {
        return text.replace(QLatin1String("PROC"), proc)
            .replace(QLatin1String("LATER"), now.addSecs(3600).toString(Qt::ISODate))
            .replace(QLatin1String("EARLIER"), now.addSecs(-3600).toString(Qt::ISODate))
            .replace(QLatin1String("KEY"), key)
            .replace(QLatin1String("SECRET"), secret)
            .replace(QLatin1String("BAD"), bad)
            .replace(QLatin1String("TOKEN"), token);
    };

    // Nothing of the machine's own: a fresh HOME and no AWS variables but the row's.
    for (const char *name : { "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
             "AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_DEFAULT_PROFILE" })
        setEnv(name, std::nullopt);
    setEnv("HOME", home.path());
    // Has to come before writeFile, since opening a QFile for writing does not create missing
    // directories.
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral(".aws")));
    // Empty text leaves the file absent, not present and empty. The ASSERT inside ends only this
    // lambda, but still marks the test as failed.
    auto writeFile = [&](const char *name, const QByteArray &text) {
        if (text.isEmpty())
            return;
        QFile f(home.filePath(QStringLiteral(".aws/") + QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fill(QString::fromUtf8(text)).toUtf8());
    };
    writeFile("credentials", c.credentialsFile);
    if (!c.processScript.isEmpty()) {
        writeFile("creds.sh", "#!/bin/sh\n" + c.processScript);
        // A newly written file is not executable. writeFile has closed it by now, which matters
        // because Linux refuses to execute a file that is still open for writing.
        QFile::setPermissions(proc, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    writeFile("config", c.configFile);
    // Comes after the clearing loop above, so that the row's values are the ones left standing.
    for (auto it = c.environment.constBegin(); it != c.environment.constEnd(); ++it)
        setEnv(it.key().toUtf8().constData(), fill(it.value()));

    Settings s = settingsFor(*server);
    s.endpoint = proxy.endpoint();
    s.standardCredentials = true;
    // settingsFor has filled in moto's pair. Unless the row is about the settings, the pair is
    // removed so that the search must go on to the environment and the files.
    if (!c.inSettings) {
        s.accessKeyId.clear();
        s.secretAccessKey.clear();
    }
    if (c.requestTimeoutMs)
        s.requestTimeoutMs = c.requestTimeoutMs;
    diag::Capture capture;
    ListingOutcome outcome;
    const auto entries = awsManager(s).listFirmware(DeviceTypes::Tessaline, &outcome);
    const QStringList lines = capture.lines();
    EXPECT_EQ(entries.size(), c.expectedEntries) << lines.join(u'\n').toStdString();

    // Exactly one line must name the source, also when the request goes unsigned or the credential
    // process fails.
    const QStringList sourceLines = lines.filter(QRegularExpression(QStringLiteral("^Store credentials: ")));
    ASSERT_EQ(sourceLines.size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(sourceLines.first().contains(QLatin1String(c.sourceLine)))
        << sourceLines.first().toStdString();
    // All four values are looked for in every row, used there or not, and in each captured line,
    // error messages included.
    for (const QString &secretValue : { key, secret, bad, token })
        expectNoSecret(lines, secretValue);

    const QList<QByteArray> heads = proxy.requestHeads();
    // True when the row names a cause, that is when its first character is not the terminator.
    // Such a row ends inside this block, because the checks after it need a recorded request.
    if (*c.credentialsCause) {
        // Nothing goes out unsigned in their place, and the user is told what to look at.
        EXPECT_TRUE(heads.isEmpty());
        EXPECT_FALSE(outcome.complete);
        EXPECT_EQ(outcome.error.kind, StoreErrorKind::Credentials) << outcome.error.description.toStdString();
        EXPECT_EQ(plainCause(outcome.error), QLatin1String(c.credentialsCause));
        return;
    }
    ASSERT_FALSE(heads.isEmpty());
    // Header names are case-insensitive, so they are searched in a lowered copy. The token's value
    // is case-sensitive and is looked up in the head as it was sent.
    const QByteArray head = heads.first().toLower();
    EXPECT_EQ(head.contains("x-amz-security-token: "), c.signedWithToken);
    if (c.signedWithToken) {
        EXPECT_TRUE(heads.first().contains(token.toUtf8()));
        // Signed, not merely sent: the store checks it as part of the signature.
        static const QRegularExpression signedHeaders(QStringLiteral("signedheaders=([^,\\r]*)"));
        // For "signedheaders=host;x-amz-date;x-amz-security-token, signature=..." the capture
        // stops at the comma and splits into three names, the last being the one wanted.
        const auto m = signedHeaders.match(QString::fromLatin1(head));
        ASSERT_TRUE(m.hasMatch()) << head.toStdString();
        EXPECT_TRUE(m.captured(1).split(u';').contains(QLatin1String("x-amz-security-token")))
            << m.captured(1).toStdString();
    }
    // An empty listing is not enough to count as rejected: the NoSourceGoesUnsigned row also gets
    // 0 entries, yet must not be reported as bad credentials, since none were used.
    EXPECT_EQ(!outcome.complete && outcome.error.credentialsRejected(), c.rejected)
        << outcome.error.description.toStdString();
    if (c.rejected) {
        EXPECT_TRUE(
            plainCause(outcome.error).startsWith(QLatin1String("the store rejected the credentials")));
    }
}

// Where two sources compete, the one that should lose holds the wrong secret. In
// EnvironmentBeforeProfile the file has BAD, so 3 entries prove that the environment was used;
// SettingsBeforeEnvironment turns this round with BAD in the environment. Rows with a session
// token expect 0 entries even with the right pair. ProcessHangs sleeps 1000 s against a limit of
// 2000 ms, and the 0 ahead of the cause in other rows keeps the default limit.
INSTANTIATE_TEST_SUITE_P(Table, StandardCredentials,
    // moto takes only session tokens its own STS issued: the made-up one is sent, signed and
    // turned down as such, which must read as rejected credentials.
    ::testing::Values(SourceCase { "EnvironmentWithSessionToken",
                          { { "AWS_ACCESS_KEY_ID", "KEY" }, { "AWS_SECRET_ACCESS_KEY", "SECRET" },
                              { "AWS_SESSION_TOKEN", "TOKEN" } },
                          {}, {}, false, "the environment", 0, true, true },
        SourceCase { "NamedProfileInTheCredentialsFile", { { "AWS_PROFILE", "staff" } },
            "[default]\naws_access_key_id = AKIAOTHER\naws_secret_access_key = BAD\n"
            "[staff]\naws_access_key_id = KEY\naws_secret_access_key = SECRET\n",
            {}, false, "profile \"staff\"", 3, false, false },
        SourceCase { "DefaultProfileInTheConfigFile", {}, {},
            "[default]\naws_access_key_id = KEY\naws_secret_access_key = SECRET\naws_session_token = TOKEN\n",
            false, "profile \"default\"", 0, true, true },
        // The environment comes before the files, as with the AWS tools.
        SourceCase { "EnvironmentBeforeProfile",
            { { "AWS_ACCESS_KEY_ID", "KEY" }, { "AWS_SECRET_ACCESS_KEY", "SECRET" } },
            "[default]\naws_access_key_id = KEY\naws_secret_access_key = BAD\n", {}, false, "the environment",
            3, false, false },
        // The app's own settings come first: the environment does not override them.
        SourceCase { "SettingsBeforeEnvironment",
            { { "AWS_ACCESS_KEY_ID", "AKIAOTHERKEY" }, { "AWS_SECRET_ACCESS_KEY", "BAD" } }, {}, {}, true,
            "the settings file", 3, false, false },
        SourceCase { "RejectedSecret", { { "AWS_ACCESS_KEY_ID", "KEY" }, { "AWS_SECRET_ACCESS_KEY", "BAD" } },
            {}, {}, false, "the environment", 0, false, true },
        SourceCase { "NoSourceGoesUnsigned", {}, {}, {}, false, "unsigned", 0, false, false },
        // credential_process: what the command prints is used as the AWS tools use it, session
        // token included; a command that fails, hangs or babbles ends the check with its cause.
        SourceCase { "ProcessGivesKeys", {}, {}, "[default]\ncredential_process = PROC\n", false,
            "from the credential_process of profile \"default\"", 3, false, false,
            R"(echo '{"Version": 1, "AccessKeyId": "KEY", "SecretAccessKey": "SECRET"}')"
            "\n" },
        SourceCase { "ProcessGivesASessionToken", { { "AWS_PROFILE", "staff" } }, {},
            "[profile staff]\ncredential_process = PROC --role x\n", false,
            "from the credential_process of profile \"staff\"", 0, true, true,
            R"(echo '{"Version": 1, "AccessKeyId": "KEY", "SecretAccessKey": "SECRET", "SessionToken": "TOKEN", )"
            R"("Expiration": "LATER"}')"
            "\n" },
        SourceCase { "ProcessFails", {}, {}, "[default]\ncredential_process = PROC\n", false,
            "exited with status 3: the SSO session has ended", 0, false, false,
            "echo 'the SSO session has ended' >&2\nexit 3\n", 0,
            "the credentials could not be obtained: the credential_process of the AWS profile failed; check "
            "that it runs on its own" },
        SourceCase { "ProcessHangs", {}, {}, "[default]\ncredential_process = PROC\n", false,
            "did not finish in time", 0, false, false, "sleep 1000\n", 2000,
            "the credentials could not be obtained: the credential_process of the AWS profile did not finish "
            "in time; check that it runs on its own" },
        SourceCase { "ProcessPrintsGarbage", {}, {}, "[default]\ncredential_process = PROC\n", false,
            "printed no JSON object", 0, false, false, "echo 'Open https://device.sso/ and enter ABCD'\n", 0,
            "the credentials could not be obtained: the credential_process of the AWS profile printed no "
            "usable credentials; check its output" },
        SourceCase { "ProcessGivesExpiredCredentials", {}, {}, "[default]\ncredential_process = PROC\n",
            false, "expired at", 0, false, false,
            R"(echo '{"Version": 1, "AccessKeyId": "KEY", "SecretAccessKey": "SECRET", "SessionToken": "TOKEN", )"
            R"("Expiration": "EARLIER"}')"
            "\n",
            0,
            "the credentials could not be obtained: those from the credential_process of the AWS profile "
            "have expired; sign in again" }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
