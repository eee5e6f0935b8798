// corvellian-device-emulator: a umockdev testbed with one emulated device,
// kept alive until told to stop. Run it under umockdev-wrapper so that the
// program it starts (after "--") inherits the preload library and sees the
// testbed through $UMOCKDEV_DIR:
//
//   umockdev-wrapper corvellian-device-emulator --kind Corvellian --fw 1.7 -- ./corvellian-updater
//
// Without a program it runs until SIGINT/SIGTERM or "quit" on stdin. Lines on
// stdin: "unplug", "plug [Kind [major.minor [port]]]", "quit".
#include "devicebench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. main passes it to posix_spawnp once the Bench
// exists, so the started program also gets the testbed's $UMOCKDEV_DIR.
extern char **environ;

namespace {

void usage()
{
    std::printf(
        "usage: corvellian-device-emulator [--kind Corvellian|Tessaline|Bootloader|ForeignVendor|"
        "UnknownProduct|MissingIds|NonNumericIds|NoUsbParent] [--fw MAJOR.MINOR] [--serial HEX] "
        "[--tty-base N] [--answer normal|late|pieces|garbage|silent|stray-zero-late] [--port 1-N[.M...]] "
        "[--after-flash boot-new|boot-old|stay|vanish] [-- PROGRAM [ARGS...]]\n");
}

// Reads "MAJOR.MINOR" in decimal and writes fw only on success, so a caller may ignore a false
// result and keep the version it had. "1.7" gives 1 and 7; "1" fails because only one number
// converts, and "1.70000" fails because 70000 does not fit the 16-bit field.
bool parseVersion(const std::string &text, devicebench::Firmware &fw)
{
    unsigned major = 0, minor = 0;
    if (std::sscanf(text.c_str(), "%u.%u", &major, &minor) != 2 || major > 0xffff || minor > 0xffff)
        return false;
    fw.major = static_cast<std::uint16_t>(major);
    fw.minor = static_cast<std::uint16_t>(minor);
    return true;
}

} // namespace

