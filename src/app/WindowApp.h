#pragma once

// The window app after start-up: its event loop until the window is closed or the session ends
// it (SIGTERM, SIGHUP, or SIGINT from a terminal), then the shutdown and the exit.

class Corvellian_UpdaterApp;

namespace windowapp {

// Main thread, once `updater` is shown. Never returns.
[[noreturn]] void runUntilQuit(Corvellian_UpdaterApp &updater);

} // namespace windowapp
