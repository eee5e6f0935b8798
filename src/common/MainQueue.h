#pragma once

// Hand-over of work to the main (user-interface) thread, where observable state changes and the
// serial port lives. Posts from one thread run in the order they were posted.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <functional>
#include <utility>

namespace mainqueue {

inline bool isMainThread()
{
    const auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Runs `work` later on the main thread and returns at once.
inline void post(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// Runs `work` on the main thread and waits for it; runs it in place when already there.
inline void runAndWait(std::function<void()> work)
{
    if (isMainThread())
        work();
    else
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::BlockingQueuedConnection);
}

} // namespace mainqueue
