#include "Corvellian_UpdaterApp.h"

#include "AppState.h"
#include "ContentView.h"
#include "DevModeView.h"
#include "DeviceSession.h"
#include "Diag.h"
#include "Engine.h"
#include "HistoryView.h"
#include "ImageTypeDialog.h"
#include "PlatformParts.h"
#include "USBDeviceViewModel.h"
#include "linux/DirectoryResources.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>

namespace {
constexpr int statusMessageMs = 8000;
}

namespace {

std::unique_ptr<Engine> realEngine()
{
    return std::make_unique<Engine>(platformparts::completed({}));
}

} // namespace

Corvellian_UpdaterApp::Corvellian_UpdaterApp()
    : Corvellian_UpdaterApp(realEngine(), nullptr, DirectoryResources::forThisExecutable().directory())
{
}

Corvellian_UpdaterApp::Corvellian_UpdaterApp(
    std::unique_ptr<Engine> engine_, std::unique_ptr<DeviceSession> session_, const QString &resourcesDir)
    : engine(std::move(engine_))
    , session(session_ ? std::move(session_)
                       : std::make_unique<DeviceSession>(*engine, platformparts::deviceMonitor()))
    , viewModel(std::make_unique<USBDeviceViewModel>(*session))
    , appState(AppState::shared())
    , m_resourcesDir(resourcesDir)
{
    buildScene();
}

Corvellian_UpdaterApp::~Corvellian_UpdaterApp() = default;

void Corvellian_UpdaterApp::buildScene()
{
    m_window = std::make_unique<QMainWindow>();
    m_window->setObjectName(QStringLiteral("mainWindow"));
    m_window->installEventFilter(this);
    m_content = new ContentView(*viewModel, m_resourcesDir);
    m_window->setCentralWidget(m_content);

    QMenu *file = m_window->menuBar()->addMenu(tr("File"));
    m_saveLog = file->addAction(tr("Save Log…"));
    m_saveLog->setShortcut(QKeySequence::Save);
    connect(m_saveLog, &QAction::triggered, m_content, &ContentView::saveLog);
    m_history = file->addAction(tr("History…"));
    m_history->setObjectName(QStringLiteral("historyAction"));
    connect(m_history, &QAction::triggered, this, [this] {
        // Read when opened: a run that ended since shows. Not modal: the window keeps following
        // the device meanwhile.
        auto *view = new HistoryView(viewModel->history().newestFirst(), m_window.get());
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->show();
    });

    // The status bar shows only while it has something to say, so the window keeps its layout.
    QStatusBar *status = m_window->statusBar();
    status->hide();
    connect(status, &QStatusBar::messageChanged, status,
        [status](const QString &message) { status->setVisible(!message.isEmpty()); });
    connect(m_content, &ContentView::logSaved, status, [status](const QString &path) {
        status->showMessage(tr("Log saved to %1").arg(QDir::toNativeSeparators(path)), statusMessageMs);
    });

    QMenu *developer = m_window->menuBar()->addMenu(tr("Developer"));
    m_toggleDevMode = developer->addAction(tr("Toggle Dev Mode"));
    // Command with an upper-case "D" implies Shift; Ctrl stands in for Command off macOS.
    m_toggleDevMode->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
    // Panels have focus too: the shortcut works from any window of the application.
    m_toggleDevMode->setShortcutContext(Qt::ApplicationShortcut);
    connect(m_toggleDevMode, &QAction::triggered, this, &Corvellian_UpdaterApp::openDevModePanel);
    m_flashImage = developer->addAction(tr("Flash Image File…"));
    m_flashImage->setObjectName(QStringLiteral("flashImageAction"));
    connect(m_flashImage, &QAction::triggered, this, &Corvellian_UpdaterApp::chooseImageFile);
    // Only developers flash files that never went through the store.
    m_subscriptions.push_back(
        appState.sinkDevModeEnabled([this](const bool &enabled) { m_flashImage->setEnabled(enabled); }));
}

void Corvellian_UpdaterApp::chooseImageFile()
{
    const QString path = QFileDialog::getOpenFileName(
        m_window.get(), tr("Flash Image File"), QString(), tr("DFU packages (*.zip);;All files (*)"));
    if (!path.isEmpty())
        flashImageFile(path);
}

void Corvellian_UpdaterApp::flashImageFile(const QString &path)
{
    if (!appState.isDevModeEnabled())
        return;
    DeviceTypes type = DeviceTypes::None;
    if (DeviceSession::imageNeedsType(path)) {
        const auto chosen = ImageTypeDialog::ask(QFileInfo(path).fileName(), m_window.get());
        if (!chosen)
            return;
        type = *chosen;
    }
    viewModel->updateFromFile(path, type);
}

void Corvellian_UpdaterApp::registerEnvironmentSecrets(const QProcessEnvironment &env)
{
    platformparts::registerEnvironmentSecrets(env);
}

bool Corvellian_UpdaterApp::eventFilter(QObject *watched, QEvent *event)
{
    // A flash cut short can leave the device in its bootloader: ask before quitting then.
    if (watched == m_window.get() && event->type() == QEvent::Close && viewModel->deviceAtRisk()) {
        const auto answer = QMessageBox::question(m_window.get(), tr("Update in progress"),
            tr("The device is being updated. Quitting now stops the update and can leave the device in "
               "update "
               "mode; Corvellian Updater finds it there the next time it starts. Quit anyway?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void Corvellian_UpdaterApp::shutDown()
{
    // A run unwinds within moments of its cancel (its tool's group is ended); its end is then
    // recorded before the workers are joined.
    if (!session->shutDown(std::chrono::seconds(10)))
        diag::line("Quitting while the update is still unwinding");
    if (!engine->shutDown(std::chrono::seconds(10)))
        diag::line("Quitting with work still running after 10 s");
}

void Corvellian_UpdaterApp::show()
{
    m_window->show();
    // In the background, after the window is up: the store client's one-time set-up.
    engine->warmUpStore();
    // A vector icon, sharp in the title bar and task switcher at any scale. Rendering it for
    // the window manager takes a while: after the window is up.
    QTimer::singleShot(0, this, [] {
        if (QGuiApplication::windowIcon().isNull())
            QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/corvellian/com.corvellian.Updater.svg")));
    });
}

DevModeView *Corvellian_UpdaterApp::openDevModePanel()
{
    USBDeviceViewModel *model = viewModel.get();
    DevModeView *panel = ::openDevModePanel(appState, [model] { model->handleDevModeEnabled(); });
    // Closing the main window ends the application even while panels are open.
    panel->setAttribute(Qt::WA_QuitOnClose, false);
    return panel;
}
