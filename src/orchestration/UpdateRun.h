#pragma once

#include "DeviceWatch.h"
#include "ImageSignature.h"
#include "LogLine.h"
#include "ObjectStore.h"
#include "Published.h"
#include "Threads.h"
#include "aws_object.h"

#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class DeviceLock;
class awsManager;
struct FirmwareDownload;
struct SignatureRefusal;
class ProcessRunner;
class RecoveryStore;
class ToolChecks;
class USBManager;

// Where a run is. The window's progress bar, the command line's progress line and the
// notification read this, never the message log.
enum class RunStage {
    Preparing, // checking the request and the flashing tool
    Downloading, // bytes / totalBytes
    EnteringBootloader, // the restart command is going out
    WaitingForBootloader,
    Flashing, // percent
    Verifying, // waiting for the device to come back and say its version
    Ended,
};

// How a run ended.
enum class RunEnd {
    None, // not ended yet
    Verified, // flashed, and the device came back on the chosen version
    OtherVersion, // flashed, and the device came back on another version
    NotBack, // flashed, and the device did not come back within the bound
    Unverified, // flashed a local image of no known version; the device came back (versionBack)
    Failed, // stopped by a failure (cause); the device was not flashed
    InBootloader, // ended with the device left in its bootloader (failure or stop)
    Stopped, // stopped on request before anything changed on the device
};

// Why a run failed or ended early; None for a run that flashed.
enum class RunCause {
    None,
    NoDevice,
    NotListed, // the chosen version is not in the list
    TypeUnknown, // a bootloader whose product nobody named
    TypeMismatch,
    Busy, // another update holds this device
    ToolMissing,
    NoRelease, // no check has found a release image
    Download,
    ImagePath,
    ImageRefused, // a local image file failed its checks (developer mode)
    SignatureRefused, // with trusted keys: the image's signature does not vouch for it; not flashed
    UnsignedNotConfirmed, // a local image without a trusted signature was not confirmed (developer mode)
    BootloaderTimeout,
    BootloaderPath,
    NotConfirmed, // the user did not confirm the bootloader found
    ToolFailed, // the flashing tool failed, crashed or timed out
    Stopped, // on request
};

// What a stop asked during a stage does to the device.
enum class StopAdvice {
    NoRun, // nothing runs
    BeforeNextStep, // the run stops before its next step; the device keeps the mode it is in
    WaitForFlash, // the tool is writing: stopping it now leaves the device in its bootloader
    WaitForReturn, // the firmware is written: the run only waits for the device to come back
};
StopAdvice stopAdviceFor(RunStage stage);
// Whether a run in `stage` may have the device out of its normal mode.
bool deviceAtRisk(RunStage stage);

// The two lines of cable advice said when no device is plugged in (at a check or at Update).
QList<LogLine> cableAdvice();

struct RunState {
    RunStage stage = RunStage::Preparing;
    qint64 bytes = 0;
    qint64 totalBytes = -1; // -1: not known
    int percent = -1; // Flashing: 0..100; -1 while the step cannot say

    friend bool operator==(const RunState &, const RunState &) = default;
};

struct RunOutcome {
    RunEnd end = RunEnd::None;
    RunCause cause = RunCause::None;
    QString line; // the message-log line that says how it ended (English, as logged)
    DeviceTypes type = DeviceTypes::None; // the product updated
    QString serial;
    QString versionBefore; // as the device reported it before the run; empty when not known
    QString target; // the version flashed (or that would have been)
    QString versionBack; // as the device reported it afterwards; empty when it did not
    QString imageKey; // the chosen image's key in the store; empty before one was chosen
    QString imageEtag; // the store's ETag of the downloaded image, unquoted; empty when not known
    QString imageSha256; // of the downloaded image (or the local image's copy), hex; empty when none
    QString signedBy; // the trusted key whose signature was checked on the image; empty when none
    std::optional<SignatureProblem> signatureProblem; // SignatureRefused: why
    bool localImage = false; // a developer's file, not a store image: imageKey is its file name
    // A store image the store gave no checksum for (a multipart ETag): only its length was checked.
    bool imageUnchecked = false;
    std::optional<StoreError> storeError; // Download: what the store said
};

