/*
 * Carries one firmware update from request to outcome: check the request, get the image, bring the
 * device into its bootloader, flash it with nrfutil and wait for it to come back. start() puts
 * execute() on a pool thread, where each step returns a RunOutcome whose end is None to go on, or
 * anything else to finish the run. Work on the monitor and the visible state is posted to the main
 * thread, and answers and device events come back through m_watch, where a mark taken beforehand
 * keeps an early event from being missed. The result crosses over in m_end, and deliverEnd() hands
 * it to finish() once.
 */
#include "UpdateRun.h"

#include "DeviceLock.h"
#include "Diag.h"
#include "DownloadFile.h"
#include "HeadTailLines.h"
#include "LocalImage.h"
#include "ProcessRunner.h"
#include "RecoveryStore.h"
#include "ToolChecks.h"
#include "USBManager.h"
#include "Versions.h"
#include "awsManager.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>

namespace {

// Notes the run hands itself through the watch.
enum Note { kEntryBegun = 1, kAnswered = 2 };

// Whole sentences per unit, so a translation need not build the plural.
LogLine timedOutLine(std::chrono::milliseconds bound)
{
    // Whole minutes, cut down: 150 s reads as 2 minutes, while 45 s gives 0 and falls through to
    // the sentence in seconds.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(bound).count();
    if (minutes == 1)
        return LogLine(QT_TRANSLATE_NOOP("Messages",
                           "Update failed: nrfutil did not finish within %1 minute and was stopped."),
            { QString::number(minutes) });
    if (minutes > 1)
        return LogLine(QT_TRANSLATE_NOOP("Messages",
                           "Update failed: nrfutil did not finish within %1 minutes and was stopped."),
            { QString::number(minutes) });
    return LogLine(QT_TRANSLATE_NOOP("Messages",
                       "Update failed: nrfutil did not finish within %1 seconds and was stopped."),
        { QString::number(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) });
}

// nrfutil redraws "[00:00:03] ###---  42% [1/1 /dev/ttyACM1] Programming".
std::optional<int> percentOf(const QByteArray &line)
{
    // The number must start the line or follow a space and have at most three digits: " 42%"
    // matches, "x42%" and "1000%" do not. " 150%" matches and is turned away by the range check
    // below.
    static const QRegularExpression re(QStringLiteral("(?:^|\\s)(\\d{1,3})%"));
    // Only the first 256 bytes are searched, which bounds the work on a very long line.
    const auto m = re.match(QString::fromLatin1(line.left(256)));
    if (!m.hasMatch())
        return std::nullopt;
    const int p = m.captured(1).toInt();
    return p <= 100 ? std::optional(p) : std::nullopt;
}

std::chrono::steady_clock::time_point after(std::chrono::milliseconds bound)
{
    // The steady clock does not jump when the system time is set, so a bound keeps its length.
    return std::chrono::steady_clock::now() + bound;
}

// Removes the downloaded image on every way out of the run.
class ImageGuard {
public:
    explicit ImageGuard(const awsManager &aws)
        : m_aws(aws)
    {
    }
    // An empty path means no image was downloaded and nothing is to be removed.
    ~ImageGuard()
    {
        if (!path.isEmpty())
            m_aws.discardDownload(path);
    }
    // Not copyable: a copy would discard the same file a second time.
    ImageGuard(const ImageGuard &) = delete;
    ImageGuard &operator=(const ImageGuard &) = delete;
    // Set by execute() as soon as download() returns, whatever its outcome.
    QString path;

private:
    // Only a reference, so the awsManager has to outlive the guard.
    const awsManager &m_aws;
};

// Removes a local image's run directory, and the copy in it, on every way out of the run.
class RunDirectoryGuard {
public:
    RunDirectoryGuard() = default;
    ~RunDirectoryGuard()
    {
        if (!path.isEmpty())
            removeRunDirectory(path, RemovalLines::Every);
    }
    RunDirectoryGuard(const RunDirectoryGuard &) = delete;
    RunDirectoryGuard &operator=(const RunDirectoryGuard &) = delete;
    // takeLocalImage() fills this in through a reference as soon as the directory exists, so a
    // refusal later in that function still gets it removed.
    QString path;
};

} // namespace

const char *toString(RunStage stage)
{
    switch (stage) {
    case RunStage::Preparing:
        return "preparing";
    case RunStage::Downloading:
        return "downloading";
    case RunStage::EnteringBootloader:
        return "entering-bootloader";
    case RunStage::WaitingForBootloader:
        return "waiting-for-bootloader";
    case RunStage::Flashing:
        return "flashing";
    case RunStage::Verifying:
        return "verifying";
    case RunStage::Ended:
        return "ended";
    }
    // The switch has no default, so a compiler can warn about a stage added without a word. Only a
    // value outside the enum gets here.
    return "";
}

StopAdvice stopAdviceFor(RunStage stage)
{
    switch (stage) {
    case RunStage::Flashing:
        return StopAdvice::WaitForFlash;
    case RunStage::Verifying:
        return StopAdvice::WaitForReturn;
    case RunStage::Ended:
        return StopAdvice::NoRun;
    // In these four a stop takes effect before the next step begins; they are spelled out so that
    // a new stage has to be placed on purpose.
    case RunStage::Preparing:
    case RunStage::Downloading:
    case RunStage::EnteringBootloader:
    case RunStage::WaitingForBootloader:
        break;
    }
    return StopAdvice::BeforeNextStep;
}

// True from the restart command to the end of flashing, while the device may be sitting in its
// bootloader. Verifying begins only after the tool has reported success and so does not count.
bool deviceAtRisk(RunStage stage)
{
    switch (stage) {
    case RunStage::EnteringBootloader:
    case RunStage::WaitingForBootloader:
    case RunStage::Flashing:
        return true;
    case RunStage::Preparing:
    case RunStage::Downloading:
    case RunStage::Verifying:
    case RunStage::Ended:
        break;
    }
    return false;
}

const char *toString(RunCause cause)
{
    switch (cause) {
    case RunCause::None:
        return "none";
    case RunCause::NoDevice:
        return "no-device";
    case RunCause::NotListed:
        return "not-listed";
    case RunCause::TypeUnknown:
        return "type-unknown";
    case RunCause::TypeMismatch:
        return "type-mismatch";
    case RunCause::Busy:
        return "busy";
    case RunCause::ToolMissing:
        return "tool-missing";
    case RunCause::NoRelease:
        return "no-release";
    case RunCause::Download:
        return "download";
    case RunCause::ImagePath:
        return "image-path";
    case RunCause::ImageRefused:
        return "image-refused";
    case RunCause::SignatureRefused:
        return "signature-refused";
    case RunCause::UnsignedNotConfirmed:
        return "unsigned-not-confirmed";
    case RunCause::BootloaderTimeout:
        return "bootloader-timeout";
    case RunCause::BootloaderPath:
        return "bootloader-path";
    case RunCause::NotConfirmed:
        return "not-confirmed";
    case RunCause::ToolFailed:
        return "tool-failed";
    case RunCause::Stopped:
        return "stopped";
    }
    return "";
}

