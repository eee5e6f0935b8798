#pragma once

// What an end-to-end update needs besides the emulated device: s3rver seeded with flashable
// images, a state dir for the flashing-tool stand-in (its dfu command installed) and a private
// download dir; and the view-model environment that points the real adapters at them.
// A test built with TEST_DEVICE_BACKEND_QT (linking device_qtpoller) finds devices with the
// QSerialPortInfo poller instead of the build's default registry.

#include "DeviceSession.h"
#include "DirectoryResources.h"
#include "Engine.h"
#include "QProcessRunner.h"
#include "S3TestServer.h"
#include "Settings.h"
#include "Threads.h"
#include "USBDeviceViewModel.h"
#include "awsManager.h"
#include "devicebench.h"
#include "standin_package.h"
#ifdef TEST_DEVICE_BACKEND_QT
#include "QtPortPoller.h"
#include "linux/QtSerialPort.h"
#endif

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

namespace road {

// An object the stand-in can flash: its body is a package of `kind` at `version`.
inline corvellian::test::S3Object image(const QString &key, const QString &kind, const QString &device,
    const QString &release, const QString &version)
{
    const QStringList v = version.split(u'.');
    const std::string text
        = nrfutil_standin::packageText({ kind.toStdString(), v.value(0).toUShort(), v.value(1).toUShort() });
    return { key, QByteArray::fromStdString(text), -1,
        { { "corvellian_device", device }, { "release_type", release }, { "version", version } } };
}

// Gives a program the test starts directories of the test's own under `home`: state, cache,
// temporary files and a runtime directory (0700, as XDG asks). The per-device locks live in the
// runtime directory, and other tests update emulated devices on the same USB ports beside this one.
inline void ownDirectories(QProcessEnvironment &e, const QString &home)
{
    const QDir dir(home);
    for (const char *sub : { "state", "cache", "tmp", "run" })
        dir.mkpath(QLatin1String(sub));
    QFile::setPermissions(dir.filePath(QStringLiteral("run")),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    e.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
    e.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    e.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
}

// Waits until `quiet` holds and still holds once everything posted to the main thread before it
// has run: a task counts as done when its worker part ends, and its last steps are posted there.
// False when `ms` passed first.
inline bool settled(const std::function<bool()> &quiet, int ms)
{
    const QDeadlineTimer deadline(ms);
    while (QTest::qWaitFor(quiet, int(deadline.remainingTime()))) {
        // Work posted to the main thread runs in the order it was posted.
        const threads::Lifetime marker;
        bool reached = false;
        marker.toMain([&reached] { reached = true; });
        if (!QTest::qWaitFor([&reached] { return reached; }, int(deadline.remainingTime())))
            return false;
        if (quiet())
            return true;
    }
    return false;
}

class Environment {
public:
    using S3ServerKind = corvellian::test::S3ServerKind;

    // Empty when the road can run here; otherwise why not (for GTEST_SKIP).
    static QString unavailableReason(S3ServerKind store = S3ServerKind::S3rverHttp)
    {
        if (const std::string why = devicebench::Bench::unavailableReason(); !why.empty())
            return QString::fromStdString(why);
        return corvellian::test::S3TestServer::unavailableReason(store);
    }

    // Starts the store with `objects`; false with errorString() on failure. Moto checks every
    // request's signature; s3rver takes any secret with its own key id.
    bool start(
        const QList<corvellian::test::S3Object> &objects, S3ServerKind store = S3ServerKind::S3rverHttp)
    {
        if (!state.isValid() || !downloads.isValid()) {
            m_error = QStringLiteral("no temporary directory");
            return false;
        }
        QFile installed(state.filePath(QStringLiteral("installed")));
        if (!installed.open(QIODevice::WriteOnly)) {
            m_error = installed.errorString();
            return false;
        }
        installed.close();
        qputenv("NRFUTIL_STANDIN_STATE", state.path().toLocal8Bit());

        corvellian::test::S3Catalog catalog;
        catalog.objects = objects;
        server = std::make_unique<corvellian::test::S3TestServer>(
            corvellian::test::S3TestServer::Options { store, catalog });
        if (!server->start()) {
            m_error = server->errorString();
            return false;
        }
        return true;
    }

    ~Environment() { qunsetenv("NRFUTIL_STANDIN_STATE"); }

    Settings storeSettings() const
    {
        Settings settings;
        settings.endpoint = server->endpoint();
        settings.bucket = server->bucket();
        settings.region = server->region();
        settings.accessKeyId = server->accessKeyId();
        settings.secretAccessKey = server->secretAccessKey();
        return settings;
    }

    // The real platform, with the store, resources and downloads of this environment.
    Engine::Environment engineEnvironment(
        const QString &resourcesDir = QStringLiteral(NRFUTIL_STANDIN_DIR)) const
    {
        auto aws = std::make_shared<awsManager>(storeSettings());
        aws->setDownloadDirectory(downloads.path());
        Engine::Environment env;
        env.aws = std::move(aws);
        env.resources = std::make_shared<DirectoryResources>(resourcesDir);
        env.runner = std::make_shared<QProcessRunner>();
        env.lockDir = state.path() + QStringLiteral("/locks");
        env.tools.machineName = [] { return QStringLiteral("x86_64"); };
        return env;
    }

    // The machine's device monitor, with the registry backend this test was built for.
    static std::unique_ptr<USBManager> deviceMonitor()
    {
#ifdef TEST_DEVICE_BACKEND_QT
        return std::make_unique<USBManager>(USBManager::Backends {
            std::make_unique<QtPortPoller>(), std::make_shared<QtSerialPortFactory>() });
#else
        return std::make_unique<USBManager>();
#endif
    }

    // Each run of the stand-in: its arguments.
    std::vector<std::vector<std::string>> toolRuns() const
    {
        return nrfutil_standin::readArgvLog(state.path().toStdString());
    }

    const QString &errorString() const
    {
        return m_error;
    }

    QTemporaryDir state, downloads;
    std::unique_ptr<corvellian::test::S3TestServer> server;

private:
    QString m_error;
};

} // namespace road
