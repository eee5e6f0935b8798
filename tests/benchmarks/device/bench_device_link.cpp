// Benchmark of the device link on the umockdev bench (run under umockdev-wrapper):
//  1. time from plugging an emulated Corvellian (its udev "add" event) to the parsed identity,
//     split into the app's parts and the emulator's reply;
//  2. wakeups and CPU time of the main thread while idle with a device connected.
// Built once per device backend (TEST_DEVICE_BACKEND_QT: the QSerialPortInfo poller).
// Prints figures; it fails only when the bench itself does not work.
// Usage: bench_device_link [--iterations N] [--idle-seconds S]
#include "Diag.h"
#include "USBManager.h"
#include "devicebench.h"
#ifdef TEST_DEVICE_BACKEND_QT
#include "QtPortPoller.h"
#include "linux/QtSerialPort.h"
#endif

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace devicebench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

#ifdef TEST_DEVICE_BACKEND_QT
constexpr int kTtyBase = 150;
constexpr char kBackend[] = "qt (QSerialPortInfo poll)";
#else
constexpr int kTtyBase = 20;
constexpr char kBackend[] = "udev (monitor socket)";
#endif

// Diagnostic lines with the time they were written.
struct Timeline {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, QString>> lines;

    void add(const QString &l)
    {
        std::lock_guard lock(mutex);
        lines.emplace_back(Clock::now(), l);
    }
    std::optional<Clock::time_point> first(const QString &prefix)
    {
        std::lock_guard lock(mutex);
        for (const auto &[t, l] : lines)
            if (l.startsWith(prefix))
                return t;
        return std::nullopt;
    }
    void clear()
    {
        std::lock_guard lock(mutex);
        lines.clear();
    }
};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double median()
    {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double max() { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

// Context switches of one thread (or the process) from /proc.
std::pair<long, long> contextSwitches(const char *statusPath)
{
    QFile f(QString::fromLatin1(statusPath));
    long vol = -1, nonvol = -1;
    if (!f.open(QIODevice::ReadOnly))
        return { vol, nonvol };
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:"))
            vol = line.mid(24).trimmed().toLong();
        else if (line.startsWith("nonvoluntary_ctxt_switches:"))
            nonvol = line.mid(27).trimmed().toLong();
    }
    return { vol, nonvol };
}

double threadCpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Runs the event loop until pred() holds, blocking in poll between events: QTest::qWaitFor
// sleeps in 10 ms steps, which would add its own latency to every figure.
bool waitUntil(const std::function<bool()> &pred, int timeoutMs)
{
    bool expired = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] { expired = true; });
    guard.start(timeoutMs);
    while (!pred() && !expired)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return pred();
}

// QSerialPort takes a lock file in /run/lock and syncs it to disk; where /run is no tmpfs (as in
// containers) that sync dominates opening the port. Measured alone so the figure can be read.
double lockFileSyncMs()
{
    Stats s;
    const QByteArray path = "/run/lock/bench_device_link.probe";
    for (int i = 0; i < 15; ++i) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return -1;
        if (::write(fd, "1\n", 2) != 2) {
            ::close(fd);
            return -1;
        }
        const auto t = Clock::now();
        ::fdatasync(fd);
        s.add(ms(Clock::now() - t));
        ::close(fd);
    }
    ::unlink(path.constData());
    return s.median();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int iterations = 20;
    int idleSeconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--iterations"))
            iterations = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--idle-seconds"))
            idleSeconds = std::atoi(argv[i + 1]);
    }
    const char *preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "umockdev-preload")) {
        std::printf("bench_device_link: needs libumockdev-preload, run it under umockdev-wrapper\n");
        return 77;
    }

    Timeline timeline;
    diag::setSink([&](const QString &l) { timeline.add(l); });

    Bench bench(BenchOptions { kTtyBase, 5s });
#ifdef TEST_DEVICE_BACKEND_QT
    auto ownPoller = std::make_unique<QtPortPoller>();
    const QtPortPoller *poller = ownPoller.get();
    USBManager usb(USBManager::Backends { std::move(ownPoller), std::make_shared<QtSerialPortFactory>() });
#else
    USBManager usb;
