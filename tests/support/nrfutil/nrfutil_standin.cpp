// Test stand-in for Nordic's nrfutil, covering the three command lines the
// updater runs:
//
//   nrfutil dfu                          help text, or "command not found"
//   nrfutil install nrf5sdk-tools        makes `dfu` available
//   nrfutil dfu usb-serial -pkg FILE -p PORT -b 115200
//
// What it does is steered by files in $NRFUTIL_STANDIN_STATE (see
// docs/testing.md); without that variable it behaves as installed and healthy.
// Flashing talks to the emulated bootloader on PORT with one request line,
// "FLASH kind=<Kind> version=<major>.<minor>", and waits for "OK" or "ERR ...".
#include "standin_package.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string stateDir()
{
    const char *dir = std::getenv("NRFUTIL_STANDIN_STATE");
    return dir ? dir : "";
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream out;
    out << f.rdbuf();
    return out.str();
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// A state file's content, or `fallback` when there is no state dir or file.
std::string setting(const std::string &name, const std::string &fallback)
{
    const std::string dir = stateDir();
    if (dir.empty() || !exists(dir + "/" + name))
        return fallback;
    return trimmed(readFile(dir + "/" + name));
}

void logArgv(int argc, char **argv)
{
    const std::string dir = stateDir();
    if (dir.empty())
        return;
    std::ofstream log(dir + "/argv.log", std::ios::app);
    for (int i = 1; i < argc; ++i)
        log << (i > 1 ? "\t" : "") << argv[i];
    log << "\n";
}

bool dfuInstalled()
{
    const std::string dir = stateDir();
    return dir.empty() || exists(dir + "/installed");
}

void out(const std::string &text)
{
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

constexpr const char *kDfuHelp = "nrfutil-dfu 0.0.0-standin\n"
                                 "This set of commands supports Device Firmware Upgrade procedures over "
                                 "serial, USB and BLE transports.\n"
                                 "\n"
                                 "Usage: nrfutil dfu [OPTIONS] <COMMAND>\n"
                                 "\n"
                                 "Commands:\n"
                                 "  usb-serial  Perform a Device Firmware Update on a device with a "
                                 "bootloader that supports USB serial DFU\n"
                                 "  serial      Perform a Device Firmware Update on a device with a "
                                 "bootloader that supports UART serial DFU\n"
                                 "  help        Print this message or the help of the given subcommand(s)\n";

// Holds the port and never answers. With `hang_helper` a child of its own (as nrfutil's launcher
// starts its subcommands) holds it too; with `ignore_sigterm` both ignore SIGTERM. Their pids go
// to `pids`, one a line, the stand-in's first.
int hang(const std::string &port)
{
    const bool steered = !stateDir().empty();
    if (steered && exists(stateDir() + "/ignore_sigterm"))
        std::signal(SIGTERM, SIG_IGN);
    std::string pids = std::to_string(getpid()) + "\n";
    if (steered && exists(stateDir() + "/hang_helper")) {
        const pid_t helper = fork();
        if (helper == 0) {
            std::this_thread::sleep_for(std::chrono::minutes(5));
            _exit(124);
        }
        if (helper > 0)
            pids += std::to_string(helper) + "\n";
    }
    if (!stateDir().empty()) {
        std::ofstream(stateDir() + "/pids.tmp") << pids;
        std::rename((stateDir() + "/pids.tmp").c_str(), (stateDir() + "/pids").c_str());
    }
    out("[00:00:00] ------   0% [1/1 " + port + "] Programming\n");
    // Bounded so that a forgotten child cannot outlive the test run by much.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    const std::string ping = stateDir() + "/ping";
    while (std::chrono::steady_clock::now() < until) {
        // A test asks whether the tool still runs: the answer is a line it can wait for.
        if (steered && std::remove(ping.c_str()) == 0)
            out("still flashing\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 124;
}

int notInstalled(const std::string &command)
{
    out("Error: nrfutil command `" + command + "` not found.\n");
    return 1;
}

int install(int argc, char **argv)
{
    if (argc < 3) {
        out("Error: missing package name\n");
        return 2;
    }
    const std::string package = argv[2];
    if (package != "nrf5sdk-tools") {
        out("Error: Package `" + package + "` not found\n");
        return 1;
    }
    out(setting("install_output", "[00:00:03] ###### 100% [Install packages] Install packages") + "\n");
    if (setting("install_behaviour", "ok") == "fail")
        return std::atoi(setting("exit_code", "1").c_str());
    const std::string dir = stateDir();
    if (!dir.empty())
        std::ofstream(dir + "/installed") << "nrf5sdk-tools\n";
    return 0;
}

// With `hold` in the state dir, a good flash ends only once `release` is there too (at most
// 60 s): the test releases the tool when the app has seen the device come back, as a real tool
// may still be finishing then.
bool heldUntilReleased()
{
    const std::string dir = stateDir();
    if (dir.empty() || !exists(dir + "/hold"))
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exists(dir + "/release")) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One reply line from the bootloader, or "" on timeout or hang-up.
std::string readLine(int fd, std::chrono::milliseconds timeout)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return "";
        pollfd p { fd, POLLIN, 0 };
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return "";
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return "";
        if (c == '\n')
            return trimmed(line);
        line.push_back(c);
    }
}

int usbSerial(int argc, char **argv)
{
    std::string pkgPath, port, baud;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "-pkg" || a == "--package")
            pkgPath = next();
        else if (a == "-p" || a == "--port")
            port = next();
        else if (a == "-b" || a == "--baudrate")
            baud = next();
        else {
            out("Error: unexpected argument '" + a + "' found\n");
            return 2;
        }
    }
    if (pkgPath.empty() || port.empty()) {
        out("Error: the following required arguments were not provided: --package <PACKAGE> --port <PORT>\n");
        return 2;
    }
    if (access(pkgPath.c_str(), R_OK) != 0) {
        out("Error: Failed to read package " + pkgPath + ": " + std::strerror(errno) + "\n");
        return 1;
    }
    const auto package = nrfutil_standin::parsePackageFile(readFile(pkgPath));
    if (!package) {
        out("Error: " + pkgPath + " is not a valid DFU package\n");
        return 1;
    }

    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        out("Error: Failed to open port " + port + ": " + std::strerror(errno) + "\n");
        return 1;
    }
    termios t {};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        cfsetspeed(&t, baud == "115200" || baud.empty() ? B115200 : B9600);
        tcsetattr(fd, TCSANOW, &t);
    }

    const std::string behaviour = setting("behaviour", "ok");
    const std::string extra = setting("output", "");
    if (!extra.empty())
        out(extra + "\n");
    if (behaviour == "crash") {
        out("[00:00:00] ------   0% [1/1 " + port + "] Programming\n");
        std::abort();
    }
    if (behaviour == "hang")
        return hang(port);
    if (behaviour == "fail") {
        out("Error: Failed to upgrade target. Error is: No response from the device\n");
        return std::atoi(setting("exit_code", "1").c_str());
    }

    const bool progress = behaviour == "progress";
    if (progress)
        out("[00:00:00] ------   0% [1/1 " + port + "] Programming\n");
    std::ostringstream request;
    request << "FLASH kind=" << package->kind << " version=" << package->major << "." << package->minor
            << "\n";
    if (!writeAll(fd, request.str())) {
        out("Error: Failed to write to " + port + ": " + std::strerror(errno) + "\n");
        close(fd);
        return 1;
    }
    if (progress) {
        for (int pct : { 25, 50, 75 }) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            out("[00:00:00] ###---  " + std::to_string(pct) + "% [1/1 " + port + "] Programming\n");
        }
    }
    const std::string reply = readLine(fd, std::chrono::seconds(10));
    close(fd);
    if (reply != "OK") {
        out("Error: Failed to upgrade target. Error is: "
            + (reply.empty() ? std::string("No response from the device") : reply) + "\n");
        return 1;
    }
    if (progress)
        out("[00:00:01] ###### 100% [1/1 " + port + "] Programmed\n");
    if (!heldUntilReleased()) {
        out("Error: held for 60 s and never released\n");
        return 1;
    }
    out("Device programmed.\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    logArgv(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "install")
        return install(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "dfu") {
        if (!dfuInstalled())
            return notInstalled("dfu");
        if (argc >= 3 && std::string(argv[2]) == "usb-serial")
            return usbSerial(argc, argv);
        out(kDfuHelp);
        return argc >= 3 && std::string(argv[2]) != "help" && std::string(argv[2]) != "--help" ? 2 : 0;
    }
    out("nrfutil 7.0.0-standin\n\nUsage: nrfutil [OPTIONS] <COMMAND>\n");
    return argc >= 2 ? 2 : 0;
}
