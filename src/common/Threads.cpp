/*
 * Moves work between threads in two directions. Work for the main thread enters one process-wide
 * queue that a queued Qt call empties there, and an item is skipped if its owner is gone by then.
 * Pool runs work on at most m_maxThreads threads fed from a shared queue; one mutex guards its
 * queue, counters and thread list, and one condition variable announces new work, finished work
 * and closing.
 */
#include "Threads.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace {

class Dispatcher : public QObject {
    Q_OBJECT
public:
    static Dispatcher &instance()
    {
        static Dispatcher *dispatcher = [] {
            auto *d = new Dispatcher; // lives as long as the process
            // Made on whichever thread posts first, then moved so that drain() runs on the
            // application's thread. The application object must exist by then.
            d->moveToThread(QCoreApplication::instance()->thread());
            return d;
        }();
        return *dispatcher;
    }

    void push(std::function<void()> work)
    {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(work));
        }
        // Each push queues a drain; after three quick pushes the first may run all three and the
        // others find nothing.
        QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
    }

    Q_INVOKABLE void drain()
    {
        // Taken out under the lock but run without it, so work may post more, which waits for a
        // later drain.
        std::deque<std::function<void()>> ready;
        {
            std::lock_guard lock(m_mutex);
            ready.swap(m_items);
        }
        for (auto &work : ready)
            work();
    }

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_items;
};

void post(std::weak_ptr<char> alive, std::function<void()> work)
{
    Dispatcher::instance().push([alive = std::move(alive), work = std::move(work)] {
        if (!alive.expired())
            work();
    });
}

} // namespace

namespace threads {

bool isMainThread()
{
    const auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

Lifetime::Lifetime()
    : m_alive(std::make_shared<char>())
{
}

Lifetime::~Lifetime() = default;

void Lifetime::toMain(std::function<void()> work) const
{
    post(m_alive, std::move(work));
}

void Lifetime::Token::toMain(std::function<void()> work) const
{
    post(m_alive, std::move(work));
}

Pool::Pool(int maxThreads)
    : m_maxThreads(std::max(1, maxThreads))
{
}

// Queued work still runs, with stop already requested. Joining happens outside the mutex, because
// workers need it to finish.
Pool::~Pool()
{
    requestStop();
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        threads.swap(m_threads);
    }
    m_changed.notify_all();
    // jthread joins as it goes.
}

bool Pool::start(std::function<void()> work)
{
    return start([work = std::move(work)](std::stop_token) { work(); });
}

bool Pool::start(std::function<void(std::stop_token)> work)
{
    std::lock_guard lock(m_mutex);
    if (m_closing)
        return false;
    m_queue.push_back(std::move(work));
    // Callers of waitForIdle() share this condition variable, so waking just one waiter could miss
    // the workers.
    if (m_idleThreads > 0)
        m_changed.notify_all();
    else if (static_cast<int>(m_threads.size()) < m_maxThreads)
        m_threads.emplace_back([this](std::stop_token) { worker(m_stop.get_token()); });
    return true;
}

void Pool::worker(std::stop_token poolStop)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idleThreads;
        m_changed.wait(lock, [this] { return !m_queue.empty() || m_closing; });
        --m_idleThreads;
        if (m_queue.empty())
            return; // closing
        auto work = std::move(m_queue.front());
        m_queue.pop_front();
        // Counted before unlocking, so idle() does not report true while this item is in hand.
        ++m_running;
        lock.unlock();
        work(poolStop);
        lock.lock();
        --m_running;
        m_changed.notify_all();
    }
}

void Pool::requestStop()
{
    m_stop.request_stop();
}

bool Pool::waitForIdle(std::chrono::milliseconds bound) const
{
    std::unique_lock lock(m_mutex);
    const auto done = [this] { return m_queue.empty() && m_running == 0; };
    // Added to the current time, max() would overflow, so this case waits without a deadline.
    if (bound == std::chrono::milliseconds::max()) {
        m_changed.wait(lock, done);
        return true;
    }
    return m_changed.wait_for(lock, bound, done);
}

// On a timeout the threads stay in m_threads for a later call or the destructor to join; new work
// is refused either way.
bool Pool::shutDown(std::chrono::milliseconds bound)
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    requestStop();
    m_changed.notify_all();
    if (!waitForIdle(bound))
        return false;
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    for (std::jthread &t : threads)
        t.join();
    return true;
}

bool Pool::idle() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.empty() && m_running == 0;
}

} // namespace threads

#include "Threads.moc"
