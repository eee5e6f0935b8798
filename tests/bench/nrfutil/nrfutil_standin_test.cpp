// Smoke test of the nrfutil stand-in against the emulated bootloader.
#include "devicebench.h"
#include "standin_package.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace devicebench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char **environ;

namespace {

constexpr int kTtyBase = 50;

// An exit with 3 gives exitCode 3 and signal 0; a run killed at its timeout gives exitCode -1,
// signal SIGKILL and timedOut true. The untouched defaults mean that no process was started.
struct RunResult {
    int exitCode = -1; // -1 when killed by a signal
    int signal = 0;
    bool timedOut = false;
    std::string output; // stdout and stderr joined
};

// Starts the stand-in with an explicit argument list, output and error joined
// into one pipe, and kills it when `timeout` passes.
RunResult runStandin(
    const std::vector<std::string> &args, const std::string &stateDir, std::chrono::milliseconds timeout)
{
    RunResult run;
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return run;
    // These actions run in the child, in this order: both output streams are pointed at the pipe
    // before the read end, which the child has no use for, is closed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);

    // An inherited state variable is dropped first, so a value from the outer shell cannot reach
    // the tool. 22 is the length of the name with its '='. With an empty stateDir the variable is
    // absent, not set to nothing.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "NRFUTIL_STANDIN_STATE=", 22) != 0)
            env.emplace_back(*e);
    if (!stateDir.empty())
        env.push_back("NRFUTIL_STANDIN_STATE=" + stateDir);
    // envp and argv hold pointers into the strings of env and argStore, so neither vector may
    // change once its pointers are taken. Both arrays must end in a null pointer.
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore { NRFUTIL_STANDIN_PATH };
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, NRFUTIL_STANDIN_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its own write end. While it stays open, read() never reports the
    // end of output and each run would last until the timeout.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return run;
    }
    // One deadline covers the whole run, so a tool that keeps printing does not earn more time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            // Only the loop is left here, so the killed child is still reaped below and its
            // SIGKILL ends up in the result.
            kill(pid, SIGKILL);
            break;
        }
        pollfd p { pipeFds[0], POLLIN, 0 };
        // A poll that ran out or was interrupted goes back to the top, where the deadline decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(pipeFds[0], buf, sizeof buf);
        // Zero bytes means that the last write end is closed, which normally happens when the tool
        // exits.
        if (n <= 0)
            break;
        run.output.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    return run;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A fresh directory for each object, so tests running side by side do not see each other's state.
// The destructor removes it with everything the test and the tool wrote there.
class StateDir {
public:
    StateDir()
    {
        // mkdtemp fills in the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/nrfutil-standin-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~StateDir() { fs::remove_all(path); }
    void put(const std::string &name, const std::string &content) const
    {
        // The stream is a temporary, so the file is written and closed before put() returns and a
        // tool started next sees it whole. An old file is replaced, and empty content still
        // creates one, which is enough for markers such as `hold`.
        std::ofstream(path + "/" + name) << content;
    }
    std::string path;
};

// ---- probe and install: no device needed ----

TEST(NrfutilStandin, DfuProbeDependsOnInstalledState)
{
    StateDir state;
    RunResult r = runStandin({ "dfu" }, state.path, 5s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.output, "Error: nrfutil command `dfu` not found.")) << r.output;
    EXPECT_FALSE(contains(r.output, "This set of commands supports Device Firmware Upgrade"));

    state.put("install_output", "Installed nrf5sdk-tools 1.0.1");
    r = runStandin({ "install", "nrf5sdk-tools" }, state.path, 5s);
    EXPECT_EQ(r.exitCode, 0);
    // Compared as a whole, so any further output from the install would fail the test.
    EXPECT_EQ(r.output, "Installed nrf5sdk-tools 1.0.1\n");

