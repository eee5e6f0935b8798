#pragma once

#include "AppResources.h"
#include "ProcessRunner.h"
#include "Published.h"
#include "RecoveryStore.h"
#include "SystemInfo.h"
#include "ToolChecks.h"
#include "USBManager.h"
#include "awsManager.h"
#include "aws_object.h"

#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The hub of the updater: owns the device monitor and the store client, keeps the message log
// and the state the windows show, and sequences the update check, the pre-checks and the update
// procedure. Create it on the main thread, which must run a Qt event loop; published fields
// change only there. Long work runs on the model's own worker pool.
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

// How an update run ended; its lines are in the message log by the time it is published.
enum class UpdateResult {
    None, // no run has ended yet
    Verified, // flashed, and the device came back on the chosen version
    NotVerified, // flashed, but the device came back on another version or not at all
    Failed, // nothing flashed, or the tool failed (the log says which)
    ToolMissing, // the flashing tool is not there or does not run
    StoreFailed, // the image could not be downloaded
    NoDevice,
    NotListed, // the chosen version is not in the list
    Stopped, // stopped on request before flashing
};

struct UpdateOutcome {
    int run = 0;
    UpdateResult result = UpdateResult::None;

    friend bool operator==(const UpdateOutcome &, const UpdateOutcome &) = default;
};

class USBDeviceViewModel : public observable::ObservableObject, public USBManagerDelegate {
public:
    // What the model runs on; anything left empty is the real platform piece.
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
        // Where the records of devices sent into their bootloader live; empty: the XDG state dir.
        QString stateDir;
    };

    USBDeviceViewModel();
    explicit USBDeviceViewModel(Environment env);
    // Waits for running tasks (keeping the main queue served, since they hop to it).
    ~USBDeviceViewModel() override;
    USBDeviceViewModel(const USBDeviceViewModel &) = delete;
    USBDeviceViewModel &operator=(const USBDeviceViewModel &) = delete;

    observable::Published<QString> deviceName { this, QStringLiteral("Disconnected") };
    observable::Published<QString> messages { this, QString() };
    const std::unique_ptr<USBManager> usb;
    const std::unique_ptr<awsManager> aws;
    observable::Published<bool> update_available { this, false };
    observable::Published<QList<aws_object>> filesWithVersion { this, {} };
    observable::Published<bool> selectionMade { this, false };
    observable::Published<int> selectedVersionIndex { this, 0 };
    std::vector<observable::Subscription> cancellables;
    observable::Published<aws_object> latest_ver { this, aws_object() };
    aws_object selected_ver; // the update task's own
    QString nrfutilPath;
    // Main thread. Changes in step with the update; hidden (active false) otherwise.
    observable::Published<UpdateProgress> progress { this, {} };
    // True while a bootloader is connected on a port the app has no record of: the window asks
    // which device it is (chooseBootloaderType) and keeps Update disabled until then.
    observable::Published<bool> bootloaderTypeNeeded { this, false };
    // The type chosen for (or remembered of) the connected bootloader; None when not known.
    observable::Published<DeviceTypes> bootloaderType { this, DeviceTypes::None };
    // Main thread: set once a check has ended and the selection is reset.
    observable::Published<CheckOutcome> lastCheck { this, {} };
    // Main thread: set once an update run has ended and its lines are in the log.
    observable::Published<UpdateOutcome> lastUpdate { this, {} };

    // Any thread: the line is added later, on the main thread, in call order.
    void appendMessage(const QString &text);

    // Main thread; each returns at once and runs its work as a task.
    void handleListingVersions(DeviceTypes deviceType) override;
    // A device in its bootloader was connected (normal mode): finish a remembered update on that
    // port, or ask which device it is.
    void handleBootloaderConnected(std::optional<QString> portLocation) override;
    void handleDevModeEnabled();
    void updateFirmware(const QString &version);
    // Main thread: the user's answer to "which device is this?" for an unknown bootloader; lists
    // that type's images.
    void chooseBootloaderType(DeviceTypes type);
    // Any thread: the running update stops at its next safe point (before the download is used,
    // before the device restarts, before flashing); flashing itself goes on.
    void requestStop() { m_stopRequested.store(true, std::memory_order_release); }
    // Any thread: ends the flashing tool now; the device stays in its bootloader.
    void stopFlashing() { m_runner->stopRunning(); }
    // Any thread: true from an Update press until that run has ended.
    bool updateRunning() const { return m_updateRunning.load(std::memory_order_acquire); }

    // Worker thread: blocks until the check has run all its steps.
    void checkForUpdates(DeviceTypes deviceType);
    // Main thread. Compares the newest release with the connected device's version.
    void reportLatestRelease();
    // Main thread: as above for a check that listed `listedType`; `complete` false when the
    // listing may have missed images (`cause` says why, in plain words).
    void reportLatestRelease(DeviceTypes listedType, bool complete, const QString &cause);
    void resetVersionSelection();

    // The pre-checks, on the update's worker.
    bool checkNrfutil() { return m_toolChecks.checkNrfutil(); }
    bool checkDfuCommand() { return m_toolChecks.checkDfuCommand(); }
    bool checkRosetta() { return m_toolChecks.checkRosetta(); }
    bool installRosetta() { return m_toolChecks.installRosetta(); }
    bool installNrf5sdkTools() { return m_toolChecks.installNrf5sdkTools(); }
    bool recheckDfuCommand() { return m_toolChecks.recheckDfuCommand(); }
    bool isAppleSilicon() { return m_toolChecks.isAppleSilicon(); }

    // Any thread: clears the monitor's update flags and makes Update available again.
    void stopUpdating();
    void markUpdateAvailable();

    // Tests: true once no task is running or queued.
    bool idle() const { return m_activeTasks.load(std::memory_order_acquire) == 0; }

