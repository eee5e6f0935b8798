#pragma once

// The window app after start-up: its event loop until the window is closed or the session ends
// it (SIGTERM, SIGHUP, or SIGINT from a terminal), then the shutdown.

class Corvellian_UpdaterApp;

namespace windowapp {

// Main thread, once `updater` is shown. Returns the exit status once the app is shut down (a run
// cancelled, its end recorded, the workers joined); `updater` is still to be destroyed.
int runUntilQuit(Corvellian_UpdaterApp &updater);

} // namespace windowapp
