#include "Interrupts.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace cli {

namespace {

int g_write = -1;

void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe already says "pressed": losing the byte loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(g_write, &byte, 1);
    errno = saved;
}

} // namespace

Interrupts::Interrupts()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_read = fds[0];
    g_write = fds[1];
    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal or session: the same orderly stop, so no child of ours outlives us.
    ::sigaction(SIGHUP, &sa, nullptr);
    m_notifier = std::make_unique<QSocketNotifier>(m_read, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { drain(); });
}

Interrupts::~Interrupts()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
}

void Interrupts::drain()
{
    char bytes[16];
    ssize_t n = 0;
    while ((n = ::read(m_read, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            ++m_presses;
            if (m_handler)
                m_handler(m_presses);
        }
    }
}

} // namespace cli
