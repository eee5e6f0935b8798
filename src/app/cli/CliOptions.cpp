/*
 * Turns a subcommand and its options into an Options value or a single error text, and holds the
 * help texts. parseArguments finds each option in kFlags, asks allowed whether the command takes
 * it, settles its value and has applyFlag check and store it. Rules between options wait until all
 * of them are read, in combinationError. Parsing stops at the first error, so a caller must look
 * at the error before using the options. Files, descriptors and devices are not opened here; only
 * the form of the values is checked.
 */
#include "CliOptions.h"

#include "ExitCodes.h"
#include "LocalImage.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

namespace cli {

namespace {

// A new option needs an entry here, a row in kFlags, a case in allowed, one in applyFlag or
// applySigningFlag, and a line in the help text. Without the case in allowed the commands refuse
// it; without the one that stores it, it is accepted and has no effect.
enum class Flag {
    Port,
    To,
    Image,
    Type,
    PasswordFd,
    Serial,
    Limit,
    Store,
    Since,
    Version,
    ReleaseType,
    Signature,
    AllowUnsigned,
    Yes,
    All,
    Json,
    Dev,
    Verbose,
    Help
};

struct FlagSpec {
    const char *name;
    Flag flag;
    // True: the text after "=" or the next argument belongs to the option. False: "--json=1" is an
    // error.
    bool takesValue;
};

// Names are compared whole and with their case: there are no abbreviations and no one-letter
// forms. The lookup runs through the whole table, so of two rows with the same name the later one
// would win.
constexpr FlagSpec kFlags[] = {
    { "--port", Flag::Port, true },
    { "--to", Flag::To, true },
    { "--image", Flag::Image, true },
    { "--type", Flag::Type, true },
    { "--password-fd", Flag::PasswordFd, true },
    { "--serial", Flag::Serial, true },
    { "--limit", Flag::Limit, true },
    { "--store", Flag::Store, false },
    { "--since", Flag::Since, true },
    { "--version", Flag::Version, true },
    { "--release-type", Flag::ReleaseType, true },
    { "--signature", Flag::Signature, true },
    { "--allow-unsigned", Flag::AllowUnsigned, false },
    { "--yes", Flag::Yes, false },
    { "--all", Flag::All, false },
    { "--json", Flag::Json, false },
    { "--dev", Flag::Dev, false },
    { "--verbose", Flag::Verbose, false },
    { "--help", Flag::Help, false },
};

// Decides only whether a command knows an option; which options go together is left to
// combinationError. The switch has no default, so a compiler can warn when a new Flag is not
// handled.
bool allowed(Command command, Flag flag)
{
    switch (flag) {
    case Flag::Json:
    case Flag::Verbose:
    case Flag::Help:
        return true;
    case Flag::Type:
        return command == Command::Check || command == Command::Update || command == Command::Publish;
    case Flag::Port:
    case Flag::Dev:
    case Flag::PasswordFd:
        return command == Command::Check || command == Command::Update;
    case Flag::Version:
    case Flag::ReleaseType:
    case Flag::Signature:
        return command == Command::Publish;
    case Flag::AllowUnsigned:
        return command == Command::Update;
    case Flag::Serial:
    case Flag::Limit:
    case Flag::Store:
    case Flag::Since:
        return command == Command::History;
    case Flag::To:
    case Flag::Image:
    case Flag::Yes:
    case Flag::All:
        return command == Command::Update;
    }
    return false;
}

// The one spelling of each command, used to recognise it as well as to name it in messages.
const char *nameOf(Command command)
{
    switch (command) {
    case Command::List:
        return "list";
    case Command::Check:
        return "check";
    case Command::Update:
        return "update";
    case Command::History:
        return "history";
    case Command::Publish:
        return "publish";
    }
    return "";
}

// Version texts as the catalog holds them ("1.8", "2.0.1", "1.3-beta"); nothing a shell or a
// terminal would treat specially.
bool plausibleVersion(const QString &v)
{
    // One to 64 characters, the first a letter or digit: "1.3-beta" passes, "-1" and ".8" do not.
    static const QRegularExpression re(QStringLiteral("^[0-9A-Za-z][0-9A-Za-z._+-]{0,63}$"));
    return re.match(v).hasMatch();
}

std::optional<DeviceTypes> typeNamed(const QString &name)
{
    // The string_view only borrows these bytes, so the array needs a name that keeps it alive
    // through the lookup.
    const QByteArray latin = name.toLatin1();
    if (const DeviceKind *kind
        = devicekinds::productByCliName(std::string_view(latin.constData(), size_t(latin.size()))))
        return kind->type;
    return std::nullopt;
}

} // namespace

QString commandName(Command command)
{
    return QString::fromLatin1(nameOf(command));
}

std::optional<Command> commandNamed(const QString &name)
{
    // A new Command has to be added to this list by hand, or its name is not recognised. The
    // comparison heeds case: "List" is no command.
    for (Command c : { Command::List, Command::Check, Command::Update, Command::History, Command::Publish }) {
        if (name == QLatin1String(nameOf(c)))
            return c;
    }
    return std::nullopt;
}

// publish's options and --allow-unsigned.
static QString applySigningFlag(Options &o, Flag flag, const QString &value)
{
    switch (flag) {
    case Flag::Version:
        if (!QRegularExpression(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9}){0,3}$")).match(value).hasMatch())
            return QStringLiteral("--version needs a version such as 1.8");
        o.version = value;
        break;
    case Flag::ReleaseType:
        if (value != QLatin1String("release") && value != QLatin1String("beta")
            && value != QLatin1String("internal"))
            return QStringLiteral("--release-type must be release, beta or internal");
        o.releaseType = value;
        break;
    case Flag::Signature:
        // Only the path is kept; whether the file exists is not looked at here.
        o.signature = value;
        break;
    case Flag::AllowUnsigned:
        o.allowUnsigned = true;
        break;
    default:
        break;
    }
    return {};
}

// One option with its value into `o`; the error text when the value is not acceptable.
// --since: a real date, not after today.
static QString readSince(Options &o, const QString &value)
{
    // The pattern settles the form and isValid() the calendar: "2026-1-31" fails the first,
    // "2026-02-30" the second.
    const QDate day = QDate::fromString(value, Qt::ISODate);
    if (!QRegularExpression(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$")).match(value).hasMatch()
        || !day.isValid())
        return QStringLiteral("--since needs a date such as 2026-01-31");
    // No report can be dated later; reading nothing would look like an empty store.
    if (day > QDateTime::currentDateTimeUtc().date())
        return QStringLiteral("--since is after today (UTC)");
    o.since = day;
    return {};
}

// Counts on parseArguments for two things: the command takes this option, and the value is not
// empty when one is needed. An empty return means success. An option given twice overwrites the
// first: "--limit 5 --limit 9" leaves 9.
static QString applyFlag(Options &o, Flag flag, const QString &value)
{
    switch (flag) {
    case Flag::Port:
        o.port = value;
        break;
    case Flag::To:
        if (!plausibleVersion(value)) {
            return QStringLiteral("--to needs a version such as 1.8");
        }
        o.to = value;
        break;
    case Flag::Image:
        o.image = value;
        break;
    case Flag::Type:
        // Stored before it is tested, so an unknown name leaves the type empty; the error returned
        // next ends the parsing.
        o.bootloaderType = typeNamed(value);
        if (!o.bootloaderType) {
            return QStringLiteral("--type must be corvellian or tessaline");
        }
        break;
    case Flag::PasswordFd: {
        // toInt() gives 0 for text that is no number, and 0 is accepted here as standard input;
        // only this flag tells "abc" from "0". What remains is 0 and 3 to 1023.
        bool number = false;
        const int fd = value.toInt(&number);
        // 1 and 2 are where we write; reading a password from them makes no sense.
        if (!number || fd < 0 || fd == 1 || fd == 2 || fd > 1023) {
            return QStringLiteral("--password-fd needs an open file descriptor number such as 3");
        }
        o.passwordFd = fd;
        break;
    }
    case Flag::Serial:
        // Serial numbers as the devices report them: hex digits.
        if (!QRegularExpression(QStringLiteral("^[0-9A-Fa-f]{1,32}$")).match(value).hasMatch())
            return QStringLiteral("--serial needs a serial number such as 00A1B2C3");
        // Kept as typed, upper and lower case included.
        o.serial = value;
        break;
    case Flag::Limit: {
        // Also catches numbers too large for an int, which toInt() reports as a failure.
        bool number = false;
        const int n = value.toInt(&number);
        if (!number || n < 1 || n > 10000)
            return QStringLiteral("--limit needs a number from 1 to 10000");
        o.limit = n;
        break;
    }
    case Flag::Store:
        o.store = true;
        break;
    case Flag::Since:
        return readSince(o, value);
    case Flag::Yes:
        o.yes = true;
        break;
    case Flag::All:
        o.all = true;
        break;
    case Flag::Json:
        o.json = true;
        break;
    case Flag::Dev:
        o.dev = true;
        break;
    case Flag::Verbose:
        o.verbose = true;
        break;
    case Flag::Help:
        o.help = true;
        break;
    // The options of publish and --allow-unsigned end up here. Because of this default, a compiler
    // does not point out a new Flag that has no case.
    default:
        return applySigningFlag(o, flag, value);
    }
    return {};
}

// What is wrong with the options together; empty when nothing is.
static QString combinationError(const Options &o)
{
    // publish is finished here: the rules further down concern options that allowed has already
    // refused for it.
    if (o.command == Command::Publish) {
        // The type shares the field that check and update use for a device in update mode; for
        // publish it is the image's type.
        if (!o.bootloaderType || !o.version || !o.releaseType || !o.file || !o.signature)
            return QStringLiteral(
                "publish needs --type, --version, --release-type, the image and --signature");
        return {};
    }
    // The first broken rule is the one reported, so "--image F --all" without --dev complains
    // about --dev. The rules build on each other: --allow-unsigned needs --image, and --image
    // needs --dev. They need not ask for the command, since allowed has already turned away
    // options of other commands.
    if (o.allowUnsigned && !o.image)
        return QStringLiteral("--allow-unsigned goes with --image");
    else if (o.all && o.port)
        return QStringLiteral("--all and --port cannot be used together");
    else if (o.passwordFd && !o.dev)
        return QStringLiteral("--password-fd goes with --dev");
    else if (o.since && !o.store)
        return QStringLiteral("--since goes with --store");
    else if (o.store && (o.serial || o.limit))
        return QStringLiteral("--store cannot be used with --serial or --limit");
    else if (o.image && !o.dev)
        return QStringLiteral("--image goes with --dev");
    else if (o.image && (o.to || o.all))
        return QStringLiteral("--image cannot be used with --to or --all");
    // Nothing is preselected: a file whose name does not say its type needs --type.
    else if (o.image && !o.bootloaderType && !localimage::fromFileName(QFileInfo(*o.image).fileName()))
        return QStringLiteral(
            "--image: the file name does not say the device type (corvellian_v1.8.zip); give --type");
    return {};
}

// Expects the command as the first element, without the program's path. On an error the options
// may be partly filled.
Parsed parseArguments(const QStringList &arguments)
{
    Parsed p;
    // Both limits come before any matching, so the work on oversized input stays bounded. The
    // command counts as one of the arguments.
    if (arguments.size() > kMaxArguments) {
        p.error = QStringLiteral("too many arguments");
        return p;
    }
    for (const QString &arg : arguments) {
        if (arg.size() > kMaxArgumentChars) {
            p.error = QStringLiteral("an argument is too long");
            return p;
        }
    }
    // first() must not be called on an empty list; no arguments at all gives the same error as an
    // unknown command.
    const auto command = arguments.isEmpty() ? std::nullopt : commandNamed(arguments.first());
    if (!command) {
        p.error = QStringLiteral("the command must be list, check, update, history or publish");
        return p;
    }
    Options &o = p.options;
    o.command = *command;

    // Starts at 1, behind the command.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments[i];
        // "--port=1-3" and "--port 1-3" alike.
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        // Split at the first "=", so "--image=a=b.zip" has the value "a=b.zip". A leading "=" does
        // not split, which would leave an empty name.
        const QString name = eq > 0 ? arg.left(eq) : arg;
        const FlagSpec *spec = nullptr;
        for (const FlagSpec &f : kFlags) {
            if (name == QLatin1String(f.name))
                spec = &f;
        }
        // publish's one argument that is no option: the image.
        if (!spec && o.command == Command::Publish && !arg.startsWith(QLatin1Char('-')) && !o.file) {
            // Taken whole, even with a "=" in it. Only the first such argument is the image; a
            // second one is reported as unexpected. A file whose name starts with a dash has to be
            // written as "./-x.zip".
            o.file = arg;
            continue;
        }
        if (!spec) {
            p.error = arg.startsWith(QLatin1Char('-')) ? QStringLiteral("unknown option %1").arg(name)
                                                       : QStringLiteral("unexpected argument %1").arg(arg);
            return p;
        }
        // Comes before the value is read, so "list --port" is told that list does not take --port,
        // not that a value is missing.
        if (!allowed(o.command, spec->flag)) {
            p.error = QStringLiteral("%1 does not take %2").arg(QLatin1String(nameOf(o.command)), name);
            return p;
        }
        QString value;
        if (spec->takesValue) {
            if (eq > 0) {
                value = arg.mid(eq + 1);
            } else if (i + 1 < arguments.size()) {
                // Moves the loop past the value, so in "--limit 5" the 5 is not looked up as an
                // option of its own.
                value = arguments[++i];
            } else {
                p.error = QStringLiteral("%1 needs a value").arg(name);
                return p;
            }
            // Covers "--port=" as well as an empty argument after "--port". The checks in
            // applyFlag for --port, --image and --signature rely on it, as they store the text
            // unseen.
            if (value.isEmpty()) {
                p.error = QStringLiteral("%1 needs a value").arg(name);
                return p;
            }
        } else if (eq > 0) {
            p.error = QStringLiteral("%1 takes no value").arg(name);
            return p;
        }

        // The empty text stands for success, so every refusal in applyFlag must return some words.
        if (const QString error = applyFlag(o, spec->flag, value); !error.isEmpty()) {
            p.error = error;
            return p;
        }
    }

    // A request for help need not be a complete command: "publish --help" is not told which
    // options are missing. Errors in single options still count, before and after --help.
    if (!o.help)
        p.error = combinationError(o);
    return p;
}

// publish's --help, with its own exit statuses.
static QString publishHelp(const QString &common)
{
    // Written by hand: the options and values named here have to be kept in step with allowed,
    // applySigningFlag and combinationError.
    return QStringLiteral(
               "Usage: corvellian-updater publish --type T --version V --release-type R IMAGE\n"
               "                                  --signature IMAGE.minisig [--json]\n\n"
               "Puts a signed firmware image into the store under the key the catalog lists it by\n"
               "(corvellian_vV.zip, tessaline_update_VV.zip), with its metadata and its SHA-256\n"
               "checksum, and its signature beside it. Nothing is uploaded unless the signature\n"
               "is made with a trusted key and its trusted comment reads\n"
               "  file:<key> device:<type> version:<V> release_type:<R>\n"
               "(see docs/publishing.md). Needs store credentials that may write.\n\n"
               "Options:\n"
               "  --type T           corvellian or tessaline\n"
               "  --version V        the image's version, such as 1.8\n"
               "  --release-type R   release, beta or internal\n"
               "  --signature FILE   the signature minisign -S wrote for IMAGE\n")
        + common
        + QStringLiteral("\nExit status:\n"
                         "  0    published\n"
                         "  2    bad command line, or IMAGE or its signature cannot be read\n"
                         "  4    the store could not be reached or refused the upload\n"
                         "  8    the signature was refused (or no trusted key is installed)\n");
}

QString helpText(Command command)
{
    // Built on the first call and kept for later ones; the language guarantees a single
    // initialisation even with several threads.
    static const QString exitStatus = exitStatusHelp();
    static const QString common
        = QStringLiteral("  --json             print one JSON document (fields: man corvellian-updater)\n"
                         "  --verbose          diagnostic lines on standard error\n"
                         "  --help             this text\n");
    // Shared by check and update, the two commands for which allowed accepts --port, --dev and
    // --password-fd.
    static const QString deviceOptions = QStringLiteral(
        "  --port P           the device at device node P (/dev/ttyACM0) or USB port P (1-3);\n"
        "                     needed when more than one device is connected\n"
        "  --type T           for a device in update mode the app has no record of:\n"
        "                     corvellian or tessaline; with --image, also the image's type\n"
        "                     when its file name does not say it\n"
        "  --dev              developer mode: internal builds too; asks the developer password\n"
        "                     on the terminal without echo\n"
        "  --password-fd N    with --dev: read the password from file descriptor N instead\n");

    switch (command) {
    // list takes no option of its own, so only the common ones follow.
    case Command::List:
        return QStringLiteral("Usage: corvellian-updater list [--json]\n\n"
                              "Lists every connected Corvellian and Tessaline: USB port, device node, type,\n"
                              "serial number and firmware version. A device in update mode is shown as a\n"
                              "bootloader, with what the app remembers of it.\n\nOptions:\n")
            + common + exitStatus;
    case Command::Check:
        return QStringLiteral("Usage: corvellian-updater check [--port P] [--dev] [--json]\n\n"
                              "Lists the firmware images for a device, tagged current, recommended, beta or\n"
                              "internal, and says whether an update is available.\n\nOptions:\n")
            + deviceOptions + common + exitStatus;
    // Two usage lines, because combinationError keeps --image apart from --to and --all.
    case Command::Update:
        return QStringLiteral(
                   "Usage: corvellian-updater update [--port P | --all] [--to VERSION] [--yes] [--dev] "
                   "[--json]\n"
                   "       corvellian-updater update --dev --image FILE [--type T] [--port P] [--yes]\n\n"
                   "Updates a device to its newest release (or VERSION) and checks that it comes back\n"
                   "on it. The message log goes to standard output as it happens, progress to standard\n"
                   "error when that is a terminal. Asks before flashing unless --yes; without a\n"
                   "terminal it refuses unless --yes is given. Ctrl+C stops before the device is\n"
                   "changed; while nrfutil flashes it waits for it, unless pressed a second time.\n\n"
                   "Options:\n"
                   "  --all              every connected device, one after another, with a summary\n"
                   "  --to VERSION       flash this version, even when it is not newer\n"
                   "  --yes              do not ask\n"
                   "  --image FILE       with --dev: flash the DFU package FILE (a zip with a\n"
                   "                     manifest.json) instead of a store image. A name like\n"
                   "                     corvellian_v1.8.zip gives its type and version, and the\n"
                   "                     update is verified; otherwise --type is needed and the\n"
                   "                     result is \"unverified\" (exit status 1) with the version\n"
                   "                     the device came back with\n"
                   "  --allow-unsigned   with --image: flash it although no trusted key signed it\n"
                   "                     (no FILE.minisig beside it, or one made with another key);\n"
                   "                     a signature that does not hold is refused all the same\n")
            + deviceOptions + common + exitStatus;
    case Command::Publish:
        return publishHelp(common);
    // Brings its own exit statuses instead of the shared text, as publish does.
    case Command::History:
        return QStringLiteral(
                   "Usage: corvellian-updater history [--serial S] [--limit N] [--json]\n"
                   "       corvellian-updater history --store [--since YYYY-MM-DD] [--json]\n\n"
                   "Lists the updates run on this computer, newest first: when, the station, the\n"
                   "device's type and serial number, the firmware before, asked for and read back,\n"
                   "the image, how the update ended and how long it took. Kept in\n"
                   "$XDG_STATE_HOME/corvellian-updater/history.jsonl (the newest 10000).\n"
                   "With --store: the reports every station sent to the store (reports/upload=true),\n"
                   "summed per target version: runs, verified, failed, not verified, stations.\n\n"
                   "Options:\n"
                   "  --serial S         only the device with serial number S\n"
                   "  --limit N          only the newest N updates\n"
                   "  --store            the reports of every station in the store\n"
                   "  --since DAY        with --store: from DAY (UTC, YYYY-MM-DD, not after today; at most\n"
                   "                     the last 1100 days are read); default the last 30 days\n")
            + common
            + QStringLiteral("\nExit status:\n"
                             "  0    done (also when there is no update to show)\n"
                             "  2    bad command line\n"
                             "  4    --store: the store could not be reached or refused access\n");
    }
    // Reached only by a value that is none of the commands.
    return {};
}

} // namespace cli
