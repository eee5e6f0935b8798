#include "CommandLine.h"
#include "CommandLineMode.h"
#include "ProcessRunner.h"
#include "WindowLoader.h"

#include <cstdio>

#ifndef CORVELLIAN_VERSION
#define CORVELLIAN_VERSION "unknown"
#endif

namespace {

void print(std::FILE *stream, const QString &text)
{
    if (text.isEmpty())
        return;
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char **argv)
{
    // Started from a menu, our standard output may be a closed pipe: a diagnostic line must not
    // end the process (mid-flash, say).
    processes::ignoreSigpipe();

    // list, check, update, history: the headless mode, never a window, whatever Qt options come first.
    if (const int command = cli::commandIndex(argc, argv); command > 0)
        return cli::runCommandLine(argc, argv, command);

    // Answered before any display, device or network is touched. A bare start skips the parser.
    if (argc > 1) {
        const commandline::Parsed parsed
            = commandline::parse(commandline::arguments(argc, argv), QStringLiteral(CORVELLIAN_VERSION),
                { QStringLiteral("list"), QStringLiteral("check"), QStringLiteral("update"),
                    QStringLiteral("history") });
        print(stdout, parsed.out);
        print(stderr, parsed.err);
        if (parsed.action == commandline::Parsed::Action::Exit)
            return parsed.exitStatus;
    }
    return windowloader::run(argc, argv, CORVELLIAN_VERSION);
}