const char *toString(RunEnd end)
{
    // Apart from "none", these are the seven outcome words summarizeReports() accepts; change one
    // here and reports that carry it would count as malformed there.
    switch (end) {
    case RunEnd::None:
        return "none";
    case RunEnd::Verified:
        return "verified";
    case RunEnd::OtherVersion:
        return "other-version";
    case RunEnd::NotBack:
        return "not-back";
    case RunEnd::Unverified:
        return "unverified";
    case RunEnd::Failed:
        return "failed";
    case RunEnd::InBootloader:
        return "in-bootloader";
    case RunEnd::Stopped:
        return "stopped";
    }
    return "";
}

UpdateRun::UpdateRun(Parts parts, Request request)
    : m_parts(std::move(parts))
    , m_request(std::move(request))
    , m_watch(m_parts.usb)
{
    // What the request already tells is filled in first, because ending() copies m_outcome: even a
    // run that fails its first check names the device and the target.
    m_outcome.type = m_request.product;
    m_outcome.serial = m_request.serial;
    m_outcome.versionBefore = m_request.versionBefore;
    m_outcome.target = m_request.version;
    if (m_request.localImage) {
        m_outcome.localImage = true;
        // The file's name without its directory, in printable form; the full path stays in the
        // request.
        m_outcome.imageKey = localimage::printableName(QFileInfo(*m_request.localImage).fileName());
    }
}

UpdateRun::~UpdateRun() = default;

template <typename F> void UpdateRun::onMain(F &&work)
{
    // setState(), beginEntry(), askUser() and waitForReturn() reach the main thread through here.
    // The work is tied to m_lifetime because the run may be gone by the time it is due.
    m_lifetime.toMain(std::forward<F>(work));
}

void UpdateRun::start(threads::Pool &pool)
{
    // Set before the pool gets the task: a quick run could otherwise clear the flag first and
    // leave it set for good.
    m_end->running.store(true, std::memory_order_release);
    // keptDevice() ignores arrivals from before this mark, so a device seen earlier is not taken
    // for one that came back.
    m_startMark = m_watch.mark();
    // Copies m_end and the lifetime token, so the pool thread need not reach them through `this`.
    // The lock is kept until after the post, so endNow() can see the result only once the delivery
    // is queued.
    const auto handOver = [end = m_end, token = m_lifetime.token(), this](RunOutcome result) {
        // From here on the run may be destroyed at any moment: only what the task holds is used.
        std::lock_guard lock(end->mutex);
        end->result = std::move(result);
        end->running.store(false, std::memory_order_release);
        // Behind the run's own lines: whoever waits for the end sees the whole run.
        token.toMain([this] { deliverEnd(); });
        end->done.notify_all();
    };
    const bool started = pool.start([this, handOver] {
        RunOutcome result = execute();
        // Cleared here for each way out of execute(), since the monitor ignores arrivals while an
        // update is on. It comes before the hand-over, after which the run may no longer exist.
        m_parts.usb.isUpdating.store(false, std::memory_order_release);
        m_parts.usb.waitForDFU.store(false, std::memory_order_release);
        diag::line("STOPPED UPDATING");
        handOver(std::move(result));
    });
    // The engine is shutting down: nothing was done.
    if (!started)
        handOver(ending(RunEnd::Stopped, RunCause::Stopped, LogLine()));
}

// Delivers the end in the calling thread without waiting for the posted deliverEnd(), which then
// finds m_delivered set and does nothing. False means the bound passed with no result, and the run
// goes on.
bool UpdateRun::endNow(std::chrono::milliseconds bound)
{
    {
        std::unique_lock lock(m_end->mutex);
        // deliverEnd() empties the result, so a call after the delivery would wait in vain if
        // m_delivered were not asked too.
        const auto ready = [this] { return m_end->result.has_value() || m_delivered; };
        // The largest duration means no limit. It needs the plain wait, because wait_for() adds it
        // to the current time, which would overflow.
        if (bound == std::chrono::milliseconds::max())
            m_end->done.wait(lock, ready);
        else if (!m_end->done.wait_for(lock, bound, ready))
            return false;
    }
    deliverEnd();
    return true;
}

void UpdateRun::deliverEnd()
{
    if (m_delivered)
        return;
    std::optional<RunOutcome> result;
    {
        std::lock_guard lock(m_end->mutex);
        // Taken out under the lock, but finish() runs after it is released, so listeners do not
        // run with the mutex held.
        result = std::exchange(m_end->result, std::nullopt);
    }
    if (!result)
        return;
    // Set before finish(), so a listener that calls endNow() returns at once and does not deliver
    // the end twice.
    m_delivered = true;
    finish(std::move(*result));
}

// Stops the run and still lets it say so: the step under way ends with its own line. cancel() also
// ends the waits and keeps the run quiet.
void UpdateRun::stopFlashing()
{
    requestStop();
    m_parts.runner.stopRunning();
}

void UpdateRun::cancel()
{
    // Set before the watch and the runner are told, so a step whose wait breaks off finds the flag
    // and does not report a timeout.
    m_cancelled.store(true, std::memory_order_release);
    requestStop();
    m_watch.cancel();
    m_parts.runner.stopRunning();
}

void UpdateRun::setState(RunState next)
{
    // Compared and assigned on the main thread, where the state lives; an equal state is dropped,
    // so progress that repeats itself causes no change.
    onMain([this, next] {
        if (state.get() != next)
            state = next;
    });
}

void UpdateRun::lines(std::initializer_list<const char *> texts)
{
    for (const char *t : texts)
        say(LogLine(t));
}

// A copy of m_outcome as it is now, so whatever the outcome should carry has to be noted before
// this call. It logs nothing: callers that want the line seen pass it to say() first.
RunOutcome UpdateRun::ending(RunEnd end, RunCause cause, const LogLine &line)
{
    RunOutcome o = m_outcome;
    o.end = end;
    o.cause = cause;
    // The record keeps the English text, whatever language the window shows.
    o.line = line.english();
    return o;
}

