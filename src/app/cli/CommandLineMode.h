#pragma once

// The program's headless mode for support desks and production benches: `list`, `check` and
// `update` run the same device link, catalog and update procedure as the window, under a
// QCoreApplication, with no display.

namespace cli {

// Whether `argument` names a command of the headless mode.
bool isCommand(const char *argument);

// Where the command is among the arguments: the first one that is not one of Qt's own options
// (-platform offscreen, -style=fusion, ...) nor their value. 0 when that one is no command.
int commandIndex(int argc, char **argv);

// Runs the command at `index` under a QCoreApplication and returns its exit status
// (ExitCodes.h) once the command has unwound and its workers are joined.
int runCommandLine(int &argc, char **argv, int index);

} // namespace cli
