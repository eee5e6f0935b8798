#pragma once

#include "Published.h"

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <memory>
#include <vector>

class AppState;
class ContentView;
class DevModeView;
class DeviceSession;
class Engine;
class QAction;
class USBDeviceViewModel;

// The application object: owns the engine, the device's session and the window's view model over
// it, shows the main window with its "Developer" menu and opens developer-mode panels. No update
// logic lives here.
class Corvellian_UpdaterApp : public QObject {
    Q_OBJECT
public:
    bool eventFilter(QObject *watched, QEvent *event) override;

    // The real platform.
    Corvellian_UpdaterApp();
    // Tests hand in an engine and a session on fakes and a resources directory.
    Corvellian_UpdaterApp(
        std::unique_ptr<Engine> engine, std::unique_ptr<DeviceSession> session, const QString &resourcesDir);
    ~Corvellian_UpdaterApp() override;

    // Store credentials the environment hands the AWS tooling (a session token above all) are
    // redacted from every diagnostic line.
    static void registerEnvironmentSecrets(
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

    // Builds the scene (once) and shows the main window.
    void show();
    // As the process quits (the window closed, SIGTERM, SIGHUP): stops a running update (its
    // tool's process group), records its end, and joins the workers, so nothing of ours outlives
    // the app and nothing is lost.
    void shutDown();

    const std::unique_ptr<Engine> engine;
    const std::unique_ptr<DeviceSession> session;
    const std::unique_ptr<USBDeviceViewModel> viewModel;
    AppState &appState;

    QMainWindow *mainWindow() const { return m_window.get(); }
    ContentView *contentView() const { return m_content; }
    QAction *toggleDevModeAction() const { return m_toggleDevMode; }
    QAction *saveLogAction() const { return m_saveLog; }
    QAction *historyAction() const { return m_history; }
    QAction *flashImageAction() const { return m_flashImage; }

public Q_SLOTS:
    // A new, independent panel each time.
    DevModeView *openDevModePanel();
    // Developer mode: asks for a DFU package file and flashes it (flashImageFile).
    void chooseImageFile();
    // Developer mode: flashes `path`, asking its device type first when the name does not say it.
    void flashImageFile(const QString &path);

private:
    void buildScene();

    QString m_resourcesDir;
    std::unique_ptr<QMainWindow> m_window;
    ContentView *m_content = nullptr;
    QAction *m_toggleDevMode = nullptr;
    QAction *m_saveLog = nullptr;
    QAction *m_history = nullptr;
    QAction *m_flashImage = nullptr;
    std::vector<observable::Subscription> m_subscriptions;
};
