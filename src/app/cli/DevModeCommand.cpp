/*
 * Turns developer mode on once the right password has been read from the terminal or from a given
 * file descriptor. devModeCommand() gets the line through readPassword(), lets refusal() turn a
 * failed read into a notice and an exit status, then compares what was typed. A status other than
 * Ok makes runCommand() return before the check or update starts.
 */
#include "AppState.h"
#include "Commands.h"
#include "DevModePassword.h"
#include "LineInput.h"

#include <cstdio>
#include <unistd.h>

using namespace std::chrono_literals;

namespace cli {

namespace {

constexpr auto kPasswordBound = 2min;
constexpr auto kPasswordFdBound = 10s;
constexpr qsizetype kPasswordMaxBytes = 1024;

LineRead readPassword(const Options &options, int stopFd)
{
    if (options.passwordFd)
        return readSecretLine(*options.passwordFd, stopFd, kPasswordFdBound, kPasswordMaxBytes);
    // The prompt goes to standard error because standard output may have to hold nothing but the
    // JSON document.
    std::fputs("Developer password: ", stderr);
    std::fflush(stderr);
    return readSecretLine(STDIN_FILENO, stopFd, kPasswordBound, kPasswordMaxBytes);
}

// The exit status for a read that gave no line; Ok for one that did.
int refusal(CommandContext &context, const LineRead &read)
{
    Console &console = context.console();
    switch (read.end) {
    case LineEnd::Line:
        return Ok;
    case LineEnd::Interrupted:
        context.interrupt();
        return Interrupted;
    case LineEnd::TimedOut:
        console.notice(QStringLiteral("No developer password was given in time."));
        return Usage;
    case LineEnd::TooLong:
        console.notice(QStringLiteral("The developer password is too long."));
        return Usage;
    case LineEnd::Closed:
    case LineEnd::Failed:
        break;
    }
    // Both remaining endings share one message, which names the descriptor when one was given,
    // since the caller chose that number.
    const auto fd = context.options().passwordFd;
    console.notice(fd
            ? QStringLiteral("Could not read the developer password from file descriptor %1.").arg(*fd)
            : QStringLiteral("Could not read the developer password."));
    return Usage;
}

} // namespace

int devModeCommand(CommandContext &context)
{
    // Piped input is turned down here, before any prompt, unless a descriptor was named.
    if (!context.options().passwordFd && !::isatty(STDIN_FILENO)) {
        context.console().notice(
            QStringLiteral("--dev asks the developer password on a terminal. Without one, give it on a "
                           "file descriptor with --password-fd N."));
        return Usage;
    }
    LineRead read = readPassword(context.options(), context.interruptFd());
    if (const int code = refusal(context, read); code != Ok) {
        // Wiped on this path too, in case the read kept part of a line.
        wipe(read.line);
        return code;
    }
    QString typed = QString::fromUtf8(read.line);
    wipe(read.line);
    // Pressing Enter alone counts as wrong, without consulting the settings.
    const bool right = !typed.isEmpty() && DevModePassword::fromSettings().matches(typed);
    // Overwritten before the result is acted on, so both outcomes leave with the typed text
    // cleared.
    typed.fill(QChar(u'\0'));
    if (!right) {
        context.console().notice(QStringLiteral("Wrong Password"));
        return Usage;
    }
    AppState::shared().setDevModeEnabled(true);
    return Ok;
}

} // namespace cli
