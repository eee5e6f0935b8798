#pragma once

#include "LogLine.h"
#include "ProcessRunner.h"
#include "SystemInfo.h"

#include <QString>
#include <chrono>
#include <functional>

// Generous: the first run of a tool may unpack itself; installers download.
struct ToolBounds {
    std::chrono::milliseconds probe = std::chrono::minutes(2);
    std::chrono::milliseconds install = std::chrono::minutes(15);
    std::chrono::milliseconds rosettaInstall = std::chrono::minutes(30);
};

// The checks that flashing can run: the flashing tool is present, Rosetta 2 on Apple silicon,
// and the tool's `dfu` command (installing what is missing). Runs on the update worker and
// blocks it while programs run; user-facing lines go through `append`, in order.
class ToolChecks {
public:
    using Append = std::function<void(const LogLine &)>;

    using Bounds = ToolBounds;

    struct ToolOutput {
        bool started = false;
        QString text; // trimmed output, when started
        QString error; // start failure (or the bound running out), when not
    };

    ToolChecks(ProcessRunner &runner, Append append, SystemTools tools = {}, Bounds bounds = {});

    void setNrfutilPath(const QString &path) { m_nrfutilPath = path; }
    const QString &nrfutilPath() const { return m_nrfutilPath; }

    bool checkNrfutil();
    bool checkDfuCommand();
    bool checkRosetta();
    bool installRosetta();
    bool installNrf5sdkTools();
    bool recheckDfuCommand();
    bool isAppleSilicon();
    ToolOutput runTool(
        const QString &executable, const QStringList &arguments, std::chrono::milliseconds bound);

    static QString decodeOutput(const QByteArray &bytes);

private:
    // The tool's output after "Output log:": a short start in the log, the rest on standard output.
    void appendOutput(const QString &output);

    ProcessRunner &m_runner;
    Append m_append;
    SystemTools m_tools;
    Bounds m_bounds;
    QString m_nrfutilPath;
};
