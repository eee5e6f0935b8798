// The demo's road through the real windows on the benches: an emulated Corvellian on 1.7,
// s3rver with a small catalog, the flashing-tool stand-in as the resources' nrfutil.
#include "AppState.h"
#include "DirectoryResources.h"
#include "S3TestServer.h"
#include "UiRoad.h"
#include "devicebench.h"
#include "standin_package.h"

#include <QApplication>
#include <QComboBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace corvellian::test;

namespace {

S3Object image(const QString &key, const QString &kind, const QString &device, const QString &release,
    const QString &version)
{
    const QStringList v = version.split(u'.');
    const std::string text
        = nrfutil_standin::packageText({ kind.toStdString(), v.value(0).toUShort(), v.value(1).toUShort() });
    return { key, QByteArray::fromStdString(text), -1,
        { { "corvellian_device", device }, { "release_type", release }, { "version", version } } };
}

class UiRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("UMOCKDEV_DIR") && !qgetenv("LD_PRELOAD").contains("umockdev"))
            GTEST_SKIP() << "needs umockdev's preload: run under umockdev-wrapper (ctest does)";
        if (const QString why = S3TestServer::unavailableReason(S3ServerKind::S3rverHttp); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(state.isValid() && downloads.isValid());
        QFile installed(state.filePath("installed"));
        ASSERT_TRUE(installed.open(QIODevice::WriteOnly));
        installed.close();
        qputenv("NRFUTIL_STANDIN_STATE", state.path().toLocal8Bit());

        S3Catalog catalog;
        catalog.objects = {
            image("corvellian_v1.7.zip", "Corvellian", "corvellian", "release", "1.7"),
            image("corvellian_v1.8.zip", "Corvellian", "corvellian", "release", "1.8"),
            image("corvellian_v1.9.zip", "Corvellian", "corvellian", "beta", "1.9"),
            image("corvellian_v2.0.zip", "Corvellian", "corvellian", "internal", "2.0"),
            image("tessaline_update_V1.2.zip", "Tessaline", "tessaline", "release", "1.2"),
        };
        server = std::make_unique<S3TestServer>(S3TestServer::Options { S3ServerKind::S3rverHttp, catalog });
        ASSERT_TRUE(server->start()) << server->errorString().toStdString();
        AppState::shared().setDevModeEnabled(false);
    }

    void TearDown() override
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<DevModeView *>(w))
                delete w;
        app.reset();
        qunsetenv("NRFUTIL_STANDIN_STATE");
    }

    devicebench::Bench bench { devicebench::BenchOptions { 90 } };
    QTemporaryDir state, downloads;
    std::unique_ptr<S3TestServer> server;
    std::unique_ptr<Corvellian_UpdaterApp> app;
};

TEST_F(UiRoad, CheckPressUpdateAndSeeTheNewVersion)
{
    bench.plug(devicebench::deviceOf(devicebench::Kind::Corvellian, { 1, 7, 0x12A }));

    Settings settings;
    settings.endpoint = server->endpoint();
    settings.bucket = server->bucket();
    settings.region = server->region();
    settings.accessKeyId = server->accessKeyId();
    settings.secretAccessKey = server->secretAccessKey();
    auto aws = std::make_unique<awsManager>(settings);
    aws->setDownloadDirectory(downloads.path());
    USBDeviceViewModel::Environment env;
    env.aws = std::move(aws);
    env.resources = std::make_shared<DirectoryResources>(QStringLiteral(NRFUTIL_STANDIN_DIR));
    env.tools.machineName = [] { return QStringLiteral("x86_64"); };
    app = std::make_unique<Corvellian_UpdaterApp>(
        std::make_unique<USBDeviceViewModel>(std::move(env)), QStringLiteral(NRFUTIL_STANDIN_DIR));
    app->show();

    const uiroad::Result result = uiroad::run(*app, qEnvironmentVariable("CORVELLIAN_UI_SHOTS"));
    ASSERT_TRUE(result.ok) << result.failure.toStdString() << "\nlog:\n"
                           << app->viewModel->messages.get().toStdString();
    EXPECT_EQ(result.updatedTo, "1.8");

    ContentView *view = app->contentView();
    EXPECT_EQ(view->connectionBadge()->text(), "Connected");
    EXPECT_EQ(view->deviceLabel()->text(), "Corvellian");
    EXPECT_EQ(view->serialLabel()->text(), "12A");
    EXPECT_EQ(view->firmwareLabel()->text(), "1.8");
    QStringList items;
    for (int i = 0; i < view->versionPicker()->count(); ++i)
        items << view->versionPicker()->itemText(i);
    EXPECT_EQ(items, QStringList({ "1.9 (beta)", "1.8 (current, recommended)", "1.7" }));

    // The stand-in flashed the release through the bootloader's port.
    const auto runs = nrfutil_standin::readArgvLog(state.path().toStdString());
    ASSERT_FALSE(runs.empty());
    ASSERT_EQ(runs.back().size(), 8u);
    EXPECT_EQ(runs.back()[0], "dfu");
    EXPECT_EQ(runs.back()[3], QDir(downloads.path()).filePath("corvellian_v1.8.zip").toStdString());
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationVersion("0.1.0-test");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
