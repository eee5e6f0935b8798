#include "WindowApp.h"

#include "Corvellian_UpdaterApp.h"
#include "Interrupts.h"

#include <QApplication>

namespace windowapp {

int runUntilQuit(Corvellian_UpdaterApp &updater)
{
    // A signal ends the app through the same shutdown as closing the window, but asks nothing:
    // QApplication::quit() closes the window first, and during an update the window asks
    // whether to stop it, which nobody answers when the session is ending. exit() leaves every
    // event loop, that question's included.
    cli::Interrupts stops;
    stops.setHandler([](int) { QApplication::exit(0); });
    const int status = QApplication::exec();
    updater.shutDown();
    return status;
}

} // namespace windowapp