// A bootloader found without a USB port to tie it to the device being updated: the user says
// whether it is theirs before anything is flashed onto it.
struct BootloaderQuestion {
    DeviceTypes type = DeviceTypes::None; // the product it will be flashed as
    QString node; // its serial device
};

// A developer's local image that no trusted key vouches for (no signature beside it, or one made
// with a key not trusted here): flashed only when the user says so.
struct UnsignedImageQuestion {
    QString file; // the image's name
    QString signer; // the key id that signed it; empty: not signed at all
};

// One update of one device, from the press of Update to its typed end. It owns its steps,
// follows the device monitor for its whole life and writes the message log from its own
// transitions. Created and destroyed on the main thread; its steps run on a worker of the
// owner's pool, which the owner joins (after cancel()) before destroying it.
class UpdateRun : public observable::ObservableObject {
public:
    struct Parts {
        USBManager &usb;
        awsManager &aws;
        ProcessRunner &runner;
        ToolChecks &checks;
        RecoveryStore &recovery;
        QString nrfutilPath;
        QString lockDirectory; // the per-device locks shared with other updaters
        std::chrono::milliseconds flashBound = std::chrono::minutes(10);
        std::chrono::milliseconds verifyBound = std::chrono::seconds(60);
        std::chrono::milliseconds confirmBound = std::chrono::minutes(5);
        // Any thread: one message-log line, in call order.
        std::function<void(const LogLine &)> message;
        // Main thread: ask the user; `answer` may be called later, once, on the main thread.
        std::function<void(const BootloaderQuestion &, std::function<void(bool)> answer)> confirm;
        // Where a local image's run directory is made; empty: the private download directory.
        QString imageDirectory;
        // Main thread: ask whether to flash a local image no trusted key vouches for; `answer`
        // may be called later, once, on the main thread. Empty: such an image is not flashed.
        std::function<void(const UnsignedImageQuestion &, std::function<void(bool)> answer)> confirmUnsigned;
    };

    // The request, as the main thread saw things when Update was pressed.
    struct Request {
        QString version;
        QList<aws_object> files;
        DeviceTypes connected = DeviceTypes::None; // the monitor's type (DFU for a bootloader)
        DeviceTypes product = DeviceTypes::None; // what it is (a bootloader's remembered or chosen)
        std::optional<QString> port;
        QString path; // the connected device's node
        QString serial;
        QString versionBefore;
        bool releaseKnown = false;
        // Developer mode: flash this file instead of a store image. `version` is then the
        // version its name gives, empty when unknown; `product` must match `localType`.
        std::optional<QString> localImage;
        DeviceTypes localType = DeviceTypes::None;
        // The device's lock when the caller took it already (before opening the port).
        std::shared_ptr<DeviceLock> lock;
        // A local image no trusted key vouches for is flashed without asking (--allow-unsigned).
        bool allowUnsigned = false;
    };

    // Main thread: starts following the monitor at once.
    UpdateRun(Parts parts, Request request);
    ~UpdateRun();
    UpdateRun(const UpdateRun &) = delete;
    UpdateRun &operator=(const UpdateRun &) = delete;

    // Main thread, once: runs the steps on `pool`.
    void start(threads::Pool &pool);

    // Main thread. Changes in step with the run.
    observable::Published<RunState> state { this, {} };
    // Main thread, once, after the run's last line reached the log.
    observable::Signal<RunOutcome> ended;
    const RunOutcome &outcome() const { return m_outcome; }
    const Request &request() const { return m_request; }

