#pragma once

// Ctrl+C (SIGINT), SIGTERM and SIGHUP as events on the main thread: the handler only writes a byte to
// a pipe, which a QSocketNotifier reads. Blocking prompts poll the same pipe (fd()).

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace cli {

class Interrupts {
public:
    // Once per process, on the main thread, before any thread is started.
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;

    // Called on the main thread with the number of presses so far (1, 2, ...).
    void setHandler(std::function<void(int presses)> handler) { m_handler = std::move(handler); }
    // Readable once a press has arrived and until the event loop has taken it.
    int fd() const { return m_read; }
    int presses() const { return m_presses; }

private:
    void drain();

    int m_read = -1;
    int m_presses = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::function<void(int)> m_handler;
};

} // namespace cli
