// Start, memory and quit of the updater against a bare Qt Widgets hello-world, on an X server:
//   start: fork → the program's first top-level window is mapped
//   RSS:   VmRSS half a second after that
//   quit:  WM_DELETE_WINDOW sent to that window → the process is gone
// Prints the median of each figure and the goals (start ≤ 1.2× and RSS ≤ 1.3× the hello-world, quit
// ≤ 100 ms); asserts nothing. Exit 77 without a display.
//   xvfb-run -a bench_ui_startup [--runs N] [--app PATH] [--baseline PATH]
// --app measures another build of the updater; --baseline adds a third series (an earlier build)
// measured in turn with the others, so a busy machine weighs on all of them alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figures {
    double startMs = 0;
    double rssMiB = 0;
    double quitMs = 0;
};

class X {
public:
    bool open()
    {
        m_c = xcb_connect(nullptr, nullptr);
        if (!m_c || xcb_connection_has_error(m_c))
            return false;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &mask);
        m_pid = atom("_NET_WM_PID");
        m_protocols = atom("WM_PROTOCOLS");
        m_delete = atom("WM_DELETE_WINDOW");
        xcb_flush(m_c);
        return true;
    }
    ~X()
    {
        if (m_c)
            xcb_disconnect(m_c);
    }

    // The first window mapped by `pid`, within `timeoutMs`.
    std::optional<xcb_window_t> waitForMap(pid_t pid, int timeoutMs)
    {
        const auto t0 = Clock::now();
        while (msSince(t0) < timeoutMs) {
            pollfd p { xcb_get_file_descriptor(m_c), POLLIN, 0 };
            poll(&p, 1, 5);
            while (xcb_generic_event_t *e = xcb_poll_for_event(m_c)) {
                std::optional<xcb_window_t> hit;
                if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                    const auto *m = reinterpret_cast<xcb_map_notify_event_t *>(e);
                    if (windowPid(m->window) == pid)
                        hit = m->window;
                }
                std::free(e);
                if (hit)
                    return hit;
            }
        }
        return std::nullopt;
    }

    void requestClose(xcb_window_t w)
    {
        xcb_client_message_event_t ev {};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = m_protocols;
        ev.data.data32[0] = m_delete;
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&ev));
        xcb_flush(m_c);
    }

private:
    xcb_atom_t atom(const char *name)
    {
        auto *r
            = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    pid_t windowPid(xcb_window_t w)
    {
        auto *r = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, w, m_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t pid = -1;
        if (r && xcb_get_property_value_length(r) == 4)
            pid = pid_t(*static_cast<uint32_t *>(xcb_get_property_value(r)));
        std::free(r);
        return pid;
    }

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_pid = 0, m_protocols = 0, m_delete = 0;
};

double rssMiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

// Waits for the process to end; false after `timeoutMs` (it is then killed).
bool reap(pid_t pid, int timeoutMs)
{
    const auto t0 = Clock::now();
    while (msSince(t0) < timeoutMs) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        usleep(200);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

std::optional<Figures> measure(X &x, const std::string &program)
{
    Figures f;
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    const auto window = x.waitForMap(pid, 30000);
    if (!window) {
        std::printf("bench_ui_startup: %s mapped no window\n", program.c_str());
        reap(pid, 0);
        return std::nullopt;
    }
    f.startMs = msSince(t0);
    usleep(500 * 1000);
    f.rssMiB = rssMiB(pid);
    const auto t1 = Clock::now();
    x.requestClose(*window);
    if (!reap(pid, 10000)) {
        std::printf("bench_ui_startup: %s did not quit within 10 s\n", program.c_str());
        return std::nullopt;
    }
    f.quitMs = msSince(t1);
    return f;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Summary {
    double startMs, rssMiB, quitMs;
};

// One run of each program in turn, `runs` times: the medians per program.
std::optional<std::vector<Summary>> interleaved(X &x, const std::vector<std::string> &programs, int runs)
{
    std::vector<std::vector<double>> start(programs.size()), rss(programs.size()), quit(programs.size());
    for (int i = 0; i < runs; ++i) {
        for (size_t p = 0; p < programs.size(); ++p) {
            const auto f = measure(x, programs[p]);
            if (!f)
                return std::nullopt;
            start[p].push_back(f->startMs);
            rss[p].push_back(f->rssMiB);
            quit[p].push_back(f->quitMs);
        }
    }
    std::vector<Summary> out;
    for (size_t p = 0; p < programs.size(); ++p)
        out.push_back({ median(start[p]), median(rss[p]), median(quit[p]) });
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 7;
    std::string appPath = APP_PATH;
    std::string baselinePath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--app" && i + 1 < argc)
            appPath = argv[++i];
        else if (arg == "--baseline" && i + 1 < argc)
            baselinePath = argv[++i];
    }

    if (!std::getenv("DISPLAY")) {
        std::printf("bench_ui_startup: skipped: no DISPLAY (run it under xvfb-run -a)\n");
        return 77;
    }
    X x;
    if (!x.open()) {
        std::printf("bench_ui_startup: skipped: cannot connect to the X server\n");
        return 77;
    }
    // The app on the real platform, kept off the network and away from the user's settings.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("CORVELLIAN_CONFIG", "/nonexistent/corvellian-updater.conf", 1);
    setenv("CORVELLIAN_RESOURCES_DIR", CORVELLIAN_RESOURCES_SOURCE_DIR, 1);

    std::vector<std::string> programs { HELLO_PATH, appPath };
    if (!baselinePath.empty())
        programs.push_back(baselinePath);
    const auto all = interleaved(x, programs, runs);
    if (!all)
        return 1;
    const Summary *hello = &(*all)[0];
    const Summary *app = &(*all)[1];
    std::printf("bench_ui_startup: medians of %d runs\n", runs);
    std::printf("bench_ui_startup: %-12s start %7.1f ms  rss %6.1f MiB  quit %6.1f ms\n", "hello-world",
        hello->startMs, hello->rssMiB, hello->quitMs);
    std::printf("bench_ui_startup: %-12s start %7.1f ms  rss %6.1f MiB  quit %6.1f ms\n", "updater",
        app->startMs, app->rssMiB, app->quitMs);
    if (!baselinePath.empty()) {
        const Summary &base = (*all)[2];
        std::printf("bench_ui_startup: %-12s start %7.1f ms  rss %6.1f MiB  quit %6.1f ms (%.2fx, %.2fx)\n",
            "baseline", base.startMs, base.rssMiB, base.quitMs, base.startMs / hello->startMs,
            base.rssMiB / hello->rssMiB);
    }
    const double startRatio = app->startMs / hello->startMs;
    const double rssRatio = app->rssMiB / hello->rssMiB;
    std::printf("bench_ui_startup: start %.2fx the hello-world (goal <= 1.20x): %s\n", startRatio,
        startRatio <= 1.2 ? "met" : "NOT met");
    std::printf("bench_ui_startup: rss %.2fx the hello-world (goal <= 1.30x): %s\n", rssRatio,
        rssRatio <= 1.3 ? "met" : "NOT met");
    std::printf("bench_ui_startup: quit %.1f ms (goal <= 100 ms): %s\n", app->quitMs,
        app->quitMs <= 100 ? "met" : "NOT met");
    return 0;
}
