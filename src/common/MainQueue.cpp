#include "MainQueue.h"

#include "Threads.h"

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

} // namespace mainqueue