// Changes nothing and returns false unless a stop was requested. The caller picks the end by how
// far the device has got: Stopped before the restart, InBootloader after it.
bool UpdateRun::stopHere(RunOutcome &outcome, RunEnd end, const LogLine &line)
{
    if (!m_stopRequested.load(std::memory_order_acquire))
        return false;
    say(line);
    outcome = ending(end, RunCause::Stopped, line);
    return true;
}

// Every return ends the run.
RunOutcome UpdateRun::execute()
{
    // Filled in only for a store image; with a local image it stays as constructed and must not be
    // dereferenced.
    aws_object entry;
    if (RunOutcome o = checkRequest(entry); o.end != RunEnd::None)
        return o;

    QString imagePath;
    // Both guards stand before the first step that can leave files behind, so each return below
    // cleans up.
    ImageGuard image(m_parts.aws);
    RunDirectoryGuard localCopy;
    RunOutcome o;
    if (m_request.localImage) {
        if (o = takeLocalImage(localCopy.path, imagePath); o.end != RunEnd::None)
            return o;
    } else {
        // Noted before the download, so that the outcome of a failed one names its image too.
        m_outcome.target = entry->version;
        m_outcome.imageKey = entry->filename;
        o = download(entry, imagePath);
        // Handed to the guard before the outcome is looked at: a run cancelled just after the
        // download ends here with the file already on disk.
        image.path = imagePath;
        if (o.end != RunEnd::None)
            return o;
    }
    // The last point at which a stop leaves the device as it was; the next step restarts it into
    // the bootloader.
    if (stopHere(o, RunEnd::Stopped,
            LogLine(QT_TRANSLATE_NOOP("Messages", "Update stopped. The device was not changed."))))
        return o;

    QString bootloaderPath;
    if (o = enterBootloader(bootloaderPath); o.end != RunEnd::None)
        return o;
    if (stopHere(o, RunEnd::InBootloader,
            LogLine(QT_TRANSLATE_NOOP("Messages",
                "Update stopped. The device is in update mode: run the update again to finish it."))))
        return o;
    if (o = flash(imagePath, bootloaderPath); o.end != RunEnd::None)
        return o;
    return verify();
}

QList<LogLine> cableAdvice()
{
    // Written for another platform's ports: the window's only, never the terminal's.
    return { LogLine(QT_TRANSLATE_NOOP(
                         "Messages", "Ensure you are using a USB-A to USB-C cable to connect your device."))
                 .onTerminal(nullptr),
        LogLine(QT_TRANSLATE_NOOP("Messages",
                    "If your Mac only has USB-C ports then a USB-C to USB-A adaptor is required."))
            .onTerminal(nullptr) };
}

// The checks that need only the request come first, then the device lock, then the tool, so a
// refused request takes no lock. A returned outcome with end None means go on.
RunOutcome UpdateRun::checkRequest(aws_object &entry)
{
    setState({ RunStage::Preparing });
    if (m_request.connected == DeviceTypes::None) {
        lines({ QT_TRANSLATE_NOOP("Messages", "----------------------------------"),
            QT_TRANSLATE_NOOP("Messages", "No device plugged in!") });
        // The window's cable advice: the command line says its own after the run.
        for (const LogLine &line : cableAdvice())
            say(line);
        lines({ QT_TRANSLATE_NOOP("Messages", "----------------------------------") });
        return ending(RunEnd::Failed, RunCause::NoDevice,
            LogLine(QT_TRANSLATE_NOOP("Messages", "No device plugged in!")));
    }
    if (!m_request.localImage) {
        // The version text has to match exactly, and the first entry that has it is taken.
        const auto found = std::find_if(m_request.files.cbegin(), m_request.files.cend(),
            [&](const aws_object &e) { return e->version == m_request.version; });
        if (found == m_request.files.cend()) {
            const LogLine line(QT_TRANSLATE_NOOP("Messages", "Error finding selected version"));
            say(line);
            return ending(RunEnd::Failed, RunCause::NotListed, line);
        }
        entry = *found;
    }
    // Something is connected, but its product is not known, as can happen with a device already in
    // its bootloader. Without the product there is nothing to compare the image's type with.
    if (m_request.product == DeviceTypes::None) {
        const LogLine line = LogLine(
            QT_TRANSLATE_NOOP("Messages",
                "Choose which device is in update mode (Corvellian or Tessaline), then press Update."))
                                 .onTerminal("It is not known which device is in update mode: give --type "
                                             "corvellian or --type tessaline.");
        say(line);
        return ending(RunEnd::Failed, RunCause::TypeUnknown, line);
    }
    // The condition matters: `entry` has no object behind it when the image is a local file.
    const DeviceTypes imageType = m_request.localImage ? m_request.localType : entry->type;
    if (m_request.product != imageType) {
        lines({ QT_TRANSLATE_NOOP("Messages", "--------------------"),
            QT_TRANSLATE_NOOP("Messages", "Selected firmware and plugged in device type do not match!") });
        say(LogLine(QT_TRANSLATE_NOOP("Messages", "Please press check for updates again."))
                .onTerminal("Run the check again to list the firmware for the device plugged in."));
        lines({ QT_TRANSLATE_NOOP("Messages", "--------------------") });
        return ending(RunEnd::Failed, RunCause::TypeMismatch,
            LogLine(
                QT_TRANSLATE_NOOP("Messages", "Selected firmware and plugged in device type do not match!")));
    }

    if (RunOutcome o = lockDevice(); o.end != RunEnd::None)
        return o;
    lines({ QT_TRANSLATE_NOOP("Messages", "-------------------------"),
        QT_TRANSLATE_NOOP("Messages", "Starting pre-checks. Please wait.") });
    if (!m_parts.checks.checkNrfutil()) {
        RunOutcome stopped;
        // A stop can also make the tool check fail, so it is asked about before the tool is
        // reported missing.
        if (stopHere(stopped, RunEnd::Stopped,
                LogLine(QT_TRANSLATE_NOOP("Messages", "Update stopped. The device was not changed."))))
            return stopped;
        lines({ QT_TRANSLATE_NOOP("Messages", "--------------------"),
            QT_TRANSLATE_NOOP("Messages", "Nrfutil not found."),
            QT_TRANSLATE_NOOP("Messages", "Please reinstall this updater and try again."),
            QT_TRANSLATE_NOOP("Messages", "If this issue persists please email corvellian."),
            QT_TRANSLATE_NOOP("Messages", "--------------------") });
        return ending(RunEnd::Failed, RunCause::ToolMissing,
            LogLine(QT_TRANSLATE_NOOP("Messages", "Nrfutil not found.")));
    }
    say(LogLine(QT_TRANSLATE_NOOP("Messages", "Pre-checks passed! Continuing...")));
    RunOutcome o;
    if (stopHere(o, RunEnd::Stopped,
            LogLine(QT_TRANSLATE_NOOP("Messages", "Update stopped. The device was not changed."))))
        return o;
    // Ends without a line of its own. A local image does not depend on the release being known.
    if (!m_request.releaseKnown && !m_request.localImage)
        return ending(RunEnd::Failed, RunCause::NoRelease, LogLine());
    return {};
}

