#pragma once

// What every device's work shares in one process, the window's and the command line's alike: one
// store client (and with it one credential chain), the flashing tool and its pre-checks' settings,
// the records kept across runs (bootloaders left behind, the history, the report queue) and the
// workers. Devices come and go as DeviceSessions on top of it.

#include "AppResources.h"
#include "ProcessRunner.h"
#include "RecoveryStore.h"
#include "SystemInfo.h"
#include "Threads.h"
#include "ToolChecks.h"
#include "UpdateHistory.h"
#include "UpdateReports.h"
#include "UpdateRun.h"

#include <QElapsedTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

class awsManager;

class Engine {
public:
    // What the engine runs on; the application builds the platform pieces and hands them in.
    struct Environment {
        std::shared_ptr<awsManager> aws;
        std::shared_ptr<AppResources> resources;
        std::shared_ptr<ProcessRunner> runner;
        SystemTools tools;
        ToolBounds toolBounds;
        // A flashing tool that has not ended after this long is stopped and the update fails.
        std::chrono::milliseconds flashBound = std::chrono::minutes(10);
        // After a flash, how long the device has to come back in normal mode and report its version.
        std::chrono::milliseconds verifyBound = std::chrono::seconds(60);
        // How long a check waits for a just-connected device to report its version.
        std::chrono::milliseconds identityBound = std::chrono::seconds(5);
        // Where the bootloader records, the update history and the report queue live; empty: the
        // XDG state dir.
        QString stateDir;
        int historyBound = UpdateHistory::defaultBound;
        // The station named in the history; empty: reports/station in the settings file, else
        // the host name.
        QString station;
        // Where the per-device locks between updaters live; empty: the XDG runtime dir.
        QString lockDir;
        // Each run's record also goes to the store (UpdateReports.h); nullopt: reports/upload in
        // the settings file.
        std::optional<bool> reportUpload;
        // Where a local image is copied before it is checked and flashed; empty: the private
        // download directory.
        QString imageDir;
        // How long the reports of one run's end may take to send before they wait for later.
        std::chrono::milliseconds reportBound = std::chrono::seconds(30);
        // Whether a run's report is sent as its end is recorded; otherwise it is only queued, for
        // the caller's sendReports().
        bool sendReportsOnRecord = true;
    };

    // Main thread, with a Qt event loop to come. Sends nothing and starts no thread.
    explicit Engine(Environment env);
    // Shuts down (unbounded) if shutDown() was not called.
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    awsManager &store() const { return *m_aws; }
    ProcessRunner &runner() const { return *m_runner; }
    // Empty when the flashing tool is not among the resources.
    const QString &nrfutilPath() const { return m_nrfutilPath; }
    RecoveryStore &recovery() { return m_recovery; }
    const UpdateHistory &history() const { return m_history; }
    const QString &station() const { return m_station; }
    const QString &lockDirectory() const { return m_lockDir; }
    const QString &imageDirectory() const { return m_imageDir; }
    std::chrono::milliseconds flashBound() const { return m_flashBound; }
    std::chrono::milliseconds verifyBound() const { return m_verifyBound; }
    std::chrono::milliseconds identityBound() const { return m_identityBound; }
    threads::Pool &pool() { return m_pool; }

    // The pre-checks of the flashing tool, saying their lines through `append`.
    std::unique_ptr<ToolChecks> makeToolChecks(ToolChecks::Append append) const;

    // Any thread: sets the store client up (runtime, TLS, credentials) on a worker, once, so the
    // first check does not wait for it. Sends nothing.
    void warmUpStore();

    // Main thread, once per run, as it ends: its history line, and with reports on its report,
    // queued and sent. Written in order on a worker of their own; shutDown() waits for them.
    // `reportRefused` is told on the main thread when the store did not take the report now.
    void recordRunEnd(const RunOutcome &outcome, qint64 durationMs,
        std::function<void(const StoreError &)> reportRefused = {});
    // Any thread: waits until every run's end handed in so far is written (and its report sent or
    // queued), at most `bound`.
    bool waitForRecords(std::chrono::milliseconds bound) const { return m_records.waitForIdle(bound); }
    bool reportsEnabled() const { return m_reports != nullptr; }
    // Any thread: sends what the report queue holds, at most `bound`. Nothing when reports are off.
    FlushResult sendReports(std::chrono::milliseconds bound);
    // Any thread: reports waiting in the queue (0 when reports are off).
    int reportsQueued() const;

    // Main thread: the workers are asked to stop, and waited for at most `bound`; whatever they
    // were writing (a run's record) is written by then. True when they all ended.
    bool shutDown(std::chrono::milliseconds bound);

private:
    std::shared_ptr<awsManager> m_aws;
    std::shared_ptr<AppResources> m_resources;
    std::shared_ptr<ProcessRunner> m_runner;
    QString m_nrfutilPath;
    SystemTools m_tools;
    ToolBounds m_toolBounds;
    std::chrono::milliseconds m_flashBound;
    std::chrono::milliseconds m_verifyBound;
    std::chrono::milliseconds m_identityBound;
    RecoveryStore m_recovery;
    UpdateHistory m_history;
    QString m_station;
    QString m_lockDir;
    QString m_imageDir;
    std::unique_ptr<ReportUploader> m_reports; // null: reports are off
    std::stop_source m_stopReports; // quitting: a flush under way ends
    std::chrono::milliseconds m_reportBound;
    bool m_sendReportsOnRecord;
    std::atomic<bool> m_warmUpStarted { false };
    threads::Lifetime m_lifetime;
    // Last: joined first when the engine goes, while everything their tasks use is still there.
    threads::Pool m_records { 1 };
    threads::Pool m_pool;
};
