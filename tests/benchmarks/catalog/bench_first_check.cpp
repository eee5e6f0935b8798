// The first check of a new process: a store 20 ms away with 200 objects whose metadata the cache
// already holds (warm), as `corvellian-updater check` meets it. The parent starts a fresh copy
// of itself per round; the copy says how its time went:
//   up       exec to main (loading the binary and its libraries)
//   settings the manager made from the settings file (no CRT yet)
//   set-up   CRT runtime, connection pool, TLS context, credentials (awsManager::warmUp's work)
//   check    listFirmware: the listing request, the cache read, the entries
// and a round without the separate set-up gives the check as the CLI runs it today.
// Goals are printed, never asserted.
//
// Usage: bench_first_check [--rounds N] [--objects N] [--delay MS]
#include "DelayedStore.h"
#include "Diag.h"
#include "awsManager.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using corvellian::bench::DelayedStore;

namespace {

double nowMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// The child: one check, its phases on standard output as "phases <up> <settings> <setup> <check>
// <entries>" (milliseconds), `up` from the parent's fork.
int child(double forkedAt, bool separateSetUp, int argc, char **argv)
{
    const double t0 = nowMs();
    QCoreApplication app(argc, argv);
    diag::Capture quiet;
    awsManager manager;
    const double t1 = nowMs();
    if (separateSetUp && manager.client())
        manager.client()->warmUp(manager.bucket_name());
    const double t2 = nowMs();
    const auto entries = manager.listFirmware(DeviceTypes::Corvellian);
    const double t3 = nowMs();
    std::printf("phases %.2f %.2f %.2f %.2f %lld\n", t0 - forkedAt, t1 - t0, t2 - t1, t3 - t2,
        static_cast<long long>(entries.size()));
    return 0;
}

struct Phases {
    double up = -1, settings = -1, setUp = -1, check = -1, total = -1;
    long long entries = -1;
};

Phases runChild(const char *self, bool separateSetUp)
{
    Phases p;
    int fds[2];
    if (pipe(fds) != 0)
        return p;
    const double forkedAt = nowMs();
    const std::string at = std::to_string(forkedAt);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(self, self, "--child", at.c_str(), separateSetUp ? "1" : "0", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    p.total = nowMs() - forkedAt;
    const auto line = out.find("phases ");
    if (line != std::string::npos)
        std::sscanf(out.c_str() + line, "phases %lf %lf %lf %lf %lld", &p.up, &p.settings, &p.setUp, &p.check,
            &p.entries);
    return p;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && std::string(argv[1]) == "--child")
        return child(std::atof(argv[2]), std::string(argv[3]) == "1", argc, argv);

    int rounds = 9;
    int objects = 200;
    int delay = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--objects")
            objects = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--delay")
            delay = std::max(0, std::atoi(argv[i + 1]));
    }
    DelayedStore store(objects, delay);
    QTemporaryDir dir;
    if (!corvellian::bench::useStore(store, dir.path()))
        return 1;
    setenv("XDG_CACHE_HOME", dir.filePath(QStringLiteral("cache")).toLocal8Bit().constData(), 1);

    const Phases first = runChild(argv[0], false); // fills the metadata cache
    if (first.entries != objects)
        std::printf("bench-first-check: the first check listed %lld of %d entries\n", first.entries, objects);
    for (const bool separate : { true, false }) {
        std::vector<double> up, settings, setUp, check, total, afterUp;
        int requests = 0;
        for (int i = 0; i < rounds; ++i) {
            const int before = store.requests();
            const Phases p = runChild(argv[0], separate);
            requests = store.requests() - before;
            up.push_back(p.up);
            settings.push_back(p.settings);
            setUp.push_back(p.setUp);
            check.push_back(p.check);
            total.push_back(p.total);
            afterUp.push_back(p.settings + p.setUp + p.check);
        }
        std::printf(
            "bench-first-check: %s, %d objects %d ms away, warm, median of %d: process up %.1f ms | "
            "settings %.1f | set-up %.1f | check %.1f (%d request%s) | after up %.1f ms | exit %.1f ms\n",
            separate ? "set-up apart (as after warmUp)" : "set-up in the check (as today's CLI)", objects,
            delay, rounds, median(up), median(settings), median(setUp), median(check), requests,
            requests == 1 ? "" : "s", median(afterUp), median(total));
    }
    std::printf("bench-first-check: goal: after the process is up, a warm check of 200 objects 20 ms away "
                "<= 60 ms\n");
    return 0;
}
