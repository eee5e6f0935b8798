#pragma once

#include "ProcessRunner.h"

// QProcess-backed runner, safe to use from worker threads (one QProcess per call, no event loop:
// each wait is a poll() on the program's output, its exit (a pidfd) and a stop). Each program
// runs in a process group of its own, so that whatever it starts can be stopped with it, and
// never outlives the app: it is killed when the app dies (PR_SET_PDEATHSIG), and a guard process
// ends its whole group if the app is killed outright. Linux 5.3 or later (pidfd_open).
class QProcessRunner final : public ProcessRunner {
public:
    QProcessRunner();
    ~QProcessRunner() override;
    QProcessRunner(const QProcessRunner &) = delete;
    QProcessRunner &operator=(const QProcessRunner &) = delete;

    using ProcessRunner::run;
    ProcessResult run(const QString &program, const QStringList &arguments, OutputMode mode,
        std::chrono::milliseconds timeout, const OutputLine &onLine) override;

    // An eventfd, readable while a stop is set: the runs' waits include it.
    int stopEvent() const { return m_stopEvent; }

private:
    void stopSet() override;
    void stopCleared() override;

    int m_stopEvent = -1;
};
