#pragma once

// The program's headless mode for support desks and production benches: `list`, `check` and
// `update` run the same device link, catalog and update procedure as the window, under a
// QCoreApplication, with no display.

namespace cli {

// Whether `argument` (the first one after the program's name) starts the headless mode.
bool isCommand(const char *argument);

// Runs the command under a QCoreApplication and ends the process with its exit status
// (ExitCodes.h), skipping the teardown of the device link and the store client as the window does.
[[noreturn]] void runAndExit(int &argc, char **argv);

} // namespace cli
