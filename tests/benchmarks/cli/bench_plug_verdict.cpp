// The user's wait for a verdict, end to end, against an emulated Corvellian on 0.9 and a store
// answering every request after --delay ms, holding --objects releases of 1.0:
//   window    plug → the window's "Update available!" (its "Check verdict" diagnostic line), in a
//             window that is up and whose store client is ready, as a device plugged later meets it
//   check     `check --json` as a new process, start to exit, and the same less the median start
//             to exit of `--version` (loading the binary and its libraries: the process being up)
//   start     `--version` start to exit beside a bare Qt Core program's (the command line loads
//             no window-system library)
// each with the metadata cache warm (filled by an earlier run) and cold (empty). Medians; the
// goals are printed beside the figures, never asserted.
//   umockdev-wrapper bench_plug_verdict [--runs N] [--objects N] [--delay MS] [--answer MS]
#include "ChildProcess.h"
#include "DelayedStore.h"
#include "devicebench.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using benchchild::Child;
using benchchild::Clock;
using benchchild::median;
using benchchild::msBetween;

constexpr int bound = 30000; // ms, for any one step

void setCache(const QString &dir)
{
    setenv("XDG_CACHE_HOME", dir.toLocal8Bit().constData(), 1);
}

// Plug → verdict in a running window; -1 when it gave none or another verdict.
double windowRun(devicebench::Bench &bench, const devicebench::DeviceSpec &device)
{
    Child window({ APP_PATH });
    if (!window.waitFor("Delegate set in USBDeviceViewModel", bound)
        || !window.waitFor("Store client ready", bound)) {
        std::printf("bench_plug_verdict: the window did not get ready:\n%s\n", window.output().c_str());
        return -1;
    }
    const auto plugged = Clock::now();
    const int id = bench.plug(device);
    Clock::time_point at;
    const bool seen = window.waitFor("Check verdict: ", bound, &at);
    window.waitFor("\n", 1000);
    window.stop();
    bench.unplug(id);
    // The emulated device is gone once the monitor would have seen it go.
    devicebench::Bench::waitFor(
        [&] { return !bench.plugged(devicebench::Kind::Corvellian); }, std::chrono::seconds(5));
    if (!seen || window.output().find("Check verdict: update available") == std::string::npos) {
        std::printf("bench_plug_verdict: no \"update available\" verdict:\n%s\n", window.output().c_str());
        return -1;
    }
    return msBetween(plugged, at);
}

// Start to exit of one command; -1 when it failed or said something else than expected.
double commandRun(const std::vector<const char *> &argv, const char *expect)
{
    Child c(argv);
    const int status = c.finish(bound);
    if (status != 0 || c.output().find(expect) == std::string::npos) {
        std::printf("bench_plug_verdict: %s exited %d:\n%s\n", argv.size() > 2 ? argv[1] : argv[0], status,
            c.output().c_str());
        return -1;
    }
    return msBetween(c.started, c.ended);
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 7, objects = 200, delay = 20, answer = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::max(0, std::atoi(argv[i + 1]));
        if (a == "--runs")
            runs = std::max(1, v);
        else if (a == "--objects")
            objects = v;
        else if (a == "--delay")
            delay = v;
        else if (a == "--answer")
            answer = v;
    }
    if (const std::string why = devicebench::Bench::unavailableReason(); !why.empty()) {
        std::printf("bench_plug_verdict: skipped: %s\n", why.c_str());
        return 77;
    }
    corvellian::bench::DelayedStore store(objects, delay, "1.0");
    QTemporaryDir dir;
    if (!corvellian::bench::useStore(store, dir.path()))
        return 1;
    setenv("CORVELLIAN_RESOURCES_DIR", NRFUTIL_STANDIN_DIR, 1); // with a tool, so the window wires its model
    setenv("XDG_STATE_HOME", dir.filePath(QStringLiteral("state")).toLocal8Bit().constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const QString warmCache = dir.filePath(QStringLiteral("cache-warm"));
    int cold = 0;
    const auto coldCache = [&] { return dir.filePath(QStringLiteral("cache-cold-%1").arg(cold++)); };

    devicebench::Bench bench(devicebench::BenchOptions { 192 });
    devicebench::DeviceSpec device = devicebench::deviceOf(devicebench::Kind::Corvellian, { 0, 9, 0x12A });
    device.answerDelay = std::chrono::milliseconds(answer);
    device.pieceCount = 1;
    device.pieceGap = std::chrono::milliseconds(0);

    // Fills the warm cache once, through the command line.
    setCache(warmCache);
    {
        const int id = bench.plug(device);
        const double first
            = commandRun({ APP_PATH, "check", "--json", nullptr }, "\"updateAvailable\": true");
        bench.unplug(id);
        if (first < 0)
            return 1;
    }
    std::vector<double> windowWarm, windowCold, up, bare, checkWarm, checkCold;
    for (int i = 0; i < runs; ++i) {
        setCache(warmCache);
        windowWarm.push_back(windowRun(bench, device));
        setCache(coldCache());
        windowCold.push_back(windowRun(bench, device));
    }
    const int id = bench.plug(device);
    for (int i = 0; i < runs; ++i) {
        up.push_back(commandRun({ APP_PATH, "--version", nullptr }, "Corvellian Updater"));
        bare.push_back(commandRun({ BARE_PATH, nullptr }, "bare 1.0"));
        setCache(warmCache);
        checkWarm.push_back(
            commandRun({ APP_PATH, "check", "--json", nullptr }, "\"updateAvailable\": true"));
        setCache(coldCache());
        checkCold.push_back(
            commandRun({ APP_PATH, "check", "--json", nullptr }, "\"updateAvailable\": true"));
    }
    bench.unplug(id);
    for (const auto *v : { &windowWarm, &windowCold, &up, &bare, &checkWarm, &checkCold })
        for (const double ms : *v)
            if (ms < 0)
                return 1;
    const double upMs = median(up);
    std::printf("bench_plug_verdict: medians of %d runs; store %d ms per request, %d objects; device answers "
                "after %d ms\n",
        runs, delay, objects, answer);
    std::printf("bench_plug_verdict: %-34s %7.1f ms  (goal <= 100)\n", "window, plug -> verdict, warm",
        median(windowWarm));
    std::printf("bench_plug_verdict: %-34s %7.1f ms  (goal <= 150)\n", "window, plug -> verdict, cold",
        median(windowCold));
    std::printf(
        "bench_plug_verdict: %-34s %7.1f ms  %.2fx the bare Qt Core program's %.1f ms  (goal <= 1.5x)\n",
        "--version, start to exit", upMs, upMs / median(bare), median(bare));
    std::printf("bench_plug_verdict: %-34s %7.1f ms  after up %6.1f ms  (goal <= 80 start to exit)\n",
        "check --json, warm, start to exit", median(checkWarm), median(checkWarm) - upMs);
    std::printf("bench_plug_verdict: %-34s %7.1f ms  after up %6.1f ms\n",
        "check --json, cold, start to exit", median(checkCold), median(checkCold) - upMs);
    std::printf("bench_plug_verdict: store requests in all: %d\n", store.requests());
    return 0;
}