private:
    void construct();
    // One thread per task: tasks are few and long (an update blocks for minutes), and a
    // check must never queue behind an update.
    template <typename F> void startTask(F &&work)
    {
        m_activeTasks.fetch_add(1, std::memory_order_acq_rel);
        std::thread([this, work = std::forward<F>(work)]() mutable {
            work();
            std::lock_guard lock(m_tasksMutex);
            m_activeTasks.fetch_sub(1, std::memory_order_acq_rel);
            m_tasksDone.notify_all();
        }).detach();
    }
    UpdateResult runUpdate(const QString &version);
    // True (with a line) when a stop was asked for; `where` says what state the device is left in.
    bool stopHere(const QString &where);
    // Worker: runs the check's steps and says how the listing went.
    CheckOutcome runCheck(DeviceTypes deviceType);
    // After the tool exited with 0: watch for the device's return and say what it runs.
    UpdateResult verifyUpdate(DeviceTypes type, const std::optional<QString> &port, const QString &version);
    void flashFailed(const QString &what, const QString &bootloaderPath);
    void setProgress(const QString &step, int percent);
    void hideProgress();
    // Runs the check for `type` then resets the selection, on a task.
    void startCheck(DeviceTypes type);
    // Blocks the worker until the connected device has reported its version (bounded).
    void waitForIdentity(DeviceTypes listedType);
    // Worker thread: tests `done` on the main thread every 50 ms until it holds or `bound` passes;
    // returns its last answer.
    bool waitOnMain(std::chrono::milliseconds bound, const std::function<bool()> &done);
    void watchIdentity(const std::shared_ptr<DeviceInfo> &info);

    std::shared_ptr<AppResources> m_resources;
    std::shared_ptr<ProcessRunner> m_runner;
    ToolChecks m_toolChecks;
    std::chrono::milliseconds m_flashBound;
    std::mutex m_tasksMutex;
    std::condition_variable m_tasksDone;
    std::atomic<int> m_activeTasks { 0 };
    std::atomic<bool> m_updateRunning { false };
    std::atomic<bool> m_stopRequested { false };
    std::atomic<int> m_checksRunning { 0 };
    std::chrono::milliseconds m_verifyBound;
    std::chrono::milliseconds m_identityBound;
    RecoveryStore m_recovery;
    // Main thread: the serial number last compared with the newest release, so a second device
    // of the same type is compared too, and a re-plugged (or just updated) one is not.
    QString m_lastComparedSerial;
    // Main thread: the version to preselect after the next check (an interrupted update's).
    QString m_preferredVersion;
    observable::Subscription m_identitySubscription;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};