    // Any thread: stop at the next point where the device is safe (before the download is used,
    // before the restart, before flashing); flashing itself goes on.
    void requestStop() { m_stopRequested.store(true, std::memory_order_release); }
    // Any thread: also ends the flashing tool now; the device stays in its bootloader.
    void stopFlashing();
    // Any thread: for shutdown; stops at once wherever it is, waits included.
    void cancel();
    // Any thread: true from start() until the worker is done.
    bool running() const { return m_end->running.load(std::memory_order_acquire); }
    // Main thread, when the main loop may no longer run (the app quits): waits at most `bound`
    // for the worker, then publishes the end now instead of through the main loop. False when
    // the worker did not end in time.
    bool endNow(std::chrono::milliseconds bound);

private:
    RunOutcome execute();
    // Another updater on this machine may hold the device: refuse rather than collide.
    RunOutcome lockDevice();
    RunOutcome checkRequest(aws_object &entry);
    RunOutcome download(const aws_object &entry, QString &imagePath);
    static LogLine downloadFailureLine(const std::optional<StoreError> &error);
    void noteDownloaded(const aws_object &entry, const FirmwareDownload &got);
    // Copies the local image into `runDir` (made here) and checks the copy; imagePath is the copy.
    RunOutcome takeLocalImage(QString &runDir, QString &imagePath);
    // With trusted keys: the local image's copy against the signature beside the developer's file.
    RunOutcome checkLocalSignature(const QString &copy);
    RunOutcome signatureRefused(const SignatureRefusal &refusal);
    bool confirmUnsigned(const UnsignedImageQuestion &question);
    // Worker: hands `ask` to the main thread and waits for its answer (false when `ask` could
    // not ask, on no answer within the bound, and on cancel).
    bool askUser(const std::function<bool(std::function<void(bool)> answer)> &ask);
    RunOutcome enterBootloader(QString &bootloaderPath);
    // Hands the monitor the restart (or, for a bootloader, just its port) on the main thread;
    // the note that it was done, or none by `deadline` or on cancel.
    std::optional<DeviceWatch::Event> beginEntry(const std::optional<QString> &port,
        const QStringList &present, std::chrono::steady_clock::time_point deadline);
    RunOutcome flash(const QString &imagePath, const QString &bootloaderPath);
    RunOutcome verify();
    std::optional<DeviceWatch::Event> waitForReturn();
    RunOutcome judgeReturn(const DeviceWatch::Event &back);
    bool confirmBootloader(const QString &node);
    bool stopHere(RunOutcome &outcome, RunEnd end, const LogLine &where);
    RunOutcome ending(RunEnd end, RunCause cause, const LogLine &line);
    // Each text marked with QT_TRANSLATE_NOOP("Messages", ...).
    void lines(std::initializer_list<const char *> texts);
    void say(const LogLine &line) { m_parts.message(line); }
    void setState(RunState next);
    // Main thread: after the worker: connect to a device that came back while nobody looked.
    void finish(RunOutcome outcome);
    // Main thread: publishes the worker's result, once.
    void deliverEnd();
    std::optional<DeviceArrival> keptDevice() const;
    template <typename F> void onMain(F &&work);

    Parts m_parts;
    const Request m_request;
    DeviceWatch m_watch;
    std::unique_ptr<DeviceLock> m_lock; // held from the request's check to the run's end
    RunOutcome m_outcome;
    std::atomic<bool> m_stopRequested { false };
    std::atomic<bool> m_cancelled { false };
    std::uint64_t m_startMark = 0;
    std::uint64_t m_flashMark = 0;
    // The worker's result until the main thread publishes it. Shared with the worker's task, so
    // the run may go as soon as the worker has handed it over.
    struct End {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<RunOutcome> result;
        std::atomic<bool> running { false };
    };
    const std::shared_ptr<End> m_end = std::make_shared<End>();
    bool m_delivered = false; // main thread
    threads::Lifetime m_lifetime;
};

const char *toString(RunStage stage);
const char *toString(RunEnd end);
const char *toString(RunCause cause);