RunOutcome UpdateRun::lockDevice()
{
    // The caller may already hold the device's lock and pass it in; taking it again would find
    // this very process in the way.
    if (m_request.lock && m_request.lock->isHeld())
        return {};
    // The port is what the bootloader shares with the device; without one, its serial or node.
    const QString key = m_request.port ? DeviceLock::portKey(*m_request.port)
        : !m_request.serial.isEmpty()  ? DeviceLock::serialKey(m_request.serial)
                                       : QStringLiteral("node-") + m_request.path;
    auto lock = std::make_unique<DeviceLock>(DeviceLock::tryLock(key, m_parts.lockDirectory));
    if (!lock->note().isEmpty())
        diag::line(QStringLiteral("Device lock: ") + lock->note());
    // The only lock state that ends the run; any other is kept in m_lock and the update goes on.
    if (lock->state() == DeviceLock::State::Busy) {
        // A process number of 0 or less means the holder is not known, and the sentence without a
        // number is used.
        const LogLine line = lock->holderPid() > 0
            ? LogLine(QT_TRANSLATE_NOOP("Messages",
                          "Another Corvellian Updater (process %1) is updating this device. Wait for it to "
                          "finish, then try again."),
                { QString::number(lock->holderPid()) })
            : LogLine(QT_TRANSLATE_NOOP("Messages",
                "Another Corvellian Updater is updating this device. Wait for it to finish, then try "
                "again."));
        say(line);
        return ending(RunEnd::Failed, RunCause::Busy, line);
    }
    // A lock that cannot be had at all (no usable runtime directory) must not stop an update.
    m_lock = std::move(lock);
    return {};
}

// The log line for a download that failed with `error` (none: the connection went).
LogLine UpdateRun::downloadFailureLine(const std::optional<StoreError> &error)
{
    const std::optional<StoreError> &e = error;
    // A timeout is told apart by its detail: one at the download's deadline gets a line with its
    // cause, any other is treated as a lost connection.
    const bool deadline = e && e->kind == StoreErrorKind::Timeout && e->detail == StoreErrorDetail::Deadline;
    // No error at all counts as network trouble. The branches after the first may therefore
    // dereference e, which is set whenever `network` is false.
    const bool network
        = !e || e->kind == StoreErrorKind::Network || (e->kind == StoreErrorKind::Timeout && !deadline);
    LogLine line;
    if (network) {
        line = LogLine(QT_TRANSLATE_NOOP("Messages",
            "Error downloading firmware image. Ensure you are connected to the internet and try again."));
    } else if (deadline) {
        line = LogLine(QT_TRANSLATE_NOOP("Messages",
                           "Error downloading firmware image: %1. Check the connection and press Update to "
                           "try again."),
            { plainCause(*e) })
                   .onTerminal("Error downloading firmware image: %1. Check the connection and try again.");
    } else if (e->storeBusy()) {
        line = LogLine(QT_TRANSLATE_NOOP("Messages",
                           "Error downloading firmware image: %1. Press Update again in a few minutes."),
            { plainCause(*e) })
                   .onTerminal("Error downloading firmware image: %1. Try again in a few minutes.");
    } else if (e->kind == StoreErrorKind::Credentials) {
        line = LogLine(
            QT_TRANSLATE_NOOP("Messages", "Error downloading firmware image: %1. Then press Update again."),
            { plainCause(*e) })
                   .onTerminal("Error downloading firmware image: %1. Then try again.");
    } else {
        line = LogLine(QT_TRANSLATE_NOOP("Messages",
                           "Error downloading firmware image: %1. Press Update to try again; if it "
                           "persists, save the log and send it to support."),
            { plainCause(*e) })
                   .onTerminal("Error downloading firmware image: %1. Try again; if it persists, send the "
                               "output to support.");
    }
    return line;
}

// What the history keeps of the downloaded image, and what the log says of its checks.
void UpdateRun::noteDownloaded(const aws_object &entry, const FirmwareDownload &got)
{
    // For the history: which bytes were flashed, whatever the store called them.
    m_outcome.imageSha256 = got.sha256;
    if (!got.signedBy.isEmpty()) {
        m_outcome.signedBy = got.signedBy;
        say(LogLine(QT_TRANSLATE_NOOP("Messages", "Signature checked: key %1."), { got.signedBy }));
    }
    // Flashed all the same (buckets uploaded in parts rely on it), but said and recorded.
    m_outcome.imageUnchecked = !got.contentChecked;
    // Only the length is known to be right here, so both the log and the outcome say so, and the
    // run does not end.
    if (m_outcome.imageUnchecked)
        say(LogLine(QT_TRANSLATE_NOOP("Messages",
                        "The store gives no checksum for %1, so its content could not be checked after the "
                        "download (only its length)."),
            { entry->filename }));
    {
        // An entity tag usually comes in quotes: "abc" with its quotes is kept as abc. The size
        // test leaves a lone quote alone, and a weak tag such as W/"abc" stays whole because it
        // does not start with a quote.
        QString etag = got.etag;
        if (etag.size() >= 2 && etag.startsWith(u'"') && etag.endsWith(u'"'))
            etag = etag.mid(1, etag.size() - 2);
        // Cut to 128 characters, so a store cannot make the outcome grow without limit.
        m_outcome.imageEtag = etag.left(128);
    }
}

