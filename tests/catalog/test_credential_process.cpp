// credential_process as the client runs it: where the command is found, what its output must
// hold, and that a command which fails, hangs or babbles never takes the check down with it.
#include "CredentialProcess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;
using D = StoreErrorDetail;

const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

struct OutputCase {
    const char *name;
    QByteArray output;
    StoreErrorDetail problem; // None: credentials come out
    QByteArray sessionToken;
    bool expires;
};

class CredentialOutput : public ::testing::TestWithParam<OutputCase> { };

TEST_P(CredentialOutput, IsReadAsTheAwsToolsDo)
{
    const OutputCase &c = GetParam();
    const CredentialProcessResult r = parseCredentialProcessOutput(c.output, kNow);
    EXPECT_EQ(r.problem, c.problem) << r.description.toStdString();
    ASSERT_EQ(r.credentials.has_value(), c.problem == D::None);
    if (r.credentials) {
        EXPECT_EQ(r.credentials->accessKeyId, "AKIAPROCESS");
        EXPECT_EQ(r.credentials->secretAccessKey, "procsecret");
        EXPECT_EQ(r.credentials->sessionToken, c.sessionToken);
        EXPECT_EQ(r.credentials->expiration.has_value(), c.expires);
    } else {
        // What the command printed may be secret: only what is wrong with it is told.
        EXPECT_FALSE(r.description.contains(QLatin1String("procsecret")));
        EXPECT_FALSE(r.description.contains(QLatin1String("AKIAPROCESS")));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CredentialOutput,
    ::testing::Values(OutputCase { "KeysOnly",
                          R"({"Version": 1, "AccessKeyId": "AKIAPROCESS", "SecretAccessKey": "procsecret"})",
                          D::None, {}, false },
        OutputCase { "SessionWithExpiration",
            R"({"Version": 1, "AccessKeyId": "AKIAPROCESS", "SecretAccessKey": "procsecret",
                "SessionToken": "FwoGZXIvYXdzSESSION", "Expiration": "2026-03-01T13:00:00Z"})",
            D::None, "FwoGZXIvYXdzSESSION", true },
        OutputCase { "ExpirationWithMilliseconds",
            R"({"Version": 1, "AccessKeyId": "AKIAPROCESS", "SecretAccessKey": "procsecret",
                "Expiration": "2026-03-01T12:30:00.123+00:00"})",
            D::None, {}, true },
        OutputCase { "Expired",
            R"({"Version": 1, "AccessKeyId": "AKIAPROCESS", "SecretAccessKey": "procsecret",
                "SessionToken": "t", "Expiration": "2026-03-01T11:59:00Z"})",
            D::CredentialsExpired, {}, false },
        OutputCase { "UnreadableExpiration",
            R"({"Version": 1, "AccessKeyId": "AKIAPROCESS", "SecretAccessKey": "procsecret",
                "Expiration": "tomorrow"})",
            D::CredentialsProcessOutput, {}, false },
        OutputCase { "NoVersion", R"({"AccessKeyId": "AKIAPROCESS", "SecretAccessKey": "procsecret"})",
            D::CredentialsProcessOutput, {}, false },
        OutputCase { "LaterVersion",
            R"({"Version": 2, "AccessKeyId": "AKIAPROCESS", "SecretAccessKey": "procsecret"})",
            D::CredentialsProcessOutput, {}, false },
        OutputCase { "NoSecret", R"({"Version": 1, "AccessKeyId": "AKIAPROCESS"})",
            D::CredentialsProcessOutput, {}, false },
        // The CRT's own provider reads "Token" and so drops the session token.
        OutputCase { "TokenUnderTheWrongName",
            R"({"Version": 1, "AccessKeyId": "AKIAPROCESS", "SecretAccessKey": "procsecret", "Token": "x"})",
            D::None, {}, false },
        OutputCase { "Garbage", "AKIAPROCESS procsecret\n", D::CredentialsProcessOutput, {}, false },
        OutputCase { "Nothing", "", D::CredentialsProcessOutput, {}, false }),
    [](const auto &info) { return std::string(info.param.name); });

// Whether a process is gone: never there, reaped, or a zombie nobody waits for.
bool gone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype paren = text.lastIndexOf(')');
    return paren < 0 || text.mid(paren + 2, 1) == "Z";
}

// Waits for an event (a killed process disappearing), not for a duration.
bool goneSoon(qint64 pid)
{
    for (int i = 0; i < 500 && !gone(pid); ++i)
        QThread::msleep(10);
    return gone(pid);
}

struct RunCase {
    const char *name;
    QByteArray script; // PIDS: a file for the pids the test must see ended
    int boundMs;
    StoreErrorDetail problem;
    const char *saying; // part of the description; empty: not checked
};

class CredentialCommand : public ::testing::TestWithParam<RunCase> {
protected:
    QTemporaryDir dir;
    QList<qint64> pids;

    void TearDown() override
    {
        for (qint64 pid : pids) {
            if (!gone(pid))
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
};

TEST_P(CredentialCommand, EndsWithinItsBound)
{
    const RunCase &c = GetParam();
    const QString pidFile = dir.filePath(QStringLiteral("pids"));
    const QString script = dir.filePath(QStringLiteral("creds.sh"));
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n" + QByteArray(c.script).replace("PIDS", QFile::encodeName(pidFile)));
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const auto r = runCredentialProcess(
        QStringLiteral("'%1' --profile x").arg(script), Clock::now() + std::chrono::milliseconds(c.boundMs));
    QFile f(pidFile);
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : f.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                pids.append(line.trimmed().toLongLong());
        }
    }
    EXPECT_EQ(r.problem, c.problem) << r.description.toStdString();
    EXPECT_EQ(r.credentials.has_value(), c.problem == D::None);
    EXPECT_TRUE(r.description.contains(QLatin1String(c.saying))) << r.description.toStdString();
    if (r.credentials) {
        EXPECT_EQ(r.credentials->sessionToken, "tok");
    }
    // Whatever the command started is stopped with it when it runs out of time.
    if (c.problem == D::CredentialsProcessTimedOut) {
        ASSERT_FALSE(pids.isEmpty());
        for (qint64 pid : pids)
            EXPECT_TRUE(goneSoon(pid)) << "process " << pid << " still running";
    }
}

