#include "MainQueue.h"

#include "Threads.h"

#include <future>
#include <memory>

namespace {

// Never ends: work posted here runs whoever posted it.
const threads::Lifetime &forever()
{
    static const auto *lifetime = new threads::Lifetime;
    return *lifetime;
}

} // namespace

namespace mainqueue {

bool isMainThread()
{
    return threads::isMainThread();
}

void post(std::function<void()> work)
{
    forever().toMain(std::move(work));
}

void runAndWait(std::function<void()> work)
{
    if (isMainThread()) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    forever().toMain([work = std::move(work), done] {
        work();
        done->set_value();
    });
    finished.wait();
}

} // namespace mainqueue
