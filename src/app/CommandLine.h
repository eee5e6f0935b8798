#pragma once

#include <QString>
#include <QStringList>

// The program's command line, read before any window system is touched: --help and --version
// are answered on standard output, a bad option on standard error, and only a bare start opens
// the window. Qt's own window-system options (-platform, -style, ...) pass through to the
// application object.
namespace commandline {

struct Parsed {
    enum class Action {
        OpenWindow, // no request of its own: start the desktop application
        Exit, // answered (help, version, a bad option): end with `exitStatus`
        Command, // a subcommand: `command` holds it and its own arguments
    };
    Action action = Action::OpenWindow;
    int exitStatus = 0;
    QStringList command;
    // What to print before exiting; `out` goes to standard output, `err` to standard error.
    QString out;
    QString err;
};

// `arguments` as the process got them, the program's path first. `version` is printed by
// --version. `commands` are the subcommand names accepted as the first positional argument;
// anything else positional is an error.
Parsed parse(const QStringList &arguments, const QString &version, const QStringList &commands = {});

// Decodes argv as the platform does, without an application object.
QStringList arguments(int argc, char **argv);

} // namespace commandline