    // This is a new process with the same directory, so the answer can only change if the install
    // was recorded there.
    r = runStandin({ "dfu" }, state.path, 5s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(contains(r.output, "This set of commands supports Device Firmware Upgrade")) << r.output;

    const auto log = nrfutil_standin::readArgvLog(state.path);
    // One entry per run, in order, without the program path and including the probe that failed.
    EXPECT_EQ(log,
        (std::vector<std::vector<std::string>> { { "dfu" }, { "install", "nrf5sdk-tools" }, { "dfu" } }));
}

TEST(NrfutilStandin, FailedInstallLeavesDfuMissing)
{
    StateDir state;
    state.put("install_behaviour", "fail");
    state.put("exit_code", "4");
    RunResult r = runStandin({ "install", "nrf5sdk-tools" }, state.path, 5s);
    EXPECT_EQ(r.exitCode, 4);
    r = runStandin({ "dfu" }, state.path, 5s);
    EXPECT_TRUE(contains(r.output, "Error: nrfutil command `dfu` not found.")) << r.output;
}

TEST(NrfutilStandin, WithoutStateDirItIsInstalled)
{
    const RunResult r = runStandin({ "dfu" }, "", 5s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(contains(r.output, "This set of commands supports Device Firmware Upgrade"));
}

TEST(NrfutilStandin, PackageRoundTripAndRejects)
{
    const nrfutil_standin::Package p { "Tessaline", 2, 10 };
    const auto back = nrfutil_standin::parsePackage(nrfutil_standin::packageText(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, "Tessaline");
    EXPECT_EQ(back->major, 2);
    EXPECT_EQ(back->minor, 10);
    // In turn: empty text, something that starts like a zip, no version line, a version without a
    // minor part, and one with three parts.
    for (const char *bad : { "", "PK\x03\x04zip", "corvellian-test-package 1\nkind=Corvellian\n",
             "corvellian-test-package 1\nkind=Corvellian\nversion=1\n",
             "corvellian-test-package 1\nkind=Corvellian\nversion=1.2.3\n" })
        EXPECT_FALSE(nrfutil_standin::parsePackage(bad)) << bad;
}

TEST(NrfutilStandin, PackageStoredInAZipIsRead)
{
    const std::string text = nrfutil_standin::packageText({ "Corvellian", 1, 9 });
    // A local file header, the stored entry, then the central directory.
    const std::string zip = std::string("PK\x03\x04") + std::string(26, '\0') + "package.txt" + text
        + "PK\x01\x02" + std::string(40, '\0');
    // 4 signature bytes and 26 zeros make up the 30-byte fixed part of a local file header. Its
    // name length and sizes therefore read 0, and the reader has to find the package text without
    // them.
    const auto p = nrfutil_standin::parsePackageFile(zip);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, "Corvellian");
    EXPECT_EQ(p->minor, 9);
    EXPECT_TRUE(nrfutil_standin::parsePackageFile(text));
    EXPECT_FALSE(nrfutil_standin::parsePackageFile("PK\x03\x04 a real zip is not our package"));
}

// ---- flashing an emulated bootloader ----

class NrfutilFlash : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can
        // use `bench` without a null check.
        if (const std::string why = Bench::unavailableReason(); !why.empty())
            GTEST_SKIP() << why;
        bench = std::make_unique<Bench>(BenchOptions { kTtyBase, 5s });
        // Marks the tool as installed; with a bare state directory `dfu` would answer that the
        // command is not found.
        state.put("installed", "");
        // The package lies in the state directory, so a test can overwrite it with
        // put("image.zip", ...).
        pkg = state.path + "/image.zip";
        ASSERT_TRUE(nrfutil_standin::writePackage(pkg, { "Corvellian", 1, 8 }));
    }

    // A Corvellian at 1.7 sent into its bootloader the way the app does it.
    DeviceState bootloader()
    {
        DeviceSpec spec = deviceOf(Kind::Corvellian, { 1, 7, 0xC0FFEE });
        spec.bootloaderDelay = 100ms;
        spec.rebootDelay = 100ms;
        const int id = bench->plug(spec);
        const std::string node = bench->device(id)->devNode;
        {
            // O_NOCTTY keeps the port from becoming the controlling terminal of the test process.
            // The inner block closes it before the wait, so the test holds no handle while the
            // device changes over.
            const int fd = open(node.c_str(), O_RDWR | O_NOCTTY);
            EXPECT_GE(fd, 0);
            const unsigned char dfu = 0x08;
            EXPECT_EQ(write(fd, &dfu, 1), 1);
            close(fd);
        }
        const auto boot = bench->waitForPlugged(Kind::Bootloader, 3s);
        // ASSERT_TRUE cannot be used in a function that returns a value. A missing bootloader is
        // recorded here and a default state is returned, so callers can stop at their own check of
        // `plugged`.
        EXPECT_TRUE(boot);
        return boot.value_or(DeviceState {});
    }

    std::vector<std::string> flashArgs(const std::string &port) const
    {
        return { "dfu", "usb-serial", "-pkg", pkg, "-p", port, "-b", "115200" };
    }

    // Members are destroyed in reverse order, so the bench is gone before the directory is
    // removed.
    StateDir state;
    std::string pkg;
    std::unique_ptr<Bench> bench;
};

TEST_F(NrfutilFlash, DeviceComesBackWithThePackagesVersion)
{
    const DeviceState boot = bootloader();
    ASSERT_TRUE(boot.plugged);
    const RunResult r = runStandin(flashArgs(boot.devNode), state.path, 15s);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "Device programmed.")) << r.output;

    const auto backOpt = bench->waitForPlugged(Kind::Corvellian, 3s);
    ASSERT_TRUE(backOpt);
    const DeviceState back = *backOpt;
    EXPECT_EQ(back.firmware.major, 1);
    EXPECT_EQ(back.firmware.minor, 8);
    EXPECT_EQ(back.firmware.serial, 0xC0FFEEu);
    EXPECT_EQ(back.ttyName, boot.ttyName);
    EXPECT_FALSE(bench->plugged(Kind::Bootloader));
    // The device keeps its id while its kind changes, so the id taken from the bootloader still
    // finds it after the flash.
    EXPECT_EQ(bench->device(boot.id)->flashRequests, 1);

    // The new firmware answers with the new version.
    const int fd = open(back.devNode.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const unsigned char info = 0x10;
    ASSERT_EQ(write(fd, &info, 1), 1);
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // The answer may come in pieces, so reading goes on until 14 bytes are in or 2 s have passed.
    // The short poll makes sure the deadline is looked at even when nothing arrives.
    while (got.size() < 14 && std::chrono::steady_clock::now() < deadline) {
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, 100) > 0) {
            std::uint8_t buf[32];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
    }
    close(fd);
    EXPECT_EQ(got, infoPacket({ 1, 8, 0xC0FFEE }));

    const auto log = nrfutil_standin::readArgvLog(state.path);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], flashArgs(boot.devNode));
}

