#include "MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

namespace {

class Dispatcher : public QObject {
    Q_OBJECT
public:
    static Dispatcher &instance()
    {
        static Dispatcher *dispatcher = [] {
            auto *d = new Dispatcher; // lives as long as the process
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
        QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
    }

    Q_INVOKABLE void drain()
    {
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

} // namespace

namespace mainqueue {

bool isMainThread()
{
    const auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void post(std::function<void()> work)
{
    Dispatcher::instance().push(std::move(work));
}

void runAndWait(std::function<void()> work)
{
    if (isMainThread()) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    Dispatcher::instance().push([work = std::move(work), done] {
        work();
        done->set_value();
    });
    finished.wait();
}

} // namespace mainqueue

#include "MainQueue.moc"
