#pragma once

// Developers' diagnostic lines: one line each on standard output, flushed at once so lines from
// the main thread and from worker tasks never interleave. Every line also goes into an in-memory
// record of this run (for "Save Log…") and, once the application has started it, into a rotating
// file (DiagFile.h). Registered secrets are replaced before a line goes anywhere. Tests swap the
// sink to capture the lines instead of printing them.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

namespace diag {

using Sink = std::function<void(const QString &line)>;

// What this run keeps in memory: the newest lines, at most this many of them and this many
// characters in all, whichever bound is reached first.
inline constexpr qsizetype recentLineLimit = 5000;
inline constexpr qsizetype recentCharLimit = 2 * 1024 * 1024;
// A longer line is cut in the record and the file (standard output gets it whole).
inline constexpr qsizetype keptLineLimit = 64 * 1024;
inline constexpr auto redacted = QLatin1String("[redacted]");

namespace detail {
std::mutex &mutex();
} // namespace detail

// Writes one diagnostic line; callable from any thread.
void line(const QString &text);

// Replaces the sink (an empty one means standard output); returns the previous one.
// The sink runs under the diagnostics lock, so it must not write diagnostics itself.
Sink setSink(Sink sink);

// Any thread. From now on `value`, and its URL-encoded form, reads "[redacted]" in every line,
// in the record and in the file. Empty values are ignored.
void registerSecret(const QString &value);

// `text` with every registered secret replaced; for text that leaves the program another way.
QString scrub(const QString &text);

// This run's lines, oldest first (after scrubbing), within the bounds above.
QStringList recentLines();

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

} // namespace diag