// The results are judged in a fixed order: a refused signature, a failure caused by a stop, any
// other failure, then the path. imagePath is set only once there is a location.
RunOutcome UpdateRun::download(const aws_object &entry, QString &imagePath)
{
    setState({ RunStage::Downloading, 0, -1, -1 });
    const FirmwareDownload got = m_parts.aws.downloadFirmware(
        entry,
        [this](qint64 received, qint64 total) {
            // The percentage is whole and held within 0 to 100: 512 of 2048 bytes gives 25. With a
            // total of 0 or less it is -1, for unknown, which also avoids dividing by zero.
            setState({ RunStage::Downloading, received, total,
                total > 0 ? static_cast<int>(std::clamp<qint64>(received * 100 / total, 0, 100)) : -1 });
        },
        &m_stopRequested);
    // Comes before the test for a stop, so a refused signature is recorded as such even when a
    // stop was requested as well.
    if (got.refused)
        return signatureRefused(*got.refused);
    RunOutcome stopped;
    // A stop counts here only if the download did not finish. A finished one goes on, and
    // execute() asks again right after, when the guard already has the path.
    if ((got.failed() || !got.location)
        && stopHere(stopped, RunEnd::Stopped,
            LogLine(QT_TRANSLATE_NOOP("Messages", "Update stopped. The device was not changed."))))
        return stopped;
    if (got.failed() || !got.location) {
        if (got.error)
            diag::line(QStringLiteral("Download failed: ") + got.error->description);
        const LogLine line = downloadFailureLine(got.error);
        say(line);
        RunOutcome o = ending(RunEnd::Failed, RunCause::Download, line);
        // The line is for people; the error itself goes along for callers that need its kind.
        o.storeError = got.error;
        return o;
    }
    imagePath = *got.location;
    noteDownloaded(entry, got);
    const QString url = imagePath.isEmpty() ? QString() : QUrl::fromLocalFile(imagePath).toString();
    diag::line(QStringLiteral("File url = ") + url);
    diag::line(QStringLiteral("File url length = ") + QString::number(url.size()));
    // The URL serves the log and this check only; flash() gets the plain path.
    if (url.isEmpty()) {
        const LogLine line(
            QT_TRANSLATE_NOOP("Messages", "Error getting firmware update image (zero length path)"));
        say(line);
        return ending(RunEnd::Failed, RunCause::ImagePath, line);
    }
    // A cancelled run ends without a line.
    if (m_cancelled.load(std::memory_order_acquire))
        return ending(RunEnd::Stopped, RunCause::Stopped, LogLine());
    return {};
}

// Makes a run directory, copies the image into it, then checks package and signature on the copy.
// imagePath is set last, so it stays as it was on each refusal.
RunOutcome UpdateRun::takeLocalImage(QString &runDir, QString &imagePath)
{
    const QString source = *m_request.localImage;
    const QString name = m_outcome.imageKey;
    const localimage::Limits limits = localimage::limitsFor(m_parts.aws.maxImageBytes());
    FileError error;
    std::optional<QString> base = m_parts.imageDirectory;
    // An empty setting means the private download directory. If that cannot be had, `base` becomes
    // empty, no run directory is tried, and `error` keeps the first cause for the line below.
    if (base->isEmpty())
        base = privateDownloadDirectory(&error);
    const std::optional<QString> dir = base ? makeRunDirectory(*base, &error) : std::nullopt;
    if (!dir) {
        diag::line(QStringLiteral("No run directory for the local image: ") + error.description);
        const LogLine line(
            QT_TRANSLATE_NOOP("Messages", "The image file could not be copied for flashing: %1."),
            { error.description });
        say(line);
        return ending(RunEnd::Failed, RunCause::ImagePath, line);
    }
    // Given to the caller's guard before the copy starts, so a copy that breaks off halfway is
    // removed with its directory.
    runDir = *dir;
    // Logs the detail, says the plain line and ends the run; the copy and the package check share
    // it.
    const auto refused = [&](localimage::Refusal refusal, const QString &detail) {
        diag::line(QStringLiteral("Local image %1 refused: %2").arg(name, detail));
        const LogLine line = localimage::refusalLine(refusal, name, detail, limits);
        say(line);
        return ending(RunEnd::Failed, RunCause::ImageRefused, line);
    };
    // Flashed from a copy of our own: the developer's file may change while the run goes on.
    const QString copyName = isLocalFileName(name) ? name : QStringLiteral("image.zip");
    const localimage::Copy copy = localimage::copyInto(source, runDir, copyName, limits);
    if (copy.refusal != localimage::Refusal::None)
        return refused(copy.refusal, copy.detail);
    // The hash of the copy, which is the file that gets flashed, and not of the developer's file,
    // which may have changed since.
    m_outcome.imageSha256 = copy.sha256;
    say(LogLine(QT_TRANSLATE_NOOP("Messages", "Local image %1, SHA-256 %2."), { name, copy.sha256 }));
    // Takes the copy's path for the same reason: what is checked has to be what is flashed.
    const localimage::Check check = localimage::checkPackage(copy.path, limits);
    if (check.refusal != localimage::Refusal::None)
        return refused(check.refusal, check.detail);
    if (RunOutcome o = checkLocalSignature(copy.path); o.end != RunEnd::None)
        return o;
    imagePath = copy.path;
    if (m_cancelled.load(std::memory_order_acquire))
        return ending(RunEnd::Stopped, RunCause::Stopped, LogLine());
    return {};
}

// The common end for store and local images whose signature is refused. It is reached before the
// device is restarted, which is why the line can say the device was not changed.
RunOutcome UpdateRun::signatureRefused(const SignatureRefusal &refusal)
{
    const LogLine line(QT_TRANSLATE_NOOP("Messages",
                           "Update stopped: the firmware image was not flashed because %1. The device was "
                           "not changed. Press Update to try again; if it persists, save the log and send it "
                           "to support."),
        { plainProblem(refusal.problem) });
    say(line);
    RunOutcome o = ending(RunEnd::Failed, RunCause::SignatureRefused, line);
    o.signatureProblem = refusal.problem;
    o.storeError = refusal.storeError;
    return o;
}

