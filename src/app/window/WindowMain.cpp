// The windowed application, loaded by the program only when it opens a window: the command line
// never loads the window system's libraries.
#include "Corvellian_UpdaterApp.h"
#include "Diag.h"
#include "DiagFile.h"
#include "Translations.h"
#include "WindowApp.h"
#include "WindowEntry.h"

#include <QApplication>
#include <cstdio>
#include <memory>

extern "C" CORVELLIAN_WINDOW_EXPORT int corvellian_window_main(int argc, char **argv, const char *version)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvellian Updater"));
    QApplication::setDesktopFileName(QStringLiteral("com.corvellian.Updater"));
    QApplication::setApplicationVersion(QString::fromUtf8(version));
    translations::install();

    // Before anything can print them; Settings registers the credentials of its file as it reads them.
    Corvellian_UpdaterApp::registerEnvironmentSecrets();
    // Kept for support across runs; the program runs on without it when the place is unusable.
    diag::startFile({ diag::stateDirectory() });

    auto updater = std::make_unique<Corvellian_UpdaterApp>();
    updater->show();
    const int status = windowapp::runUntilQuit(*updater);
    // Everything is taken down in order, while the application object still lives.
    updater.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
