#include "Corvellian_UpdaterApp.h"

#include "AppState.h"
#include "ContentView.h"
#include "DevModeView.h"
#include "USBDeviceViewModel.h"
#include "linux/DirectoryResources.h"

#include <QAction>
#include <QMenuBar>

Corvellian_UpdaterApp::Corvellian_UpdaterApp()
    : Corvellian_UpdaterApp(
        std::make_unique<USBDeviceViewModel>(), DirectoryResources::forThisExecutable().directory())
{
}

Corvellian_UpdaterApp::Corvellian_UpdaterApp(
    std::unique_ptr<USBDeviceViewModel> model, const QString &resourcesDir)
    : viewModel(std::move(model))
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
    m_content = new ContentView(*viewModel, m_resourcesDir);
    m_window->setCentralWidget(m_content);

    QMenu *developer = m_window->menuBar()->addMenu(QStringLiteral("Developer"));
    m_toggleDevMode = developer->addAction(QStringLiteral("Toggle Dev Mode"));
    // Command with an upper-case "D" implies Shift; Ctrl stands in for Command off macOS.
    m_toggleDevMode->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
    // Panels have focus too: the shortcut works from any window of the application.
    m_toggleDevMode->setShortcutContext(Qt::ApplicationShortcut);
    connect(m_toggleDevMode, &QAction::triggered, this, &Corvellian_UpdaterApp::openDevModePanel);
}

void Corvellian_UpdaterApp::show()
{
    m_window->show();
}

DevModeView *Corvellian_UpdaterApp::openDevModePanel()
{
    USBDeviceViewModel *model = viewModel.get();
    DevModeView *panel = ::openDevModePanel(appState, [model] { model->handleDevModeEnabled(); });
    // Closing the main window ends the application even while panels are open.
    panel->setAttribute(Qt::WA_QuitOnClose, false);
    return panel;
}
