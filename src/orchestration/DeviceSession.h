#pragma once

// One device's work on the engine: its monitor (the device on one port, or the first of ours the
// machine shows), its message log, its update checks with their typed result, and its update runs.
// The window's view model and the command line both drive this, and only show what it says.

#include "CheckResult.h"
#include "DeviceLock.h"
#include "Engine.h"
#include "LogLine.h"
#include "Published.h"
#include "USBManager.h"
#include "UpdateRun.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct ListingOutcome;

// A bootloader the session has to know more about.
struct BootloaderState {
    // A bootloader is connected that the app has no record of: which device it is must be said
    // (chooseBootloaderType) before anything is listed for it or flashed onto it.
    bool typeNeeded = false;
    DeviceTypes type = DeviceTypes::None; // chosen for, or remembered of, the connected bootloader
    // A run waits for the user to say whether a bootloader found without a USB port is theirs.
    std::optional<BootloaderQuestion> question;

    friend bool operator==(const BootloaderState &a, const BootloaderState &b)
    {
        return a.typeNeeded == b.typeNeeded && a.type == b.type
            && a.question.has_value() == b.question.has_value()
            && (!a.question
                || (a.question->type == b.question->type && a.question->node == b.question->node));
    }
};

// The last update run's typed end; `run` counts the runs that ended, so a new one is told from the
// last. Its lines are in the log by the time it is published.
struct UpdateOutcome {
    int run = 0;
    RunOutcome outcome;

    friend bool operator==(const UpdateOutcome &a, const UpdateOutcome &b) { return a.run == b.run; }
};

// The connected device as the monitor sees it now.
struct ConnectedDevice {
    DeviceTypes type = DeviceTypes::None; // the last one recognised (kept after an unplug)
    QString name; // "Disconnected", "Corvellian", "Tessaline", "DFU"
    bool everConnected = false; // the monitor's status says "Connected"
    bool open = false; // its serial port is open now
    std::optional<QString> node;
    std::optional<QString> port; // USB port location
    bool identityRead = false; // the info packet was read since the port opened
    QString serial; // as far as the info packet said it
    QString firmware;
};

class DeviceSession : public observable::ObservableObject, public USBManagerDelegate {
public:
    struct Options {
        // A device that arrives is checked on its own; without, only when asked (recheck()).
        bool checkOnArrival = true;
    };

    // Main thread. `usb` is the device's monitor; what it finds is checked as it arrives.
    DeviceSession(Engine &engine, std::unique_ptr<USBManager> usb);
    DeviceSession(Engine &engine, std::unique_ptr<USBManager> usb, Options options);
    // Cancels a running update and waits for this session's work.
    ~DeviceSession() override;
    DeviceSession(const DeviceSession &) = delete;
    DeviceSession &operator=(const DeviceSession &) = delete;

    // The message log in English, one line feed after each line (the saved log reads this).
    observable::Published<QString> messages { this, QString() };
    // The same lines as said, for the window to translate and the terminal to print.
    observable::Published<QList<LogLine>> log { this, {} };
    // Main thread: the last check's result.
    observable::Published<CheckResult> check { this, {} };
    // Whether the Update action may be offered: a check found a release image (newer or not), or
    // a run ended; false while a check lists or a run runs.
    observable::Published<bool> offerUpdate { this, false };
    // Main thread: the running (or last) update's stage.
    observable::Published<RunState> runState { this, {} };
    // Main thread: set once an update run has ended and its lines are in the log.
    observable::Published<UpdateOutcome> lastUpdate { this, {} };
    observable::Published<BootloaderState> bootloader { this, {} };
    // Main thread: set while a run waits for the user to say whether to flash a local image no
    // trusted key vouches for (answerUnsignedImage).
    observable::Published<std::optional<UnsignedImageQuestion>> unsignedImage { this, std::nullopt };
    // Main thread: a device of ours was found whose port this user may not open (its node).
    observable::Signal<QString> accessDenied;
    // The node of a serial device that went away, as the registry tells it (USBManager::departures).
    observable::Signal<QString> departures;

    Engine &engine() const { return m_engine; }
    // The device's monitor; its changes are relayed as changes of this session.
    USBManager &usb() const { return *m_usb; }
    ConnectedDevice device() const;

    // Any thread: one line, added later on the main thread, in call order.
    void say(const LogLine &line);

    // The monitor's reports (main thread).
    void handleListingVersions(DeviceTypes deviceType) override;
    void handleBootloaderConnected(std::optional<QString> portLocation) override;
    // Main thread: lists again (developer mode changed, or the command line asks) for what is
    // connected, a bootloader as the type it is known to be.
    void recheck();
    // Main thread: the user's answer to "which device is this?" for an unknown bootloader.
    void chooseBootloaderType(DeviceTypes type);
    // Main thread: the user's answer to bootloader.question.
    void answerBootloaderQuestion(bool yes);
    // Main thread: the user's answer to unsignedImage.
    void answerUnsignedImage(bool yes);

