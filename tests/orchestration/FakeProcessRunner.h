#pragma once

#include "ProcessRunner.h"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

// Scripted runner: answers each call with the next queued result for that program and records
// every call, so tests can assert the exact command lines.
class FakeProcessRunner final : public ProcessRunner {
public:
    struct Call {
        QString program;
        QStringList arguments;
        OutputMode mode;
        bool operator==(const Call &) const = default;
    };

    void queue(const QString &program, ProcessResult result)
    {
        std::lock_guard lock(m_mutex);
        m_script.push_back({ program, std::move(result) });
    }
    static ProcessResult output(const QByteArray &text, int exitCode = 0)
    {
        ProcessResult r;
        r.started = true;
        r.output = text;
        r.exitCode = exitCode;
        return r;
    }
    static ProcessResult startFailure(const QString &why)
    {
        ProcessResult r;
        r.startError = why;
        return r;
    }

    ProcessResult run(const QString &program, const QStringList &arguments, OutputMode mode,
        std::chrono::milliseconds) override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({ program, arguments, mode });
        if (m_script.empty() || m_script.front().first != program)
            return startFailure(QStringLiteral("unexpected call to ") + program);
        auto result = m_script.front().second;
        m_script.pop_front();
        return result;
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    bool scriptUsedUp() const
    {
        std::lock_guard lock(m_mutex);
        return m_script.empty();
    }

private:
    mutable std::mutex m_mutex;
    std::deque<std::pair<QString, ProcessResult>> m_script;
    std::vector<Call> m_calls;
};
