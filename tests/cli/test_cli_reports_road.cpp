// Update reports as the program sends them, signed with credentials from each place the program
// takes them from: the settings file, the environment, a credential_process. The store is moto,
// which checks every signature, so a report that arrives was signed with those credentials. What
// reached the store, the files left behind and every line the program wrote are then searched for
// the credentials. The program runs as a child process on the benches, as in test_cli_road.cpp.
#include "UpdateRoadEnvironment.h"
#include "aws/CrtS3Client.h"
#include "devicebench.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

using corvellian::test::S3ServerKind;
using devicebench::Kind;

namespace {

enum class Source { SettingsFile, Environment, CredentialProcess };

struct CredentialRow {
    const char *name;
    Source source;
    const char *diagnostic; // the line that names where the credentials came from
};

void PrintTo(const CredentialRow &row, std::ostream *os)
{
    *os << row.name;
}

struct Outcome {
    int code = -1; // -1: did not end normally
    QByteArray out, err;
    std::string all() const { return (out + "\n--- stderr ---\n" + err).toStdString(); }
};

Outcome run(const QProcessEnvironment &environment, const QStringList &args)
{
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(QStringLiteral(CLI_PATH), args);
    Outcome r;
    if (!p.waitForStarted(10000))
        return r;
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(180000)) << "still running";
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

class ReportCredentials : public ::testing::TestWithParam<CredentialRow> {
protected:
    void SetUp() override
    {
        if (const QString why = road::Environment::unavailableReason(S3ServerKind::Moto); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(
            env.start({ road::image("corvellian_v1.8.zip", "Corvellian", "corvellian", "release", "1.8") },
                S3ServerKind::Moto))
            << env.errorString().toStdString();
        QDir(home.path()).mkpath("tmp");
    }

    QString station() const { return QStringLiteral("bench-") + QLatin1String(GetParam().name); }

    // Owner-only, as a file holding credentials should be.
    bool write(const QString &name, const QByteArray &content) const
    {
        QFile f(home.filePath(name));
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size()
            && f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

    // The settings, the AWS files and the environment of one row: only the row's source holds
    // the credentials.
    QProcessEnvironment prepare(const CredentialRow &row) const
    {
        const QByteArray id = env.server->accessKeyId().toUtf8();
        const QByteArray secret = env.server->secretAccessKey().toUtf8();
        QByteArray settings = "[reports]\nupload=true\nstation=" + station().toUtf8() + "\n";
        if (row.source == Source::SettingsFile)
            settings += "[store]\naccessKeyId=" + id + "\nsecretAccessKey=" + secret + "\n";
        EXPECT_TRUE(write("corvellian-updater.conf", settings));

        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const QString &name : e.keys()) {
            if (name.startsWith("AWS_"))
                e.remove(name);
        }
        e.insert("HOME", home.path());
        e.insert("CORVELLIAN_RESOURCES_DIR", NRFUTIL_STANDIN_DIR);
        e.insert("CORVELLIAN_CONFIG", home.filePath("corvellian-updater.conf"));
        e.insert("CORVELLIAN_S3_ENDPOINT", env.server->endpoint());
        e.insert("CORVELLIAN_BUCKET", env.server->bucket());
        e.insert("CORVELLIAN_REGION", env.server->region());
        road::ownDirectories(e, home.path());
        // Never the user's own AWS files.
        e.insert("AWS_CONFIG_FILE", home.filePath("aws-config"));
        e.insert("AWS_SHARED_CREDENTIALS_FILE", home.filePath("aws-credentials"));
        if (row.source == Source::Environment) {
            e.insert("AWS_ACCESS_KEY_ID", QString::fromUtf8(id));
            e.insert("AWS_SECRET_ACCESS_KEY", QString::fromUtf8(secret));
        }
        if (row.source == Source::CredentialProcess) {
            QJsonObject c { { "Version", 1 }, { "AccessKeyId", QString::fromUtf8(id) },
                { "SecretAccessKey", QString::fromUtf8(secret) } };
            EXPECT_TRUE(write("credentials.json", QJsonDocument(c).toJson()));
            EXPECT_TRUE(write("aws-config",
                "[default]\ncredential_process = /bin/cat " + home.filePath("credentials.json").toUtf8()
                    + "\n"));
        }
        return e;
    }

    // The reports in the store (each test has a store of its own): key and body.
    QList<std::pair<QString, QByteArray>> storedReports() const
    {
        Settings s;
        s.bucket = env.server->bucket();
        s.region = env.server->region();
        s.endpoint = env.server->endpoint();
        s.accessKeyId = env.server->accessKeyId();
        s.secretAccessKey = env.server->secretAccessKey();
        const auto client = CrtS3Client::create(s);
        EXPECT_TRUE(client);
        if (!client)
            return {};
        QList<std::pair<QString, QByteArray>> reports;
        QString token;
        do {
            // moto signs prefixes its own way: the whole bucket is listed and filtered here.
            const auto page = client->listObjects(env.server->bucket(), QString(), token);
            EXPECT_TRUE(page.ok()) << page.error.description.toStdString();
            if (!page.ok())
                return reports;
            for (const auto &object : page.value->objects) {
                if (!object.key || !object.key->startsWith("reports/"))
                    continue;
                const auto got = client->getObject(env.server->bucket(), *object.key);
                EXPECT_TRUE(got.ok()) << object.key->toStdString();
                if (got.ok())
                    reports.append({ *object.key, got.value->body });
            }
            token = page.value->nextContinuationToken;
        } while (!token.isEmpty());
        return reports;
    }

    // Every file the program wrote: the history, the report queue, the diagnostics files.
    QByteArray writtenFiles() const
    {
        QByteArray all;
        QDirIterator it(home.filePath("state"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                all += f.readAll();
        }
        return all;
    }

    devicebench::Bench bench { devicebench::BenchOptions { 210 } };
    road::Environment env;
    QTemporaryDir home;
};

TEST_P(ReportCredentials, SignTheReportAndAppearNowhere)
{
    const CredentialRow &row = GetParam();
    devicebench::DeviceSpec spec = devicebench::deviceOf(Kind::Corvellian, { 1, 7, 0x12A });
    spec.port = "1-1";
    bench.plug(spec);

    const QProcessEnvironment environment = prepare(row);
    const Outcome update = run(environment, { "update", "--yes", "--json", "--verbose" });
    ASSERT_EQ(update.code, 0) << update.all();
    const QJsonObject result
        = QJsonDocument::fromJson(update.out).object()["results"].toArray()[0].toObject();
    EXPECT_EQ(result["result"].toString(), "verified") << update.all();
    // The diagnostics say where the credentials came from, never what they are.
    EXPECT_TRUE(update.err.contains(QByteArray("Store credentials: from ") + row.diagnostic)) << update.all();
    // A report the update could not send before it quit goes with the next start, here the sums.
    const Outcome sums = run(environment, { "history", "--store", "--json", "--verbose" });
    // moto refuses the signed day listings of the sums (percent-encoded prefixes; s3rver is the
    // store for those, in cli.road): only the report they first send counts here.
    EXPECT_TRUE(sums.code == 0 || sums.code == 4) << sums.all();
    const std::string both = update.all() + sums.all();
    const QByteArray out = update.out + sums.out;
    const QByteArray err = update.err + sums.err;

    // moto took the signed PUT: the report of this run is in the store.
    const auto reports = storedReports();
    ASSERT_EQ(reports.size(), 1) << both;
    const auto &[key, body] = reports.first();
    EXPECT_TRUE(key.contains("/" + station() + "/")) << key.toStdString();
    const QJsonObject report = QJsonDocument::fromJson(body).object();
    EXPECT_EQ(report["station"].toString(), station());
    EXPECT_EQ(report["serial"].toString(), "12A");
    EXPECT_EQ(report["before"].toString(), "1.7");
    EXPECT_EQ(report["target"].toString(), "1.8");
    EXPECT_EQ(report["back"].toString(), "1.8");
    EXPECT_EQ(report["outcome"].toString(), "verified");
    EXPECT_EQ(report["image"].toString(), "corvellian_v1.8.zip");

    const QByteArray files = writtenFiles();
    EXPECT_TRUE(files.contains("Store credentials: from ")) << "the diagnostics file was read";
    for (const QByteArray &secret :
        { env.server->secretAccessKey().toUtf8(), env.server->accessKeyId().toUtf8() }) {
        for (const auto &[where, text] : { std::pair { "the report", body },
                 std::pair { "its key", key.toUtf8() }, std::pair { "standard output", out },
                 std::pair { "standard error", err }, std::pair { "the state files", files } }) {
            EXPECT_FALSE(text.contains(secret)) << where << " holds a credential";
            EXPECT_FALSE(text.contains(QUrl::toPercentEncoding(QString::fromUtf8(secret))))
                << where << " holds a credential, percent-encoded";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, ReportCredentials,
    ::testing::Values(CredentialRow { "settings", Source::SettingsFile, "the settings file" },
        CredentialRow { "environment", Source::Environment, "the environment (AWS_ACCESS_KEY_ID)" },
        CredentialRow {
            "process", Source::CredentialProcess, "the credential_process of profile \"default\"" }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
