#include "CommandLineMode.h"

#include "CliOptions.h"
#include "Console.h"
#include "Diag.h"
#include "DiagFile.h"
#include "ExitCodes.h"
#include "Interrupts.h"
#include "PlatformParts.h"
#include "PublishCommand.h"
#include "Session.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <unistd.h>

namespace cli {

bool isCommand(const char *argument)
{
    return argument && commandNamed(QString::fromLocal8Bit(argument)).has_value();
}

int commandIndex(int argc, char **argv)
{
    // Qt's own options that take the next argument as their value (QGuiApplication's list).
    static const char *const withValue[] = { "-platform", "-platformpluginpath", "-platformtheme", "-plugin",
        "-qwindowgeometry", "-qwindowicon", "-qwindowtitle", "-display", "-geometry", "-title", "-style",
        "-stylesheet", "-session", "-qmljsdebugger" };
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (!arg.startsWith('-') || arg.startsWith("--"))
            return isCommand(argv[i]) ? i : 0;
        if (arg.contains('='))
            continue;
        if (std::find_if(std::begin(withValue), std::end(withValue), [&](const char *o) { return arg == o; })
            != std::end(withValue))
            ++i;
    }
    return 0;
}

void runAndExit(int &argc, char **argv, int index)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Corvellian Updater"));
    // Named in the update history, as the window's runs are.
    QCoreApplication::setApplicationVersion(QStringLiteral(CORVELLIAN_VERSION));
    // Before any worker thread starts, so they all inherit the handlers.
    Interrupts interrupts;

    // Qt's own options before the command are Qt's: the command line starts at the command.
    const Parsed parsed = parseArguments(QCoreApplication::arguments().mid(index));
    int code = Ok;
    if (!parsed.ok()) {
        std::fprintf(stderr,
            "corvellian-updater: %s\nRun \"corvellian-updater %s --help\" for the options.\n",
            qPrintable(parsed.error), qPrintable(QCoreApplication::arguments().value(index)));
        code = Usage;
    } else if (parsed.options.help) {
        std::fputs(qPrintable(helpText(parsed.options.command)), stdout);
    } else {
        // Standard output carries the message log or the JSON document: diagnostics go to the
        // support file only (and standard error with --verbose).
        const bool verbose = parsed.options.verbose;
        diag::setSink([verbose](const QString &line) {
            if (verbose) {
                const QByteArray bytes = line.toUtf8() + '\n';
                std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
            }
        });
        platformparts::registerEnvironmentSecrets();
        diag::startFile({ diag::stateDirectory() });
        diag::line(QStringLiteral("Command line: ") + QCoreApplication::arguments().mid(1).join(u' '));

        Console console(parsed.options.json, ::isatty(STDERR_FILENO) == 1);
        if (parsed.options.command == Command::Publish) {
            code = publishCommand(parsed.options, console);
        } else {
            Session session(parsed.options, console, interrupts);
            code = session.run();
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

} // namespace cli
