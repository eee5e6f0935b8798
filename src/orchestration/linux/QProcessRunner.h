#pragma once

#include "ProcessRunner.h"

// QProcess-backed runner, safe to use from worker threads (one QProcess per call, no event loop).
// Each program runs in a process group of its own, so that whatever it starts can be stopped with it.
class QProcessRunner final : public ProcessRunner {
public:
    using ProcessRunner::run;
    ProcessResult run(const QString &program, const QStringList &arguments, OutputMode mode,
        std::chrono::milliseconds timeout, const OutputLine &onLine) override;
};
