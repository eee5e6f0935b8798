#pragma once

#include "ProcessRunner.h"

#include <QCoreApplication>
#include <QList>
#include <QMetaObject>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

// Scripted runner: answers each call with the next queued result for that program and records
// every call, so tests can assert the exact command lines. A captured run hands its scripted lines
// (by default, the lines of its output) to the caller's line callback before it returns.
class FakeProcessRunner final : public ProcessRunner {
public:
    struct Call {
        QString program;
        QStringList arguments;
        OutputMode mode;
        bool withLineCallback = false;
        bool operator==(const Call &) const = default;
    };

    void queue(const QString &program, ProcessResult result)
    {
        QList<QByteArray> lines;
        processes::LineSplitter split([&](const QByteArray &l) { lines.append(l); });
        split.feed(result.output);
        split.finish();
        queue(program, std::move(result), std::move(lines));
    }
    void queue(const QString &program, ProcessResult result, QList<QByteArray> lines)
    {
        std::lock_guard lock(m_mutex);
        m_script.push_back({ program, std::move(result), std::move(lines), {} });
    }
    // `during` runs on the caller's thread while the program "runs", before its result returns.
    void queueWith(const QString &program, ProcessResult result, std::function<void()> during)
    {
        std::lock_guard lock(m_mutex);
        m_script.push_back({ program, std::move(result), {}, std::move(during) });
    }
    // The program "runs" until `onMain` has run on the main thread: what it stands for (the
    // device coming back, say) has happened, and been seen there, before the program ends.
    // `during` runs first, on the caller's thread.
    void queueUntilDone(const QString &program, ProcessResult result, std::function<void()> onMain,
        std::function<void()> during = {})
    {
        queueWith(program, std::move(result), [onMain = std::move(onMain), during = std::move(during)] {
            if (during)
                during();
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> ran = done->get_future();
            QMetaObject::invokeMethod(
                qApp,
                [onMain, done] {
                    onMain();
                    done->set_value();
                },
                Qt::QueuedConnection);
            // Bounded, so that a main thread that never gets there fails the test instead of hanging it.
            if (ran.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
                ADD_FAILURE() << "the main thread never ran what the program waited for";
        });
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

    using ProcessRunner::run;
    ProcessResult run(const QString &program, const QStringList &arguments, OutputMode mode,
        std::chrono::milliseconds, const OutputLine &onLine) override
    {
        Scripted next;
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back({ program, arguments, mode, bool(onLine) });
            if (m_script.empty() || m_script.front().program != program)
                return startFailure(QStringLiteral("unexpected call to ") + program);
            next = std::move(m_script.front());
            m_script.pop_front();
        }
        // Outside the lock: a callback may well look at the runner.
        if (next.during)
            next.during();
        if (next.result.started && mode == OutputMode::Captured && onLine) {
            for (const QByteArray &line : next.lines)
                onLine(line);
        }
        return next.result;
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
    struct Scripted {
        QString program;
        ProcessResult result;
        QList<QByteArray> lines;
        std::function<void()> during;
    };
    std::deque<Scripted> m_script;
    std::vector<Call> m_calls;
};
