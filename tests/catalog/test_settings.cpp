#include "Diag.h"
#include "Settings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const char *const kKeyId = "AKIAIOSFODNN7EXAMPLE";
const char *const kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

class SettingsFile : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("corvellian-updater.conf")); }
    void write(const QByteArray &text, mode_t mode = 0600)
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        ::chmod(QFile::encodeName(path()).constData(), mode);
    }
};

TEST_F(SettingsFile, DefaultsWithoutFileOrEnvironment)
{
    const Settings s = Settings::read(path(), QProcessEnvironment());
    EXPECT_EQ(s.bucket, QStringLiteral("corvellian"));
    EXPECT_EQ(s.region, QStringLiteral("eu-west-2"));
    EXPECT_TRUE(s.endpoint.isEmpty());
    EXPECT_TRUE(s.caFile.isEmpty());
    EXPECT_FALSE(s.hasCredentials());
}

TEST_F(SettingsFile, FileThenEnvironment)
{
    write(QByteArray("[store]\nbucket=from-file\nregion=us-east-1\naccessKeyId=") + kKeyId
          + "\nsecretAccessKey=" + kSecret
          + "\nendpoint=http://127.0.0.1:9000\ncaFile=/etc/ca.pem\nstallTimeoutMs=1500\n");
    QProcessEnvironment env;
    env.insert(QStringLiteral("CORVELLIAN_BUCKET"), QStringLiteral("from-env"));
    env.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), QStringLiteral("envsecret"));
    const Settings s = Settings::read(path(), env);
    EXPECT_EQ(s.bucket, QStringLiteral("from-env"));
    EXPECT_EQ(s.region, QStringLiteral("us-east-1"));
    EXPECT_EQ(s.accessKeyId, QString::fromLatin1(kKeyId));
    EXPECT_EQ(s.secretAccessKey, QStringLiteral("envsecret"));
    EXPECT_EQ(s.endpoint, QStringLiteral("http://127.0.0.1:9000"));
    EXPECT_EQ(s.caFile, QStringLiteral("/etc/ca.pem"));
    EXPECT_EQ(s.stallTimeoutMs, 1500);
}

TEST_F(SettingsFile, ConfigPathFromEnvironment)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("CORVELLIAN_CONFIG"), path());
    EXPECT_EQ(Settings::defaultConfigFile(env), path());
    EXPECT_TRUE(Settings::defaultConfigFile(QProcessEnvironment())
                    .endsWith(QStringLiteral("/corvellian-updater/corvellian-updater.conf")));
}

struct ModeCase {
    mode_t mode;
    bool withSecrets;
    bool warned;
};

class SettingsPermissions : public SettingsFile, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SettingsPermissions, WarnsOnceWithoutValuesWhenOthersMayRead)
{
    const auto &c = GetParam();
    write(c.withSecrets ? QByteArray("[store]\naccessKeyId=") + kKeyId + "\nsecretAccessKey=" + kSecret + "\n"
                        : QByteArray("[store]\nbucket=b\n"),
          c.mode);
    diag::Capture capture;
    Settings::read(path(), QProcessEnvironment());
    const QStringList lines = capture.lines();
    ASSERT_EQ(lines.size(), c.warned ? 1 : 0) << lines.join(u'|').toStdString();
    for (const QString &l : lines) {
        EXPECT_TRUE(l.contains(path()));
        EXPECT_FALSE(l.contains(QLatin1String(kKeyId)));
        EXPECT_FALSE(l.contains(QLatin1String(kSecret)));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsPermissions,
                         ::testing::Values(ModeCase{0600, true, false}, ModeCase{0640, true, true},
                                           ModeCase{0604, true, true}, ModeCase{0644, false, false},
                                           ModeCase{0400, true, false}));

} // namespace
