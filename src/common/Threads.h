#pragma once

// The one way work crosses threads here:
// - `Lifetime::toMain`: the hop to the main thread, dropped once its owner is gone;
// - `Pool`: worker threads owned by one object and joined when it goes (or at shutDown);
// - `StopSource`/`std::stop_token`: how a long task hears that it should end.
//
// Work travels through std::mutex-guarded queues and Qt only carries the wake-up call, so
// ThreadSanitizer sees every hand-over (Qt's own locking is not instrumented).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace threads {

bool isMainThread();

// The liveness of an owner that hops to the main thread. Declare it as the owner's last member, or
// call end() first thing in its destructor: work posted for an owner that is gone never runs.
// Needs a QCoreApplication.
class Lifetime {
public:
    Lifetime();
    ~Lifetime();
    Lifetime(const Lifetime &) = delete;
    Lifetime &operator=(const Lifetime &) = delete;

    // Any thread: runs `work` later on the main thread, after the work posted before it from the
    // same thread, unless end() was called (or the Lifetime destroyed) before it gets there.
    void toMain(std::function<void()> work) const;

    // A copy that can be held without the owner: it posts only while the owner lives.
    class Token {
    public:
        Token() = default;
        void toMain(std::function<void()> work) const;
        // Main thread: whether the owner still lives (on another thread the answer may be stale).
        bool alive() const { return !m_alive.expired(); }

    private:
        friend class Lifetime;
        explicit Token(std::weak_ptr<char> alive)
            : m_alive(std::move(alive))
        {
        }
        std::weak_ptr<char> m_alive;
    };
    Token token() const { return Token(m_alive); }

    // Main thread: nothing posted so far or later runs.
    void end() { m_alive.reset(); }

private:
    std::shared_ptr<char> m_alive;
};

// Worker threads owned by one object. Threads start as tasks need them, up to `maxThreads`;
// tasks beyond that wait in order. The destructor asks every task to stop and joins the threads.
class Pool {
public:
    explicit Pool(int maxThreads);
    ~Pool();
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // Any thread: queues `work`. False (and nothing runs) once shutDown() has begun.
    bool start(std::function<void(std::stop_token)> work);
    bool start(std::function<void()> work);

    // Any thread: every running and queued task's stop_token says stop.
    void requestStop();
    // Any thread but the pool's own: waits until no task is running or queued, at most `bound`
    // (milliseconds::max(): no bound); true when none is.
    bool waitForIdle(std::chrono::milliseconds bound) const;
    // Owner's thread: refuses new tasks, asks the running ones to stop, and joins the threads
    // once they have ended. Waits at most `bound` for the tasks; true when they all ended and
    // the threads are joined (otherwise the destructor joins them).
    bool shutDown(std::chrono::milliseconds bound);
    // Any thread: no task running or queued.
    bool idle() const;

private:
    void worker(std::stop_token poolStop);

    const int m_maxThreads;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<std::function<void(std::stop_token)>> m_queue;
    std::vector<std::jthread> m_threads;
    std::stop_source m_stop;
    int m_idleThreads = 0;
    int m_running = 0;
    bool m_closing = false;
};

} // namespace threads
