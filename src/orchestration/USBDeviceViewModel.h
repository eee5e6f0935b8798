#pragma once

#include "AppResources.h"
#include "LogLine.h"
#include "ProcessRunner.h"
#include "Published.h"
#include "RecoveryStore.h"
#include "SystemInfo.h"
#include "ToolChecks.h"
#include "USBManager.h"
#include "UpdateHistory.h"
#include "UpdateReports.h"
#include "UpdateRun.h"
#include "awsManager.h"
#include "aws_object.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

// What the window's progress bar shows while an update runs.
struct UpdateProgress {
    bool active = false; // false: the bar is hidden
    QString step; // "Downloading", "Waiting for the bootloader", "Flashing", "Verifying"
    int percent = -1; // 0..100, or -1 while the step cannot say how far it is (busy)

    friend bool operator==(const UpdateProgress &, const UpdateProgress &) = default;
};

// How a check ended; `run` counts the checks that ended, so a new result is told from the last.
struct CheckOutcome {
    int run = 0;
    DeviceTypes listed = DeviceTypes::None; // None: no device was there to check
    bool complete = true; // false: the listing may have missed images (see error)
    StoreError error;

    friend bool operator==(const CheckOutcome &a, const CheckOutcome &b)
    {
        return a.run == b.run && a.listed == b.listed && a.complete == b.complete;
    }
};

// The last update run's typed end; `run` counts the runs that ended, so a new one is told from the
// last. Its lines are in the message log by the time it is published.
struct UpdateOutcome {
    int run = 0;
    RunOutcome outcome;

    friend bool operator==(const UpdateOutcome &a, const UpdateOutcome &b) { return a.run == b.run; }
};

// The hub of the updater: owns the device monitor and the store client, keeps the message log
// and the state the windows show, and sequences the update check and the updates, each update a
// run of its own (UpdateRun). Create it on the main thread, which must run a Qt event loop;
// published fields change only there. Long work runs on the model's own pool, joined when the
// model goes.
class USBDeviceViewModel : public observable::ObservableObject, public USBManagerDelegate {
public:
    // What the model runs on; the application builds the platform pieces and hands them in.
    struct Environment {
        std::unique_ptr<USBManager> usb;
        std::unique_ptr<awsManager> aws;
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
        // Where the records of devices sent into their bootloader and the update history live;
        // empty: the XDG state dir.
        QString stateDir;
        // The update history keeps this many runs.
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
    };

    explicit USBDeviceViewModel(Environment env);
    // Cancels a running update and joins the model's workers.
    ~USBDeviceViewModel() override;
    USBDeviceViewModel(const USBDeviceViewModel &) = delete;
    USBDeviceViewModel &operator=(const USBDeviceViewModel &) = delete;

    observable::Published<QString> deviceName { this, QStringLiteral("Disconnected") };
    // The message log in English, one line feed after each line: the saved log, the command line
    // and the tests read this.
    observable::Published<QString> messages { this, QString() };
    // The same lines as said, for the window to show in the user's language; changes with `messages`.
    observable::Published<QList<LogLine>> messageLines { this, {} };
    const std::unique_ptr<USBManager> usb;
    const std::unique_ptr<awsManager> aws;
    observable::Published<bool> update_available { this, false };
    observable::Published<QList<aws_object>> filesWithVersion { this, {} };
    observable::Published<bool> selectionMade { this, false };
    observable::Published<int> selectedVersionIndex { this, 0 };
    observable::Published<aws_object> latest_ver { this, aws_object() };
    QString nrfutilPath;
    // Main thread. Changes in step with the update; hidden (active false) otherwise.
    observable::Published<UpdateProgress> progress { this, {} };
    // Main thread: the running (or last) update's stage, typed.
    observable::Published<RunState> runState { this, {} };
    // True while a bootloader is connected on a port the app has no record of: the window asks
    // which device it is (chooseBootloaderType) and keeps Update disabled until then.
    observable::Published<bool> bootloaderTypeNeeded { this, false };
    // The type chosen for (or remembered of) the connected bootloader; None when not known.
    observable::Published<DeviceTypes> bootloaderType { this, DeviceTypes::None };
    // Main thread: set while a run waits for the user to say whether a bootloader found without a
    // USB port is theirs (answerBootloaderQuestion).
    observable::Published<std::optional<BootloaderQuestion>> bootloaderQuestion { this, std::nullopt };
    // Main thread: set once a check has ended and the selection is reset.
    observable::Published<CheckOutcome> lastCheck { this, {} };
    // Main thread: set once an update run has ended and its lines are in the log.
    observable::Published<UpdateOutcome> lastUpdate { this, {} };

    // Any thread: the line is added later, on the main thread, in call order.
    void appendMessage(const LogLine &line);
    // A text that is not translated (a tool's output).
    void appendMessage(const QString &text) { appendMessage(LogLine::verbatim(text)); }

