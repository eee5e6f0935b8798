#include "Diag.h"
#include "Settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <functional>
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
    EXPECT_EQ(s.maxRequestsInFlight, 100);
    EXPECT_TRUE(s.standardCredentials) << "the app looks where the AWS tools do";
    EXPECT_TRUE(s.cacheDirectory.endsWith(QLatin1String("/corvellian-updater")));
}

TEST_F(SettingsFile, CacheAndCredentialSourcesCanBeTurnedOff)
{
    write("[store]\nstandardCredentials=false\nmetadataCache=false\nmaxRequestsInFlight=500\n");
    diag::Capture capture;
    const Settings s = Settings::read(path(), QProcessEnvironment());
    EXPECT_FALSE(s.standardCredentials);
    EXPECT_TRUE(s.cacheDirectory.isEmpty());
    EXPECT_EQ(s.maxRequestsInFlight, Settings::maxRequestsInFlightRange.max);
    EXPECT_EQ(capture.lines().size(), 1) << "one line for the clamped number";
}

TEST_F(SettingsFile, FileThenEnvironment)
{
    write(QByteArray("[store]\nbucket=from-file\nregion=us-east-1\naccessKeyId=") + kKeyId
        + "\nsecretAccessKey=" + kSecret
        + "\nendpoint=http://127.0.0.1:9000\ncaFile=/etc/ca.pem\nstallTimeoutMs=1500\n");
    QProcessEnvironment env;
    env.insert(QStringLiteral("CORVELLIAN_BUCKET"), QStringLiteral("from-env"));
    // The file's key pair is the app's own: an AWS key pair in the environment does not
    // replace half of it (the client looks there only when the file has none).
    env.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), QStringLiteral("envsecret"));
    const Settings s = Settings::read(path(), env);
    EXPECT_EQ(s.bucket, QStringLiteral("from-env"));
    EXPECT_EQ(s.region, QStringLiteral("us-east-1"));
    EXPECT_EQ(s.accessKeyId, QString::fromLatin1(kKeyId));
    EXPECT_EQ(s.secretAccessKey, QString::fromLatin1(kSecret));
    EXPECT_TRUE(s.standardCredentials);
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

// Numbers from the file are held to sane ranges: nothing wraps, nothing is left unbounded.
struct NumberCase {
    const char *name;
    const char *line;
    std::function<qint64(const Settings &)> field;
    qint64 expected;
    bool said; // a diagnostic line names the key
};

class SettingsNumbers : public SettingsFile, public ::testing::WithParamInterface<NumberCase> { };

TEST_P(SettingsNumbers, AreClampedWhenRead)
{
    const NumberCase &c = GetParam();
    write(QByteArray("[store]\n") + c.line + "\n");
    diag::Capture capture;
    const Settings s = Settings::read(path(), QProcessEnvironment());
    EXPECT_EQ(c.field(s), c.expected);
    const QString key = QString::fromLatin1(c.line).section(u'=', 0, 0);
    EXPECT_EQ(capture.lines().filter(key).size(), c.said ? 1 : 0) << capture.lines().join(u'|').toStdString();
    // Whatever was read, a client made from it is already within range.
    const Settings again = s.clamped();
    EXPECT_EQ(c.field(again), c.field(s));
}

qint64 connectMs(const Settings &s)
{
    return s.connectTimeoutMs;
}
qint64 stallMs(const Settings &s)
{
    return s.stallTimeoutMs;
}
qint64 requestMs(const Settings &s)
{
    return s.requestTimeoutMs;
}
qint64 downloadMs(const Settings &s)
{
    return s.downloadTimeoutMs;
}
qint64 listingBytes(const Settings &s)
{
    return s.maxListingBytes;
}
qint64 imageBytes(const Settings &s)
{
    return s.maxImageBytes;
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsNumbers,
    ::testing::Values(NumberCase { "ConnectIntMax", "connectTimeoutMs=2147483647", connectMs, 120000, true },
        NumberCase { "ConnectBeyondInt", "connectTimeoutMs=99999999999", connectMs, 120000, true },
        NumberCase { "ConnectTiny", "connectTimeoutMs=1", connectMs, 100, true },
        NumberCase { "ConnectFine", "connectTimeoutMs=2500", connectMs, 2500, false },
        NumberCase { "ConnectNotANumber", "connectTimeoutMs=soon", connectMs, 10000, true },
        NumberCase { "ConnectNegative", "connectTimeoutMs=-5", connectMs, 10000, true },
        NumberCase { "StallIntMax", "stallTimeoutMs=2147483647", stallMs, 600000, true },
        NumberCase { "RequestDefault", "bucket=b", requestMs, 60000, false },
        NumberCase { "RequestFine", "requestTimeoutMs=20000", requestMs, 20000, false },
        NumberCase { "DownloadDefault", "bucket=b", downloadMs, 300000, false },
        NumberCase { "DownloadIntMax", "downloadTimeoutMs=2147483647", downloadMs, 6 * 3600000, true },
        NumberCase { "ListingDefault", "bucket=b", listingBytes, 16 << 20, false },
        NumberCase { "ListingTiny", "maxListingBytes=10", listingBytes, 64 << 10, true },
        NumberCase { "ImageDefault", "bucket=b", imageBytes, 64 << 20, false },
        NumberCase { "ImageHuge", "maxImageBytes=1500000000000", imageBytes, qint64(1) << 30, true },
        NumberCase { "ImageFine", "maxImageBytes=33554432", imageBytes, 32 << 20, false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SettingsClamped, SettingsMadeInCodeAreHeldToo)
{
    Settings s;
    s.connectTimeoutMs = 2147483647;
    s.stallTimeoutMs = -1;
    s.maxImageBytes = 0;
    const Settings c = s.clamped();
    EXPECT_EQ(c.connectTimeoutMs, Settings::connectTimeoutRange.max);
    EXPECT_EQ(c.stallTimeoutMs, Settings::stallTimeoutRange.min);
    EXPECT_EQ(c.maxImageBytes, Settings::maxImageBytesRange.min);
}

struct ModeCase {
    mode_t mode;
    bool withSecrets;
    bool warned;
};

class SettingsPermissions : public SettingsFile, public ::testing::WithParamInterface<ModeCase> { };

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
    ::testing::Values(ModeCase { 0600, true, false }, ModeCase { 0640, true, true },
        ModeCase { 0604, true, true }, ModeCase { 0644, false, false }, ModeCase { 0400, true, false }));

} // namespace