// Runs in stages whose order matters: parse options, block signals, create the bench and plug the
// device, start the program if one was given, then serve signals and stdin until the program ends
// or a stop is requested.
int main(int argc, char **argv)
{
    using namespace devicebench;
    DeviceSpec spec;
    BenchOptions options;
    // Borrowed pointers into argv, which lives as long as main. Empty means no program was
    // requested.
    std::vector<char *> child;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the word after the current option and advances i past it, so the loop does not
        // read that word as an option. A missing word ends the process with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        // Everything after "--" belongs to the program, even words that look like this tool's own
        // options, so parsing stops here.
        if (arg == "--") {
            for (int j = i + 1; j < argc; ++j)
                child.push_back(argv[j]);
            break;
        } else if (arg == "--kind") {
            auto kind = kindFromName(value());
            if (!kind) {
                usage();
                return 2;
            }
            spec.kind = *kind;
        } else if (arg == "--fw") {
            if (!parseVersion(value(), spec.firmware)) {
                usage();
                return 2;
            }
        } else if (arg == "--serial") {
            spec.firmware.serial = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 16));
        } else if (arg == "--tty-base") {
            options.ttyBase = std::atoi(value().c_str());
        } else if (arg == "--answer") {
            const std::string a = value();
            if (a == "normal")
                spec.answer = Answer::Normal;
            else if (a == "late")
                spec.answer = Answer::Late;
            else if (a == "pieces")
                spec.answer = Answer::InPieces;
            else if (a == "garbage")
                spec.answer = Answer::Garbage;
            else if (a == "silent")
                spec.answer = Answer::Silent;
            else if (a == "stray-zero-late")
                spec.answer = Answer::StrayZeroLateLastByte;
            else {
                usage();
                return 2;
            }
        } else if (arg == "--port") {
            spec.port = value();
        } else if (arg == "--after-flash") {
            const std::string a = value();
            if (a == "boot-new")
                spec.afterFlash = AfterFlash::BootNew;
            else if (a == "boot-old")
                spec.afterFlash = AfterFlash::BootOld;
            else if (a == "stay")
                spec.afterFlash = AfterFlash::StayInBootloader;
            else if (a == "vanish")
                spec.afterFlash = AfterFlash::Vanish;
            else {
                usage();
                return 2;
            }
        } else {
            usage();
            return arg == "--help" ? 0 : 2;
        }
    }

    // Signals arrive through a signalfd so the loop below stays single-threaded.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGCHLD);
    // signalfd only delivers signals that are blocked. Blocking must also come before the Bench,
    // because its worker thread inherits this mask; a thread with SIGTERM unblocked could take the
    // signal with its default action and end the process.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);

    Bench bench(options);
    std::printf("UMOCKDEV_DIR=%s\n", bench.rootDir().c_str());
    int current = 0;
    try {
        current = bench.plug(spec);
    } catch (const std::exception &e) {
        std::printf("%s\n", e.what());
        return 2;
    }
    if (auto st = bench.device(current))
        std::printf("device: %s %s fw %u.%u on %s, port %s\n", kindName(st->kind), st->sysPath.c_str(),
            st->firmware.major, st->firmware.minor, st->devNode.c_str(), st->port.c_str());
    // stdout is fully buffered when it is a pipe, so without the flush a reader waiting for the
    // UMOCKDEV_DIR line would not get it while the loop below runs.
    std::fflush(stdout);

    pid_t pid = -1;
    if (!child.empty()) {
        // posix_spawnp needs a null-terminated argument array.
        child.push_back(nullptr);
        // The child gets the signals back; $UMOCKDEV_DIR and LD_PRELOAD come
        // from this process's environment.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        // The mask set above takes effect only with this flag. Otherwise the program would inherit
        // the blocked SIGINT and SIGTERM, and the signals forwarded below would stay pending.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        const int rc = posix_spawnp(&pid, child[0], nullptr, &attr, child.data(), environ);
        posix_spawnattr_destroy(&attr);
        // posix_spawnp returns the error number itself, hence strerror(rc) and not errno. 127 is
        // the shell's status for a command that was not found.
        if (rc != 0) {
            std::printf("cannot start %s: %s\n", child[0], std::strerror(rc));
            return 127;
        }
    }

    int exitCode = 0;
    // Cleared at end of input. poll then watches only the signalfd, which is why that comes first
    // in fds; a closed stdin would otherwise make each poll return at once.
    bool stdinOpen = true;
    for (;;) {
        pollfd fds[2] = { { sigfd, POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
        if (poll(fds, stdinOpen ? 2 : 1, -1) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si {};
            if (read(sigfd, &si, sizeof si) != sizeof si)
                continue;
            if (si.ssi_signo == SIGCHLD && pid > 0) {
                int status = 0;
                // SIGCHLD also arrives when the program is merely stopped. waitpid then returns 0
                // and the loop goes on.
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    // Follows the shell convention: a program killed by SIGTERM (15) yields 143.
                    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    break;
                }
            } else if (si.ssi_signo != SIGCHLD) {
                // With a program running, the signal is passed on and the loop continues, so the
                // testbed outlives the program; its SIGCHLD ends the loop.
                if (pid > 0)
                    kill(pid, static_cast<int>(si.ssi_signo));
                else
                    break;
            }
        }
        // A closed pipe may report POLLHUP without POLLIN; getline then fails and marks stdin as
        // closed.
        if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
            std::string line;
            if (!std::getline(std::cin, line)) {
                stdinOpen = false;
                continue;
            }
            // Words are positional and missing ones stay empty, so naming a port requires a kind
            // and version before it, as in "plug Bootloader 1.2 1-3".
            std::istringstream in(line);
            std::string cmd, kindText, version, port;
            in >> cmd >> kindText >> version >> port;
            if (cmd == "quit") {
                if (pid > 0)
                    kill(pid, SIGTERM);
                else
                    break;
            } else if (cmd == "unplug") {
                // Not unplug(current): a device that restarted has a new id, so the stored one may
                // be stale.
                bench.unplugAll();
            } else if (cmd == "plug") {
                // A fresh copy of the command-line spec, so overrides last for one plug only while
                // settings such as --answer carry over.
                DeviceSpec next = spec;
                if (!kindText.empty()) {
                    if (auto k = kindFromName(kindText))
                        next.kind = *k;
                }
                if (!version.empty())
                    parseVersion(version, next.firmware);
                // Replugged where --port put it (or a new port without one), unless one is named.
                if (!port.empty())
                    next.port = port;
                // Unlike at startup, a refused plug, for example on an occupied port, is only
                // reported and the bench keeps running.
                try {
                    current = bench.plug(next);
                } catch (const std::exception &e) {
                    std::printf("%s\n", e.what());
                }
            } else if (!cmd.empty()) {
                std::printf("unknown command: %s\n", cmd.c_str());
            }
            std::fflush(stdout);
        }
    }
    return exitCode;
}