RunOutcome UpdateRun::checkLocalSignature(const QString &copy)
{
    const QString source = *m_request.localImage;
    const auto layout = storeLayout(m_request.localType);
    // The claims are compared with the name of the source file, because the copy may be called
    // image.zip. A type without a store layout leaves the device tag empty.
    const SignedClaims expected { QFileInfo(source).fileName(), layout ? layout->deviceTag : QString(),
        m_request.version, {} };
    const LocalImageSignature checked
        = checkLocalImageSignature(source, copy, m_parts.aws.trustedKeys(), expected);
    switch (checked.state) {
    // With no trusted keys there is nothing to check against, so the image goes on with no
    // question asked.
    case LocalSigning::NoKeys:
        return {};
    case LocalSigning::Vouched:
        m_outcome.signedBy = checked.keyId;
        say(LogLine(QT_TRANSLATE_NOOP("Messages", "Signature checked: key %1."), { checked.keyId }));
        return {};
    case LocalSigning::Refused:
        diag::line(QStringLiteral("Local image %1 refused (%2): %3")
                       .arg(m_outcome.imageKey, QLatin1String(toString(checked.problem)), checked.detail));
        return signatureRefused({ checked.problem, checked.detail, std::nullopt });
    // Neither is a refusal yet: an image without a signature, or signed by a key that is not
    // trusted, goes on if the request or the user allows it.
    case LocalSigning::Unsigned:
    case LocalSigning::UnknownKey:
        break;
    }
    // Only an unknown key has a name to show; for an unsigned image the question carries an empty
    // signer.
    const QString signer = checked.state == LocalSigning::UnknownKey ? checked.keyId : QString();
    diag::line(QStringLiteral("Local image %1 is not signed by a trusted key (%2)")
                   .arg(m_outcome.imageKey, QLatin1String(toString(checked.problem))));
    // allowUnsigned is tested first, so a request that already allows it puts no question to the
    // user.
    if (m_request.allowUnsigned || confirmUnsigned({ m_outcome.imageKey, signer })) {
        say(LogLine(QT_TRANSLATE_NOOP(
                        "Messages", "The image %1 is not signed by a trusted key; flashing it as confirmed."),
            { m_outcome.imageKey }));
        return {};
    }
    const LogLine line(
        QT_TRANSLATE_NOOP("Messages",
            "Update stopped: the image %1 is not signed by a trusted key and flashing it was not "
            "confirmed. The device was not changed."),
        { m_outcome.imageKey });
    // A cancelled run also comes back as "no". It ends with this outcome but says nothing.
    if (!m_cancelled.load(std::memory_order_acquire))
        say(line);
    return ending(RunEnd::Failed, RunCause::UnsignedNotConfirmed, line);
}

bool UpdateRun::confirmUnsigned(const UnsignedImageQuestion &question)
{
    return askUser([this, question](std::function<void(bool)> answer) {
        // With nobody to ask, the false return tells askUser() to count it as a "no" at once.
        if (!m_parts.confirmUnsigned)
            return false;
        m_parts.confirmUnsigned(question, std::move(answer));
        return true;
    });
}

std::optional<DeviceWatch::Event> UpdateRun::beginEntry(const std::optional<QString> &port,
    const QStringList &present, std::chrono::steady_clock::time_point deadline)
{
    // Taken before the work is posted: the main thread may note the begin before the wait below
    // starts, and the wait still finds it.
    const std::uint64_t before = m_watch.mark();
    onMain([this, port, present] {
        m_parts.usb.beginDFUEntry(port, present);
        // Noted after beginDFUEntry() has returned, so a caller that sees the note knows the entry
        // is under way. If the deadline passes first, the result is empty.
        m_watch.note(kEntryBegun);
    });
    return m_watch.waitFor(
        before, [](const DeviceWatch::Event &e) { return e.note == kEntryBegun; }, deadline);
}

// Ends with the bootloader's node in bootloaderPath, either the one the request names or the one
// the monitor reports after the restart. A known port ties that node to the device; without one
// the user has to confirm it.
RunOutcome UpdateRun::enterBootloader(QString &bootloaderPath)
{
    const std::optional<QString> port = m_request.port;
    const LogLine timeoutLine(
        QT_TRANSLATE_NOOP("Messages", "Timeout waiting for DFU boot.  Please reset device and try again."));
    if (m_request.connected == DeviceTypes::DFU) {
        // Already in its bootloader (left there earlier): nothing to restart, but the monitor
        // lets go of its port so the flashing tool can open it.
        if (!beginEntry(port, {}, after(std::chrono::seconds(10))))
            return ending(RunEnd::InBootloader, RunCause::Stopped, LogLine());
        // No new arrival is to be expected from a device that is already there, so its node comes
        // from the request.
        bootloaderPath = m_request.path;
    } else {
        setState({ RunStage::EnteringBootloader });
        // Bootloaders seen before the restart command are someone else's.
        QStringList present;
        for (const DeviceWatch::Event &e : m_watch.events()) {
            if (e.kind == DeviceWatch::Event::Kind::Arrival && e.device.type == DeviceTypes::DFU)
                present.append(e.device.path);
        }
        // One deadline for the restart and the wait together: time spent beginning the entry is
        // taken off the wait for the bootloader.
        const auto deadline = after(m_parts.usb.bootloaderBound());
        const auto begun = beginEntry(port, present, deadline);
        setState({ RunStage::WaitingForBootloader });
        // The monitor decides which bootloader is the one (port, and not one there before).
        const auto arrived = begun
            ? m_watch.waitFor(
                begun->seq,
                [](const DeviceWatch::Event &e) { return e.kind == DeviceWatch::Event::Kind::Bootloader; },
                deadline)
            : std::nullopt;
        // Asked before the timeout, since a cancelled wait also comes back empty and would be
        // reported as a device that did not answer.
        if (m_cancelled.load(std::memory_order_acquire))
            return ending(RunEnd::InBootloader, RunCause::Stopped, LogLine());
        // Empty as well when the entry did not begin in time. The end is Failed and not
        // InBootloader, because no bootloader has been seen.
        if (!arrived) {
            say(timeoutLine);
            return ending(RunEnd::Failed, RunCause::BootloaderTimeout, timeoutLine);
        }
        bootloaderPath = arrived->device.path;
    }

    // From here the monitor leaves arrivals alone while the tool works on the node.
    // waitForReturn() clears this after a good flash, the task in start() on any other way out.
    m_parts.usb.isUpdating.store(true, std::memory_order_release);
    diag::line("IS UPDATING");
    if (bootloaderPath.isEmpty()) {
        const LogLine line(QT_TRANSLATE_NOOP(
            "Messages", "Error: Unable to connnect to DFU enabled device. Please try again."));
        say(line);
        return ending(RunEnd::InBootloader, RunCause::BootloaderPath, line);
    }
    say(LogLine(QT_TRANSLATE_NOOP("Messages", "Connection established. Device will show as DFU")));
    diag::line("Connection established to DFU.");

    // Without a port nothing links this bootloader to the user's device; another one may be
    // plugged in. Flashing waits for a yes.
    if (!port) {
        if (!confirmBootloader(bootloaderPath)) {
            const LogLine line
                = LogLine(QT_TRANSLATE_NOOP("Messages",
                              "Update stopped before flashing: the device in update mode at %1 was "
                              "not confirmed. If it is yours, press Update again; otherwise unplug "
                              "it and plug your device in again."),
                    { bootloaderPath })
                      .onTerminal("Update stopped before flashing: the device in update mode at "
                                  "%1 was not confirmed.");
            if (!m_cancelled.load(std::memory_order_acquire))
                say(line);
            return ending(RunEnd::InBootloader, RunCause::NotConfirmed, line);
        }
    } else {
        // Only now is the device on that port in its bootloader: remember it for a restart.
        QString serial = m_request.serial;
        // A device already in its bootloader may have given no serial. An earlier note for the
        // same port supplies it, but only if its type matches, as another product may have been on
        // that port since.
        if (serial.isEmpty()) {
            if (const auto earlier = m_parts.recovery.find(*port);
                earlier && earlier->type == m_request.product)
                serial = earlier->serial;
        }
        // A local image's version names no store image: finishing picks one from the list.
        m_parts.recovery.remember(
            { m_request.product, serial, *port, m_request.localImage ? QString() : m_outcome.target, {} });
    }
    return {};
}