TEST_F(NrfutilFlash, AHeldToolEndsOnlyOnceReleasedWithTheDeviceBack)
{
    const DeviceState boot = bootloader();
    ASSERT_TRUE(boot.plugged);
    state.put("hold", "");
    // launch::async starts the tool at once; a deferred task would not run before get(). If an
    // assertion below ends the test early, the future's destructor waits for the run, which its 30
    // s timeout bounds, so the captured references stay valid.
    auto run = std::async(
        std::launch::async, [&] { return runStandin(flashArgs(boot.devNode), state.path, 30s); });
    // The device is back while the tool still runs, and the tool ends once told to.
    ASSERT_TRUE(bench->waitForPlugged(Kind::Corvellian, 5s));
    // A wait of zero only asks for the state: `timeout` means that the tool is still running.
    EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "the tool ended before it was released";
    state.put("release", "");
    const RunResult r = run.get();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "Device programmed.")) << r.output;
}

TEST_F(NrfutilFlash, ProgressIsPrinted)
{
    const DeviceState boot = bootloader();
    state.put("behaviour", "progress");
    const RunResult r = runStandin(flashArgs(boot.devNode), state.path, 15s);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The two leading spaces matter, because a plain "0%" is also found inside "100%".
    EXPECT_TRUE(contains(r.output, "  0%")) << r.output;
    EXPECT_TRUE(contains(r.output, "100%")) << r.output;
    EXPECT_TRUE(bench->waitForPlugged(Kind::Corvellian, 3s));
}

// An empty behaviour or exitCodeFile means that the file is not written at all, which leaves the
// tool at its default.
struct FailureRow {
    const char *name;
    std::string behaviour;
    std::string exitCodeFile;
    bool validPackage;
    bool validPort;
    int exitCode; // -1: killed by `signal`
    int signal;
    bool timedOut;
    const char *outputPart;
};

class NrfutilFailures : public NrfutilFlash, public ::testing::WithParamInterface<FailureRow> { };

TEST_P(NrfutilFailures, BootloaderIsLeftAlone)
{
    const FailureRow row = GetParam();
    const DeviceState boot = bootloader();
    ASSERT_TRUE(boot.plugged);
    if (!row.behaviour.empty())
        state.put("behaviour", row.behaviour);
    if (!row.exitCodeFile.empty())
        state.put("exit_code", row.exitCodeFile);
    // Replaces the good package from SetUp under the same name, so the command line stays the
    // same.
    if (!row.validPackage)
        state.put("image.zip", "PK\x03\x04 a real zip is not our package");
    const std::string port = row.validPort ? boot.devNode : "/dev/ttyACM99";

    // Only the hanging row is meant to reach its timeout, so it gets a short one; the others must
    // end by themselves.
    const RunResult r = runStandin(flashArgs(port), state.path, row.timedOut ? 1500ms : 15s);
    EXPECT_EQ(r.timedOut, row.timedOut);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
    EXPECT_EQ(r.signal, row.signal);
    EXPECT_TRUE(contains(r.output, row.outputPart)) << r.output;
    EXPECT_FALSE(contains(r.output, "Device programmed."));

    // Nothing was flashed: the bootloader is still there, unchanged.
    std::this_thread::sleep_for(300ms);
    // The pause is three times the 100 ms reboot delay, so a device that had been flashed after
    // all would have had time to come back as a Corvellian.
    EXPECT_TRUE(bench->device(boot.id)->plugged);
    EXPECT_EQ(bench->device(boot.id)->flashRequests, 0);
    EXPECT_FALSE(bench->plugged(Kind::Corvellian));
}

// Without an exit_code file a failure ends with 1, with "3" in it the same failure ends with 3.
// Crash and Hang must both show "0%", which proves that they had begun before they died.
INSTANTIATE_TEST_SUITE_P(Modes, NrfutilFailures,
    ::testing::Values(
        FailureRow { "Fail", "fail", "", true, true, 1, 0, false, "Error: Failed to upgrade target" },
        FailureRow { "FailWithCode", "fail", "3", true, true, 3, 0, false, "Error:" },
        FailureRow { "Crash", "crash", "", true, true, -1, SIGABRT, false, "0%" },
        FailureRow { "Hang", "hang", "", true, true, -1, SIGKILL, true, "0%" },
        FailureRow { "BadPackage", "", "", false, true, 1, 0, false, "is not a valid DFU package" },
        FailureRow { "NoSuchPort", "", "", true, false, 1, 0, false, "Failed to open port" }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