#define CREDENTIALS_JSON                                                                                     \
    "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIAPROCESS\", \"SecretAccessKey\": \"procsecret\", "         \
    "\"SessionToken\": \"tok\"}'\n"

INSTANTIATE_TEST_SUITE_P(Table, CredentialCommand,
    ::testing::Values(RunCase { "Succeeds", CREDENTIALS_JSON, 10000, D::None, "" },
        // Its arguments arrive as the profile gave them.
        RunCase { "GetsItsArguments", "[ \"$1 $2\" = '--profile x' ] || exit 9\n" CREDENTIALS_JSON, 10000,
            D::None, "" },
        // Warnings go to standard error, which is not part of the credentials.
        RunCase {
            "WarnsOnStandardError", "echo 'token refreshed' >&2\n" CREDENTIALS_JSON, 10000, D::None, "" },
        RunCase { "Fails", "echo 'the SSO session has ended' >&2\nexit 3\n", 10000,
            D::CredentialsProcessFailed, "exited with status 3: the SSO session has ended" },
        RunCase { "Crashes", "kill -SEGV $$\n", 10000, D::CredentialsProcessFailed, "" },
        RunCase { "PrintsGarbage", "echo 'Please visit https://device.sso/ and enter ABCD'\n", 10000,
            D::CredentialsProcessOutput, "" },
        RunCase { "Hangs", "echo $$ > PIDS\nsleep 1000 &\necho $! >> PIDS\nwait\n", 1000,
            D::CredentialsProcessTimedOut, "did not finish in time" },
        // Closing its output is not finishing.
        RunCase { "ClosesItsOutputAndStays", "echo $$ > PIDS\nexec >&- 2>&-\nsleep 1000\n", 1000,
            D::CredentialsProcessTimedOut, "" },
        RunCase { "TalksWithoutEnd", "echo $$ > PIDS\nwhile :; do echo '{\"Version\": 1,'; done\n", 1000,
            D::CredentialsProcessTimedOut, "" }),
    [](const auto &info) { return std::string(info.param.name); });

// Something left running in the background that holds the output open does not hold the
// answer back once the command itself is done.
TEST(CredentialCommandBackground, AnswerComesWhenTheCommandEnds)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    const auto r
        = runCredentialProcess(QStringLiteral("sleep 1000 & echo $! > '%1'; " CREDENTIALS_JSON).arg(pidFile),
            Clock::now() + std::chrono::hours(1));
    QFile f(pidFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const qint64 pid = f.readAll().trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(r.credentials) << r.description.toStdString();
    // A helper's agent is not ours to stop.
    EXPECT_FALSE(gone(pid));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Where the command comes from: the profile named by AWS_PROFILE in the config file, the
// shared credentials file above it.
struct LookupCase {
    const char *name;
    const char *profile;
    QByteArray config;
    QByteArray credentials;
    const char *command; // empty: none
};

class CredentialCommandLookup : public ::testing::TestWithParam<LookupCase> {
protected:
    QTemporaryDir dir;
    void TearDown() override
    {
        qunsetenv("AWS_CONFIG_FILE");
        qunsetenv("AWS_SHARED_CREDENTIALS_FILE");
    }
};

TEST_P(CredentialCommandLookup, FindsTheProfilesCommand)
{
    const LookupCase &c = GetParam();
    auto write = [&](const char *name, const QByteArray &text) {
        QFile f(dir.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    write("config", c.config);
    write("credentials", c.credentials);
    qputenv("AWS_CONFIG_FILE", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    qputenv("AWS_SHARED_CREDENTIALS_FILE", QFile::encodeName(dir.filePath(QStringLiteral("credentials"))));
    EXPECT_EQ(credentialProcessCommand(QLatin1String(c.profile)), QLatin1String(c.command));
}

INSTANTIATE_TEST_SUITE_P(Table, CredentialCommandLookup,
    ::testing::Values(LookupCase { "Default", "default", "[default]\ncredential_process = /opt/creds --x\n",
                          {}, "/opt/creds --x" },
        LookupCase { "NamedProfile", "staff",
            "[default]\ncredential_process = /opt/wrong\n[profile staff]\nregion = eu-west-2\n"
            "credential_process = /opt/staff \"quoted arg\"\n",
            {}, "/opt/staff \"quoted arg\"" },
        // In the config file a named profile's section is "profile NAME"; "[staff]" is not it.
        LookupCase { "BareSectionInConfig", "staff", "[staff]\ncredential_process = /opt/wrong\n", {}, "" },
        LookupCase { "CredentialsFileFirst", "staff", "[profile staff]\ncredential_process = /opt/config\n",
            "[staff]\ncredential_process = /opt/credentials\n", "/opt/credentials" },
        LookupCase { "NestedPropertyIsNotIt", "default",
            "[default]\ns3 =\n  credential_process = /opt/nested\n# credential_process = /opt/comment\n", {},
            "" },
        LookupCase { "None", "default", "[default]\nregion = eu-west-2\n", {}, "" }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