bool UpdateRun::confirmBootloader(const QString &node)
{
    const BootloaderQuestion question { m_request.product, node };
    return askUser([this, question](std::function<void(bool)> answer) {
        if (!m_parts.confirm)
            return false;
        m_parts.confirm(question, std::move(answer));
        return true;
    });
}

// Blocks the pool thread while the question is put on the main thread. Only a clear yes within
// confirmBound gives true: silence, a "no", nobody to ask and a cancelled run all give false.
bool UpdateRun::askUser(const std::function<bool(std::function<void(bool)> answer)> &ask)
{
    const std::uint64_t before = m_watch.mark();
    // `ask` is copied into the posted work, because this function may time out and return before
    // the main thread gets to it.
    onMain([this, ask, alive = m_lifetime.token()] {
        // Answered on the main thread, maybe after the run is gone.
        const bool asked = ask([this, alive](bool yes) {
            if (alive.alive())
                m_watch.note(kAnswered, yes);
        });
        // Answers for the missing user, so the run does not sit out the whole confirmBound.
        if (!asked)
            m_watch.note(kAnswered, false);
    });
    const auto answer = m_watch.waitFor(
        before, [](const DeviceWatch::Event &e) { return e.note == kAnswered; }, after(m_parts.confirmBound));
    // The cancel flag is read after the wait, so a yes that arrives together with a cancel does
    // not let the run go on.
    return answer && answer->answer && !m_cancelled.load(std::memory_order_acquire);
}

RunOutcome UpdateRun::flash(const QString &imagePath, const QString &bootloaderPath)
{
    const QStringList arguments { QStringLiteral("dfu"), QStringLiteral("usb-serial"), QStringLiteral("-pkg"),
        imagePath, QStringLiteral("-p"), bootloaderPath, QStringLiteral("-b"), QStringLiteral("115200") };
    diag::line("Path:");
    diag::line(bootloaderPath);
    diag::line("nrfutil path:");
    diag::line(m_parts.nrfutilPath);
    diag::line("Package Path:");
    diag::line(imagePath);
    lines({ QT_TRANSLATE_NOOP("Messages", "-------------------------"),
        QT_TRANSLATE_NOOP("Messages", "Updating."), QT_TRANSLATE_NOOP("Messages", "This may take a minute."),
        QT_TRANSLATE_NOOP("Messages", "Please wait and do not unplug your device!"),
        QT_TRANSLATE_NOOP("Messages", "-------------------------") });

    setState({ RunStage::Flashing, 0, -1, 0 });
    // Taken before the tool starts: a device that restarts and identifies itself before the tool
    // has exited still counts in waitForReturn().
    m_flashMark = m_watch.mark();
    // No percentage yet; -1 differs from each value percentOf() can return, so the first one goes
    // through, 0 included.
    int lastPercent = -1;
    // A chatty tool must not push the run out of the support record: its head and tail are kept.
    diag::HeadTailLines kept;
    // The tool's output is read, never inherited: our own standard output may be gone.
    const ProcessResult result = m_parts.runner.run(m_parts.nrfutilPath, arguments, OutputMode::Captured,
        m_parts.flashBound, [this, &kept, &lastPercent](const QByteArray &line) {
            if (const auto now = kept.add(QStringLiteral("nrfutil: ") + QString::fromUtf8(line)))
                diag::line(*now);
            // The tool redraws the same figure many times. Only a change is posted to the main
            // thread: 42, 42, 43 gives two updates.
            if (const auto p = percentOf(line); p && *p != lastPercent) {
                lastPercent = *p;
                setState({ RunStage::Flashing, 0, -1, *p });
            }
        });
    for (const QString &line : kept.finish())
        diag::line(line);
    // The tool never ran, so nothing was written and the device is still waiting in its
    // bootloader.
    if (!result.started) {
        const LogLine line(
            QT_TRANSLATE_NOOP("Messages", "Failed to run the updater executable: %1"), { result.startError });
        say(line);
        return ending(RunEnd::InBootloader, RunCause::ToolMissing, line);
    }
    // Success only when the tool says so by its exit status.
    if (result.exitedCleanly()) {
        // Shown as complete even if the last percentage read from the tool was lower.
        setState({ RunStage::Flashing, 0, -1, 100 });
        lines({ QT_TRANSLATE_NOOP("Messages", "Update successfully complete!"),
            QT_TRANSLATE_NOOP("Messages", "Device will automatically reconnect in a few seconds.") });
        return {};
    }
    LogLine what;
    // Asked in this order because a tool that was stopped or ran out of time may also look
    // crashed; the reason we know of comes first.
    if (result.stopped)
        what = LogLine(
            QT_TRANSLATE_NOOP("Messages", "Update failed: nrfutil was stopped before it finished."));
    else if (result.timedOut)
        what = timedOutLine(m_parts.flashBound);
    else if (result.crashed)
        what = LogLine(QT_TRANSLATE_NOOP("Messages", "Update failed: nrfutil crashed."));
    else
        what = LogLine(QT_TRANSLATE_NOOP("Messages", "Update failed: nrfutil exited with status %1."),
            { QString::number(result.exitCode) });
    // Only a stop keeps its own cause; a timeout, a crash and a bad exit status are all
    // ToolFailed.
    const RunCause cause = result.stopped ? RunCause::Stopped : RunCause::ToolFailed;
    // Only what can be seen: the bootloader's node is still there, or it is not.
    if (QFile::exists(bootloaderPath)
        && m_parts.usb.device_type.load(std::memory_order_acquire) == DeviceTypes::DFU) {
        const LogLine line = what
            + LogLine(QT_TRANSLATE_NOOP(
                          "Messages", " The device is still in update mode. Press Update to try again."))
                  .onTerminal(" The device is still in update mode: run the update again to finish it.");
        say(line);
        return ending(RunEnd::InBootloader, cause, line);
    }
    // The bootloader was not seen on its node, so the user is told to reconnect and the end is
    // Failed.
    const LogLine line = what
        + LogLine(QT_TRANSLATE_NOOP("Messages", " Reconnect your device and press Update again."))
              .onTerminal(" Reconnect the device and run the update again.");
    say(line);
    return ending(RunEnd::Failed, cause, line);
}

