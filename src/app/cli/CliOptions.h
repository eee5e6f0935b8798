#pragma once

// The command line of the program's headless mode: `list`, `check`, `update`, `history` and
// `publish` with their options. Parsing is pure, so every rule can be tested without a device.

#include "DeviceKinds.h"

#include <QDate>
#include <QString>
#include <QStringList>
#include <optional>

namespace cli {

enum class Command { List, Check, Update, History, Publish };

struct Options {
    Command command = Command::List;
    std::optional<QString> port; // --port: a device node ("/dev/ttyACM0", "ttyACM0") or USB port ("1-3")
    std::optional<QString> to; // --to: the version to flash
    std::optional<QString> image; // --image: with --dev, a local DFU package to flash instead
    std::optional<DeviceTypes> bootloaderType; // --type: what a bootloader with no record is
    std::optional<int> passwordFd; // --password-fd
    std::optional<QString> serial; // --serial: history of this device only
    std::optional<int> limit; // --limit: at most this many history records
    bool store = false; // --store: the reports of every station in the store
    std::optional<QDate> since; // --since: with --store, from this day (UTC)
    std::optional<QString> version; // publish --version
    std::optional<QString> releaseType; // publish --release-type
    std::optional<QString> signature; // publish --signature: the image's .minisig
    std::optional<QString> file; // publish: the image
    bool allowUnsigned = false; // update --image: flash it although no trusted key vouches for it
    bool yes = false;
    bool all = false;
    bool json = false;
    bool dev = false;
    bool verbose = false; // diagnostics on standard error
    bool help = false;
};

struct Parsed {
    Options options;
    QString error; // empty when the command line is good

    bool ok() const { return error.isEmpty(); }
};

// The command `name` stands for, if any.
std::optional<Command> commandNamed(const QString &name);
// "list", "check", "update", "history", "publish".
QString commandName(Command command);

// `arguments` are those after the program's name, the command first.
Parsed parseArguments(const QStringList &arguments);

// The text of `<command> --help`, exit statuses included.
QString helpText(Command command);

// Bounds on the command line: more, or longer, arguments are refused.
inline constexpr qsizetype kMaxArguments = 32;
inline constexpr qsizetype kMaxArgumentChars = 1024;

} // namespace cli
