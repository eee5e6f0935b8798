// The demo without a person: the updater's own windows on the real platform (whatever the
// environment points it at), driven along the demo's road, with screenshots.
//   corvellian-demo-autopilot SHOTS_DIR
//   corvellian-demo-autopilot SHOTS_DIR --empty NAME   the window with nothing plugged in
// Exits 0 when the device came back on the new version (or the empty window was shot), 1 with
// the failed step otherwise. The window speaks the locale's language, as the program does.
#include "Translations.h"
#include "UiRoad.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvellian Updater"));
    QApplication::setApplicationVersion(QStringLiteral(CORVELLIAN_VERSION));
    translations::install();
    const QStringList args = QApplication::arguments();
    const QString shots = args.value(1);
    const bool empty = args.value(2) == QLatin1String("--empty");
    if (shots.isEmpty() || (empty && args.value(3).isEmpty())) {
        std::printf("usage: corvellian-demo-autopilot SHOTS_DIR [--empty NAME]\n");
        return 2;
    }
    QDir().mkpath(shots);

    auto *app = new Corvellian_UpdaterApp;
    app->show();
    // The demo's own password, set up by scripts/demo.py; never printed.
    const uiroad::Result result = empty
        ? uiroad::shootEmpty(*app, shots, args.value(3))
        : uiroad::run(*app, shots, {}, qEnvironmentVariable("CORVELLIAN_DEMO_PASSWORD"));
    if (result.ok && empty)
        std::printf("autopilot: empty window shot\n");
    else if (result.ok)
        std::printf("autopilot: updated to %s\n", qPrintable(result.updatedTo));
    else
        std::printf("autopilot: failed: %s\n", qPrintable(result.failure));
    std::fflush(stdout);
    // As the app does: no teardown of the device link and the store client.
    std::_Exit(result.ok ? 0 : 1);
}