// The flash has already succeeded here, so a device that stays away or brings another version ends
// with a warning and its own end, not with Failed.
RunOutcome UpdateRun::verify()
{
    using namespace std::chrono;
    const auto back = waitForReturn();
    if (!back) {
        // The wait ended by a cancel and not by its bound, so no warning about the device is
        // given.
        if (m_cancelled.load(std::memory_order_acquire))
            return ending(RunEnd::NotBack, RunCause::Stopped, LogLine());
        const LogLine line(QT_TRANSLATE_NOOP("Messages",
                               "Warning: the device did not come back within %1 seconds. Unplug it, plug it "
                               "in again and check its firmware version."),
            { QString::number(duration_cast<seconds>(m_parts.verifyBound).count()) });
        say(line);
        return ending(RunEnd::NotBack, RunCause::None, line);
    }
    // Back in normal mode: there is no bootloader left to recover on that port.
    if (m_request.port)
        m_parts.recovery.forget(*m_request.port);
    m_outcome.versionBack = back->version;
    // An empty serial does not overwrite the one known from the request.
    if (!back->serial.isEmpty())
        m_outcome.serial = back->serial;
    return judgeReturn(*back);
}

std::optional<DeviceWatch::Event> UpdateRun::waitForReturn()
{
    // The monitor must see the device come back: it ignores arrivals while updating.
    m_parts.usb.isUpdating.store(false, std::memory_order_release);
    m_parts.usb.waitForDFU.store(false, std::memory_order_release);
    setState({ RunStage::Verifying });
    const DeviceTypes type = m_request.product;
    const std::optional<QString> port = m_request.port;
    // A device that came back while the tool was still finishing was kept: connect to it now.
    onMain([this, type] {
        // Looked at on the main thread, and only while no port is open: a device the monitor has
        // already connected to is left alone.
        if (!m_parts.usb.spm->isOpen.get()) {
            if (const auto kept = keptDevice(); kept && kept->type == type)
                m_parts.usb.adopt(*kept);
        }
    });
    // Looks from the flash mark on and not from now, so an identity noted while the tool was
    // finishing ends the wait at once.
    return m_watch.waitFor(
        m_flashMark,
        [type, &port](const DeviceWatch::Event &e) {
            // The type must match, and the port as well if it is known. Without a port, the first
            // device of that type to identify itself is taken.
            return e.kind == DeviceWatch::Event::Kind::Identity && e.device.type == type
                && (!port || e.device.port == port);
        },
        after(m_parts.verifyBound));
}

RunOutcome UpdateRun::judgeReturn(const DeviceWatch::Event &back)
{
    const QString name = QLatin1String(::toString(m_request.product));
    // The device is back and tells its version, but there is no target to hold it against, so this
    // is neither success nor failure.
    if (m_request.localImage && m_outcome.target.isEmpty()) {
        const LogLine line(
            QT_TRANSLATE_NOOP("Messages",
                "The %1 came back with firmware %2. The local image's version is not known, so "
                "the update could not be verified."),
            { name, back.version });
        say(line);
        return ending(RunEnd::Unverified, RunCause::None, line);
    }
    switch (orderVersions(back.version, m_outcome.target)) {
    // Both wordings end as Verified; the first only admits that the device reports less than the
    // full version of the image.
    case VersionOrder::Same: {
        // The device says major.minor only: say so rather than claim the whole image version.
        const LogLine line = versionCoversOnlyPrefix(back.version, m_outcome.target)
            ? LogLine(QT_TRANSLATE_NOOP("Messages",
                          "Verified as far as the device tells: the %1 now runs firmware %2 (it reports no "
                          "more than that of %3)."),
                { name, back.version, m_outcome.target })
            : LogLine(QT_TRANSLATE_NOOP("Messages", "Verified: the %1 now runs firmware %2."),
                { name, back.version });
        say(line);
        return ending(RunEnd::Verified, RunCause::None, line);
    }
    // Ends as OtherVersion too, as the match could not be shown, but the line does not ask the
    // user to try again.
    case VersionOrder::Incomparable: {
        const LogLine line(QT_TRANSLATE_NOOP("Messages",
                               "The %1 came back with firmware %2; the image flashed carries no version to "
                               "compare it with."),
            { name, back.version });
        say(line);
        return ending(RunEnd::OtherVersion, RunCause::None, line);
    }
    // Which way the version differs makes no difference: older and newer share the warning below.
    case VersionOrder::Older:
    case VersionOrder::Newer:
        break;
    }
    const LogLine line
        = LogLine(QT_TRANSLATE_NOOP("Messages",
                      "Warning: the device came back with firmware %1, not %2. Press Update to "
                      "try again; if it persists, save the log and send it to support."),
            { back.version, m_outcome.target })
              .onTerminal("Warning: the device came back with firmware %1, not %2. Run the update "
                          "again; if it persists, send the output to support.");
    say(line);
    return ending(RunEnd::OtherVersion, RunCause::None, line);
}

std::optional<DeviceArrival> UpdateRun::keptDevice() const
{
    const auto events = m_watch.events();
    // Newest first, so the latest arrival since the run began decides and older ones on the same
    // port are not looked at.
    for (auto it = events.crbegin(); it != events.crend(); ++it) {
        if (it->kind != DeviceWatch::Event::Kind::Arrival || it->seq < m_startMark)
            continue;
        if (m_request.port) {
            if (it->device.port != m_request.port)
                continue;
            // The newest on that port decides: a bootloader there means the device is in it.
            return isProduct(it->device.type) ? std::optional(it->device) : std::nullopt;
        }
        // Without a port the newest arrival of the requested product is taken; arrivals of other
        // types are passed over.
        if (it->device.type == m_request.product)
            return it->device;
    }
    return std::nullopt;
}

void UpdateRun::finish(RunOutcome outcome)
{
    // Replaces the run's own outcome with the one handed over, so that m_outcome and what
    // listeners receive are the same.
    m_outcome = std::move(outcome);
    // A device replugged while nobody looked (the bootloader wait, a failed flash) is shown again.
    if (m_outcome.end != RunEnd::InBootloader && !m_cancelled.load(std::memory_order_acquire)
        && !m_parts.usb.spm->isOpen.get()) {
        if (const auto kept = keptDevice())
            m_parts.usb.adopt(*kept);
    }
    // Set before `ended` is sent, so a listener that looks at the state sees a run that is over.
    state = RunState { RunStage::Ended };
    // The last step: nothing of the run is used after it on the way back through deliverEnd().
    ended.send(m_outcome);
}
