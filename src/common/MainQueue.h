#pragma once

// Hand-over of work to the main (user-interface) thread, where observable state changes and the
// serial port lives. Work posted from one thread runs in the order it was posted.
//
// The work itself travels through a std::mutex-guarded queue and Qt only carries a wake-up call:
// that way ThreadSanitizer sees every hand-over (Qt's own locking is not instrumented).

#include <functional>

namespace mainqueue {

bool isMainThread();

// Runs `work` later on the main thread and returns at once. Needs a QCoreApplication.
void post(std::function<void()> work);

} // namespace mainqueue
