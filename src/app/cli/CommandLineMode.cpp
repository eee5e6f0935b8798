#include "CommandLineMode.h"

#include "CliOptions.h"
#include "Commands.h"
#include "Console.h"
#include "Diag.h"
#include "DiagFile.h"
#include "ExitCodes.h"
#include "Interrupts.h"
#include "PlatformParts.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <unistd.h>

using namespace std::chrono_literals;

namespace cli {

namespace {

// A run's record is written and its report sent (10 s) before the process ends.
constexpr auto kRecordsBound = 15s;

int runCommand(CommandContext &context)
{
    const Options &o = context.options();
    switch (o.command) {
    case Command::List:
        return listCommand(context);
    case Command::History:
        return historyCommand(context);
    case Command::Publish:
        return publishCommand(context);
    case Command::Check:
    case Command::Update:
        break;
    }
    // Asked before anything is plugged or listed: the answer decides what the check shows.
    if (o.dev) {
        if (const int code = devModeCommand(context); code != Ok)
            return code;
    }
    return o.command == Command::Check ? checkCommand(context) : updateCommand(context);
}

struct Ended {
    int code = 0;
    bool joined = true; // every worker thread was joined
};

Ended run(const Options &options, Console &console, Interrupts &interrupts)
{
    CommandContext context(options, console, interrupts);
    const int code = runCommand(context);
    context.finishRecords(kRecordsBound);
    // Every path ends in exactly one document: where no command wrote its own, say what ended it.
    if (options.json && !console.documentWritten()) {
        QJsonObject o;
        o[QStringLiteral("command")] = commandName(options.command);
        o[QStringLiteral("interrupted")] = context.interrupted();
        o[QStringLiteral("problem")]
            = console.lastNotice().isEmpty() ? QJsonValue() : QJsonValue(console.lastNotice());
        o[QStringLiteral("messages")] = QJsonArray::fromStringList(console.messages());
        context.writeDocument(o, code);
    }
    context.shutDown();
    return { code, context.joined() };
}

} // namespace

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

int runCommandLine(int &argc, char **argv, int index)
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
    bool joined = true;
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
        const Ended ended = run(parsed.options, console, interrupts);
        code = ended.code;
        joined = ended.joined;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Only a worker that outlived its bound despite the cancelled requests keeps us from tearing
    // down: every run's record is written above, and the kernel closes the ports and sockets.
    if (!joined)
        std::_Exit(code);
    return code;
}

} // namespace cli