#endif
    std::printf("device backend: %s\n", kBackend);
    auto identity = [&] { return usb.spm->device_info.get()->got_info; };

    // Milestones of one plug, by the diagnostic line that marks them; the step from "Sent" to
    // "DidReceive" is the emulator answering and is left out of the app's time.
    struct Step {
        const char *label;
        QString line;
        bool app;
        Stats stats;
    };
    std::vector<Step> steps {
        { "plugged -> notified (registry)          ", QStringLiteral("Notified service: "), true, {} },
        { "notified -> device path read            ", QStringLiteral("Device path: "), true, {} },
        { "path -> identified (ancestor walk)      ", QStringLiteral("Device matched our criteria"), true,
            {} },
        { "identified -> port open called          ", QStringLiteral("Serial port opened, port = "), true,
            {} },
        { "open -> 0x10 written                    ", QStringLiteral("Sent"), true, {} },
        { "0x10 written -> reply read (emulator)   ", QStringLiteral("DidReceive"), false, {} },
        { "reply read -> identity parsed           ", QStringLiteral("Serial number = "), true, {} },
    };
    Stats appTotal, wall;
    for (int i = 0; i < iterations; ++i) {
#ifdef TEST_DEVICE_BACKEND_QT
        // Plugging right after the poll that noticed the last unplug would always wait almost a
        // whole period: plug at a spread of moments within it instead.
        waitUntil([] { return false; }, (i * 379) % 1000);
#endif
        timeline.clear();
        const auto before = Clock::now();
        const int id = bench.plug(deviceOf(Kind::Corvellian, { 1, 7, 298 }));
        // plug() returns once the bench has sent the uevents; our notification may already
        // have come while it was still busy, so the first step is clamped at 0.
        const auto plugged = Clock::now();
        if (!waitUntil(identity, 5000)) {
            std::printf("bench_device_link: no identity in iteration %d\n", i);
            return 1;
        }
        const auto done = Clock::now();
        auto previous = plugged;
        double app = 0;
        for (auto &s : steps) {
            const auto t = timeline.first(s.line);
            if (!t) {
                std::printf("bench_device_link: no \"%s\" line in iteration %d\n", qPrintable(s.line), i);
                return 1;
            }
            const double d = std::max(0.0, ms(*t - previous));
            s.stats.add(d);
            if (s.app)
                app += d;
            previous = std::max(previous, *t);
        }
        appTotal.add(app);
        wall.add(ms(done - before));

        bench.unplug(id);
        if (!waitUntil([&] { return !usb.spm->isOpen.get() && !usb.spm->serialPort; }, 5000)) {
            std::printf("bench_device_link: unplug not noticed in iteration %d\n", i);
            return 1;
        }
    }

    std::printf("plug to identity, %d runs (median / max, ms):\n", iterations);
    for (auto &s : steps)
        std::printf(
            "  %s: %7.3f / %7.3f%s\n", s.label, s.stats.median(), s.stats.max(), s.app ? "" : "  (not ours)");
    std::printf("  app time to identity                    : %7.3f / %7.3f  (goal <= 5 ms)\n",
        appTotal.median(), appTotal.max());
    std::printf("  wall time, plug() called -> identity    : %7.3f / %7.3f\n", wall.median(), wall.max());
    std::printf("  of the port opening, fdatasync of a lock file in /run/lock here: %.3f ms median\n",
        lockFileSyncMs());

    // Idle with a device connected.
    bench.plug(deviceOf(Kind::Corvellian, { 1, 7, 298 }));
    if (!waitUntil(identity, 5000)) {
        std::printf("bench_device_link: no identity before the idle phase\n");
        return 1;
    }
    waitUntil([] { return false; }, 200);
    const auto mainBefore = contextSwitches("/proc/thread-self/status");
    const auto procBefore = contextSwitches("/proc/self/status");
    const double cpuBefore = threadCpuMs();
#ifdef TEST_DEVICE_BACKEND_QT
    const auto pollsBefore = poller->polls();
#endif
    QEventLoop loop;
    QTimer::singleShot(std::chrono::seconds(idleSeconds), &loop, &QEventLoop::quit); // our one wakeup
    loop.exec();
    const auto mainAfter = contextSwitches("/proc/thread-self/status");
    const auto procAfter = contextSwitches("/proc/self/status");
    const double cpu = threadCpuMs() - cpuBefore;
    std::printf("idle %d s with a device connected:\n", idleSeconds);
    std::printf("  main thread context switches: %ld voluntary, %ld involuntary (1 is the benchmark's own "
                "end timer)\n",
        mainAfter.first - mainBefore.first, mainAfter.second - mainBefore.second);
    std::printf("  whole process (incl. the bench's emulator thread): %ld voluntary, %ld involuntary\n",
        procAfter.first - procBefore.first, procAfter.second - procBefore.second);
    std::printf("  main thread CPU time: %.3f ms (%.3f ms per idle second)\n", cpu, cpu / idleSeconds);
#ifdef TEST_DEVICE_BACKEND_QT
    const auto polls = poller->polls() - pollsBefore;
    std::printf("  port-list polls: %llu (%.3f ms CPU each, at most)\n",
        static_cast<unsigned long long>(polls), polls ? cpu / double(polls) : 0.0);
#endif
    diag::setSink({});
    return 0;
}
