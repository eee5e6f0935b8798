// `corvellian-updater list` with one emulated device, process start to exit, beside the window's
// start-up on the same machine (offscreen: fork → the window's view model is wired, the
// "Delegate set in USBDeviceViewModel" line). Prints medians; asserts nothing.
//   umockdev-wrapper bench_cli_list [--runs N]
#include "ChildProcess.h"
#include "devicebench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using benchchild::Child;
using benchchild::median;

struct Figure {
    double ms = -1;
    double rssMiB = 0;
    std::string out;
};

// Start to exit, or with `until` set, start to the first output holding it.
Figure measure(const std::vector<const char *> &argv, const char *until)
{
    Figure f;
    Child child(argv);
    benchchild::Clock::time_point at;
    if (until) {
        if (child.waitFor(until, 30000, &at))
            f.ms = benchchild::msBetween(child.started, at);
        child.stop();
    } else if (child.finish(30000) == 0) {
        f.ms = benchchild::msBetween(child.started, child.ended);
    }
    f.rssMiB = child.peakRssMiB();
    f.out = child.output();
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 7;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
    if (const std::string why = devicebench::Bench::unavailableReason(); !why.empty()) {
        std::printf("bench_cli_list: skipped: %s\n", why.c_str());
        return 77;
    }
    // Off the network and away from the user's settings and state.
    setenv("CORVELLIAN_CONFIG", "/nonexistent/corvellian-updater.conf", 1);
    setenv("CORVELLIAN_RESOURCES_DIR", NRFUTIL_STANDIN_DIR, 1); // with a tool, so the window wires its model
    setenv("CORVELLIAN_S3_ENDPOINT", "http://127.0.0.1:9", 1);
    setenv("XDG_STATE_HOME", "/tmp/bench-cli-list-state", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    devicebench::Bench bench(devicebench::BenchOptions { 190 });
    bench.plug(devicebench::deviceOf(devicebench::Kind::Corvellian, { 1, 7, 0x12A }));

    std::vector<double> list, listRss, window, windowRss;
    for (int i = 0; i < runs; ++i) {
        const Figure l = measure({ APP_PATH, "list", nullptr }, nullptr);
        if (l.ms < 0 || l.out.find("Corvellian") == std::string::npos) {
            std::printf("bench_cli_list: list failed: %s\n", l.out.c_str());
            return 1;
        }
        list.push_back(l.ms);
        listRss.push_back(l.rssMiB);
        const Figure w = measure({ APP_PATH, nullptr }, "Delegate set in USBDeviceViewModel");
        if (w.ms < 0) {
            std::printf("bench_cli_list: the window did not start\n");
            return 1;
        }
        window.push_back(w.ms);
        windowRss.push_back(w.rssMiB);
    }
    std::printf("bench_cli_list: medians of %d runs, one emulated Corvellian\n", runs);
    std::printf("bench_cli_list: %-28s %7.1f ms  peak rss %6.1f MiB\n", "list, start to exit", median(list),
        median(listRss));
    std::printf("bench_cli_list: %-28s %7.1f ms  peak rss %6.1f MiB\n", "window, start to model ready",
        median(window), median(windowRss));
    return 0;
}