    // Main thread; each returns at once and runs its work on the model's pool.
    void handleListingVersions(DeviceTypes deviceType) override;
    // A device in its bootloader was connected (normal mode): finish a remembered update on that
    // port, or ask which device it is.
    void handleBootloaderConnected(std::optional<QString> portLocation) override;
    void handleDevModeEnabled();
    void updateFirmware(const QString &version);
    // Main thread, developer mode only: flashes the DFU package at `path` on the same run as a
    // store image. Its type and version come from a name like the store's (corvellian_v1.8.zip);
    // otherwise `type` says what it is for, and the version is not known.
    void updateFromFile(const QString &path, DeviceTypes type = DeviceTypes::None);
    // Whether updateFromFile needs a type for the file at `path` (its name does not say it).
    static bool imageNeedsType(const QString &path);
    // Main thread: the user's answer to "which device is this?" for an unknown bootloader; lists
    // that type's images.
    void chooseBootloaderType(DeviceTypes type);
    // Main thread: the user's answer to bootloaderQuestion.
    void answerBootloaderQuestion(bool yes);
    // Any thread: the running update stops at its next safe point (see UpdateRun::requestStop).
    void requestStop();
    // Any thread: ends the flashing tool now; the device stays in its bootloader.
    void stopFlashing();
    // Any thread: ends the run at once wherever it is (waits included), as at shutdown.
    void cancelRun();
    // Main thread, as the application quits: cancels the run (the flashing tool's process group is
    // stopped) and waits up to `bound` for the model's workers.
    bool shutDown(std::chrono::milliseconds bound);
    // Main thread: true while a run may have the device out of its normal mode.
    bool deviceAtRisk() const;
    // Any thread: true from an Update press until that run has ended.
    bool updateRunning() const { return m_updateRunning.load(std::memory_order_acquire); }

    // Main thread: sets the store client up on the model's pool, so a device plugged in later
    // finds it ready.
    void warmUpStore();

    // Any thread: the update history (UpdateHistory::newestFirst). A run's record is appended on
    // the model's pool once the run has ended.
    const UpdateHistory &history() const { return m_history; }

    // Tests: true once no task is running or queued.
    bool idle() const { return m_activeTasks.load(std::memory_order_acquire) == 0 && !updateRunning(); }

private:
    void construct();
    template <typename F> void startTask(F &&work);
    template <typename F> void onMain(F &&work);
    // Worker: the check's steps up to the listing; the rest continues on the main thread.
    void runCheck(DeviceTypes deviceType);
    // Main thread: the check's end once the device has said its version (or the bound passed).
    void finishCheck(DeviceTypes listed, const QList<aws_object> &files, const ListingOutcome &listing);
    void reportLatestRelease(DeviceTypes listedType, bool complete, const QString &cause);
    void resetVersionSelection();
    // Runs the check for `type` then resets the selection.
    void startCheck(DeviceTypes type);
    // Main thread: runs `then` once the connected device of `listed` has said who it is, or it
    // is gone, or the identity bound passed.
    void whenIdentityKnown(DeviceTypes listed, std::function<void()> then);
    void watchIdentity(const std::shared_ptr<DeviceInfo> &info);
    void startRun(const QString &version, std::optional<QString> localImage, DeviceTypes localType);
    void runEnded(const RunOutcome &outcome);
    // Worker: sends the queued reports; a refusal says one line in the log.
    void sendReports();
    void showState(const RunState &state);
    void deviceArrived(const DeviceArrival &arrival);

    std::shared_ptr<AppResources> m_resources;
    std::shared_ptr<ProcessRunner> m_runner;
    ToolChecks m_toolChecks;
    std::chrono::milliseconds m_flashBound;
    std::chrono::milliseconds m_verifyBound;
    std::chrono::milliseconds m_identityBound;
    RecoveryStore m_recovery;
    UpdateHistory m_history;
    QString m_station;
    std::unique_ptr<ReportUploader> m_reports; // null: reports are off
    std::stop_source m_stopReports; // quitting: a flush under way ends
    QElapsedTimer m_runClock; // main thread: since the run's Update press
    QString m_lockDir;
    QString m_imageDir;
    std::vector<observable::Subscription> m_subscriptions;
    std::atomic<int> m_activeTasks { 0 };
    std::atomic<bool> m_updateRunning { false };
    int m_checksRunning = 0; // main thread
    // Main thread: the serial number last compared with the newest release, so a second device
    // of the same type is compared too, and a re-plugged (or just updated) one is not.
    QString m_lastComparedSerial;
    // Main thread: the version to preselect after checks (an interrupted update's), until the
    // device leaves its bootloader.
    QString m_preferredVersion;
    std::function<void(bool)> m_pendingAnswer;
    std::unique_ptr<UpdateRun> m_run;
    // The run between its start and its end, for stops from any thread.
    std::atomic<UpdateRun *> m_liveRun { nullptr };
    std::vector<observable::Subscription> m_runSubscriptions;
    observable::Subscription m_identitySubscription;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
    // The context of the model's main-thread timers.
    const std::unique_ptr<QObject> m_timers = std::make_unique<QObject>();
    // Last: joined first when the model goes, while everything its tasks use is still there.
    QThreadPool m_pool;
};
