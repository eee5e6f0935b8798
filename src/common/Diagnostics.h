#pragma once

// The one channel for developers' diagnostic lines: standard output, one line per call, whole
// lines even when several threads write. Tests divert it with `diag::Capture`.

#include <QString>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace diag {

class Capture;

namespace detail {
inline std::atomic<Capture *> capture{nullptr};
void writeStdout(std::string_view line);
} // namespace detail

// While alive, lines go to this capture instead of standard output.
class Capture {
public:
    Capture() { detail::capture.store(this, std::memory_order_release); }
    ~Capture() { detail::capture.store(nullptr, std::memory_order_release); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    void add(std::string_view line)
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

inline void line(std::string_view text)
{
    if (auto *c = detail::capture.load(std::memory_order_acquire))
        c->add(text);
    else
        detail::writeStdout(text);
}

inline void line(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    line(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

inline void line(const char *text) { line(std::string_view(text)); }

} // namespace diag
