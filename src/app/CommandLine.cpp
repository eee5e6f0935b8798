#include "CommandLine.h"

#include "ExitCodes.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace {

// Options QGuiApplication takes from the command line itself (see its documentation); the
// parser must not call them unknown. Those followed by a value are listed with one.
struct QtOption {
    const char *name;
    bool hasValue;
};
constexpr QtOption qtOptions[] = {
    { "platform", true },
    { "platformpluginpath", true },
    { "platformtheme", true },
    { "plugin", true },
    { "qwindowgeometry", true },
    { "qwindowicon", true },
    { "qwindowtitle", true },
    { "reverse", false },
    { "session", true },
    { "style", true },
    { "stylesheet", true },
    { "widgetcount", false },
    { "display", true },
    { "geometry", true },
    { "name", true },
    { "title", true },
    { "visual", true },
    { "nograb", false },
    { "dograb", false },
    { "sync", false },
};

// An argument count that no person types: keeps parsing bounded.
constexpr qsizetype maxArguments = 256;
constexpr qsizetype maxArgumentChars = 4096;
// Printed before any translation can be loaded (there is no application object yet), so in
// English, as the manual page is.

} // namespace

QStringList commandline::arguments(int argc, char **argv)
{
    QStringList list;
    for (int i = 0; i < argc && argv[i]; ++i)
        list << QString::fromLocal8Bit(argv[i]);
    return list;
}

commandline::Parsed commandline::parse(
    const QStringList &arguments, const QString &version, const QStringList &commands)
{
    Parsed result;
    const QString program = arguments.isEmpty() ? QStringLiteral("corvellian-updater")
                                                : QFileInfo(arguments.first()).fileName();

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Updates the firmware of Corvellian and Tessaline devices."));
    // "-platform xcb", not "-p -l -a ...": Qt's own options are single-dash words.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // A subcommand's options are its own.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption help(
        { QStringLiteral("h"), QStringLiteral("help") }, QStringLiteral("Show this help and exit."));
    const QCommandLineOption versionOption(
        { QStringLiteral("v"), QStringLiteral("version") }, QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(versionOption);
    for (const QtOption &o : qtOptions) {
        QCommandLineOption option(QLatin1String(o.name));
        if (o.hasValue)
            option.setValueName(QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    if (!commands.isEmpty())
        parser.addPositionalArgument(QStringLiteral("command"),
            QStringLiteral("One of: %1. Without a command the window opens.")
                .arg(commands.join(QStringLiteral(", "))),
            QStringLiteral("[command]"));

    // The parser's usage line names the program by the application object, which does not
    // exist yet: name it here.
    auto usage = [&] {
        QString text = parser.helpText();
        const qsizetype end = text.indexOf(QLatin1Char('\n'));
        const QString first = text.left(end);
        const qsizetype options = first.indexOf(QLatin1String(" ["));
        if (first.startsWith(QLatin1String("Usage: ")) && options > 0)
            text.replace(0, options, QStringLiteral("Usage: ") + program);
        return text + cli::exitStatusHelp();
    };
    auto fail = [&](const QString &why) {
        result.action = Parsed::Action::Exit;
        result.exitStatus = 2;
        result.err = program + QStringLiteral(": ") + why + QLatin1Char('\n') + usage();
        return result;
    };

    if (arguments.size() > maxArguments)
        return fail(QStringLiteral("Too many arguments."));
    for (const QString &a : arguments)
        if (a.size() > maxArgumentChars)
            return fail(QStringLiteral("An argument is too long."));

    if (!parser.parse(arguments.isEmpty() ? QStringList { program } : arguments))
        return fail(parser.errorText());
    if (parser.isSet(help)) {
        result.action = Parsed::Action::Exit;
        result.out = usage();
        return result;
    }
    if (parser.isSet(versionOption)) {
        result.action = Parsed::Action::Exit;
        result.out = QStringLiteral("Corvellian Updater ") + version + QLatin1Char('\n');
        return result;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return result;
    if (!commands.contains(positional.first()))
        return fail(QStringLiteral("Unknown command '%1'.").arg(positional.first()));
    result.action = Parsed::Action::Command;
    result.command = positional;
    return result;
}
