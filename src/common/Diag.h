#pragma once

// Developers' diagnostic lines: one line each on standard output, flushed at once so lines from
// the main thread and from worker tasks never interleave. Tests swap the sink to capture them.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

namespace diag {

using Sink = std::function<void(const QString &line)>;

namespace detail {
inline std::mutex &mutex()
{
    static std::mutex m;
    return m;
}
inline Sink &sink()
{
    static Sink s;
    return s;
}
} // namespace detail

// Writes one diagnostic line; callable from any thread.
inline void line(const QString &text)
{
    std::lock_guard lock(detail::mutex());
    if (auto &s = detail::sink()) {
        s(text);
        return;
    }
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// Replaces the sink (an empty one means standard output); returns the previous one.
// The sink runs under the diagnostics lock, so it must not write diagnostics itself.
inline Sink setSink(Sink sink)
{
    std::lock_guard lock(detail::mutex());
    return std::exchange(detail::sink(), std::move(sink));
}

// Collects the lines written while it exists, instead of printing them.
class Capture {
public:
    Capture()
        : m_previous(setSink([this](const QString &l) { m_lines.append(l); }))
    {
    }
    ~Capture() { setSink(std::move(m_previous)); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    QStringList lines() const
    {
        std::lock_guard lock(detail::mutex());
        return m_lines;
    }
    QStringList take()
    {
        std::lock_guard lock(detail::mutex());
        return std::exchange(m_lines, {});
    }

private:
    QStringList m_lines; // before m_previous: the sink may run as soon as it is installed
    Sink m_previous;
};

inline void registerSecret(const QString &)
{
}

} // namespace diag