    // Main thread: starts a run to `version` of the last check's list. `lock`: the device's
    // lock, already taken by the caller (who took it before the port was opened). False when a
    // run is going already.
    bool startUpdate(const QString &version, std::unique_ptr<DeviceLock> lock = {});
    // Main thread, developer mode only: flashes the DFU package at `path`. Its type and version
    // come from a name like the store's (corvellian_v1.8.zip); otherwise `type` says what it is for.
    // `allowUnsigned`: with trusted keys, flash it although none of them vouches for it (the command
    // line's --allow-unsigned); otherwise the user is asked (unsignedImage), or it is not flashed.
    bool startLocalUpdate(const QString &path, DeviceTypes type = DeviceTypes::None,
        std::unique_ptr<DeviceLock> lock = {}, bool allowUnsigned = false);
    // Whether startLocalUpdate needs a type for the file at `path` (its name does not say it).
    static bool imageNeedsType(const QString &path);

    // Any thread: the running update stops at its next safe point (UpdateRun::requestStop).
    void requestStop();
    // Any thread: ends the flashing tool now; the device stays in its bootloader.
    void stopFlashing();
    // Any thread: ends the run at once wherever it is (waits included).
    void cancelRun();
    // Main thread: what a stop asked now does (see stopAdviceFor).
    StopAdvice stopAdvice() const;
    // Main thread: true while a run may have the device out of its normal mode.
    bool deviceAtRisk() const;
    // Any thread: true from the start of a run until its end is published.
    bool updateRunning() const { return m_updateRunning.load(std::memory_order_acquire); }
    // Tests: no check or run of this session is running or queued.
    bool idle() const;

    // Main thread, as the process ends: cancels the run, waits at most `bound` for it to unwind
    // and hands its end to the engine's records (the main loop may no longer run).
    bool shutDown(std::chrono::milliseconds bound);

private:
    void wireMonitor();
    template <typename F> bool startTask(F &&work);
    void startCheck(DeviceTypes type);
    void runCheck(DeviceTypes type);
    void finishCheck(DeviceTypes listed, const QList<aws_object> &files, const ListingOutcome &listing);
    void publishCheck(const CheckResult &result);
    void whenIdentityKnown(DeviceTypes listed, std::function<void()> then);
    void watchIdentity(const std::shared_ptr<DeviceInfo> &info);
    // Main thread: the connected device said who it is, outside a check.
    void identityRead(const QString &serial);
    CheckInput checkInput(
        DeviceTypes listed, const QList<aws_object> &files, const ListingOutcome &listing) const;
    void deviceArrived(const DeviceArrival &arrival);
    bool startRun(UpdateRun::Request request, std::unique_ptr<DeviceLock> lock);
    UpdateRun::Parts runParts();
    UpdateRun::Request runRequest(const QString &version) const;
    void runEnded(const RunOutcome &outcome);

    Engine &m_engine;
    const std::unique_ptr<USBManager> m_usb;
    const bool m_checkOnArrival;
    std::unique_ptr<ToolChecks> m_toolChecks;
    std::vector<observable::Subscription> m_subscriptions;
    std::vector<observable::Subscription> m_infoFields;
    int m_workers = 0; // tasks on the engine's pool (m_tasksMutex)
    // From a check's start to its last step on the main thread; read by idle() anywhere.
    std::atomic<int> m_checksRunning { 0 };
    std::atomic<bool> m_updateRunning { false };
    int m_checksEnded = 0; // main thread
    // Main thread: the serial number last compared with the newest release, so a second device
    // of the same type is compared too, and a re-plugged (or just updated) one is not.
    QString m_lastComparedSerial;
    // Main thread: an interrupted update's version, offered after checks until the device leaves
    // its bootloader.
    QString m_versionToFinish;
    std::function<void(bool)> m_pendingAnswer;
    std::function<void(bool)> m_unsignedAnswer;
    QElapsedTimer m_runClock; // main thread: since the run's start
    std::unique_ptr<UpdateRun> m_run;
    // The run between its start and its end, for stops from any thread.
    std::atomic<UpdateRun *> m_liveRun { nullptr };
    std::vector<observable::Subscription> m_runSubscriptions;
    observable::Subscription m_identitySubscription;
    // The context of the session's main-thread timers.
    const std::unique_ptr<QObject> m_timers = std::make_unique<QObject>();
    mutable std::mutex m_tasksMutex;
    std::condition_variable m_tasksDone;
    threads::Lifetime m_lifetime;
};
