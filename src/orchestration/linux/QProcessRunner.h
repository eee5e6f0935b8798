#pragma once

#include "ProcessRunner.h"

// QProcess-backed runner, safe to use from worker threads (one QProcess per call, no event loop).
class QProcessRunner final : public ProcessRunner {
public:
    ProcessResult run(const QString &program, const QStringList &arguments, OutputMode mode,
        std::chrono::milliseconds timeout) override;
};
