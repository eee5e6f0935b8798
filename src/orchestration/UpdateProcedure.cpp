/*
 * Flashes a chosen firmware version onto the connected device and checks what it runs afterwards.
 * One task takes the steps in a fixed order: pre-checks, download, remembering the port, entering
 * the bootloader, running nrfutil and waiting for the device to return. The file list, the
 * device's identity and the progress go through the main queue, and a flag makes the device
 * monitor ignore arrivals during the flash. Stop requests are looked at between steps until
 * nrfutil starts; after that the runner reports a stop. The result is published in lastUpdate when
 * the run is over.
 */
#include "Diag.h"
#include "MainQueue.h"
#include "USBDeviceViewModel.h"
#include "Versions.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <thread>

namespace {

// Begins with a space because flashFailed appends it to a finished sentence.
QString whatToDo()
{
    return QStringLiteral(" Reconnect your device and press Update again.");
}

// Whole minutes are used from one minute up and the remainder is dropped: 45 s gives "45 seconds",
// 90 s gives "1 minute" and 120 s gives "2 minutes".
QString boundText(std::chrono::milliseconds bound)
{
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(bound).count();
    if (minutes >= 1)
        return QStringLiteral("%1 minute%2").arg(minutes).arg(minutes == 1 ? "" : "s");
    return QStringLiteral("%1 seconds").arg(std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

// nrfutil redraws "[00:00:03] ###---  42% [1/1 /dev/ttyACM1] Programming".
std::optional<int> percentOf(const QByteArray &line)
{
    // The number must follow white space or the start of the line and have at most three digits
    // directly before the sign. "###---  42% [1/1" gives 42, while "1042%" does not match at all.
    static const QRegularExpression re(QStringLiteral("(?:^|\\s)(\\d{1,3})%"));
    // Only the first 256 bytes are searched, which bounds the work on a very long line. Latin-1
    // turns each byte into one character, so a cut inside a UTF-8 sequence does no harm to the
    // digits.
    const auto m = re.match(QString::fromLatin1(line.left(256)));
    if (!m.hasMatch())
        return std::nullopt;
    const int p = m.captured(1).toInt();
    // Three digits can still be too many: 150 is dropped rather than shown as progress.
    return p <= 100 ? std::optional(p) : std::nullopt;
}

// Tool lines shown on standard output; past this many the rest is only counted.
constexpr int kToolLinesShown = 2000;

// Removes the downloaded image on every way out of the run.
class ImageGuard {
public:
    // Keeps a reference to the store manager, which must outlive the guard, but its own copy of
    // the path.
    ImageGuard(const awsManager &aws, QString path)
        : m_aws(aws)
        , m_path(std::move(path))
    {
    }
    ~ImageGuard() { m_aws.discardDownload(m_path); }
    ImageGuard(const ImageGuard &) = delete;
    ImageGuard &operator=(const ImageGuard &) = delete;

private:
    const awsManager &m_aws;
    QString m_path;
};

} // namespace

void USBDeviceViewModel::updateFirmware(const QString &version)
{
    // One update at a time, however fast the presses come: two runs would share one port.
    if (m_updateRunning.exchange(true, std::memory_order_acq_rel)) {
        diag::line("Update already running; press ignored");
        return;
    }
    // Cleared only after this press has won the flag above. Done earlier, an ignored press would
    // wipe out a stop request meant for the update already running.
    m_stopRequested.store(false, std::memory_order_release);
    m_runner->clearStop();
    mainqueue::runAndWait([this] { update_available = false; });
    // `version` is captured by value, since the caller's string may be gone by the time the task
    // uses it.
    startTask([this, version] {
        const UpdateResult result = runUpdate(version);
        stopUpdating();
        // After the run's own lines and flags: whoever waits for it sees the whole run.
        std::weak_ptr<char> alive = m_alive;
        // The task does not wait for this block, so the view model may be destroyed before it
        // runs. The weak pointer is tested inside the block, on the main thread, before any member
        // is touched. The run number goes up each time, so two runs with the same result still
        // give different values.
        mainqueue::post([this, alive, result] {
            if (!alive.expired())
                lastUpdate = UpdateOutcome { lastUpdate.get().run + 1, result };
        });
    });
}

// A percent of -1 stands for a step whose length is not known, such as waiting for the bootloader.
// The update is posted without waiting, so a busy main thread does not hold up the download or the
// reading of nrfutil's output.
void USBDeviceViewModel::setProgress(const QString &step, int percent)
{
    std::weak_ptr<char> alive = m_alive;
    mainqueue::post([this, alive, step, percent] {
        if (!alive.expired())
            progress = UpdateProgress { true, step, percent };
    });
}

void USBDeviceViewModel::hideProgress()
{
    std::weak_ptr<char> alive = m_alive;
    // Progress that is already inactive is left alone, so no needless assignment is made.
    mainqueue::post([this, alive] {
        if (!alive.expired() && progress.get().active)
            progress = UpdateProgress {};
    });
}

// Every return ends the run; the caller then stops updating.
UpdateResult USBDeviceViewModel::runUpdate(const QString &version)
{
    const DeviceTypes type = usb->device_type.load(std::memory_order_acquire);
    if (type == DeviceTypes::None) {
        appendMessage(QStringLiteral("----------------------------------"));
        appendMessage(QStringLiteral("No device plugged in!"));
        appendMessage(QStringLiteral("Ensure you are using a USB-A to USB-C cable to connect your device."));
        appendMessage(
            QStringLiteral("If your Mac only has USB-C ports then a USB-C to USB-A adaptor is required."));
        appendMessage(QStringLiteral("----------------------------------"));
        return UpdateResult::NoDevice;
    }

    // The list and the device's identity belong to the main thread; take copies there.
    QList<aws_object> files;
    // For a device in normal mode this stays its own type. For a bootloader it is replaced below
    // by the remembered or chosen product, because DFU alone does not say which firmware fits.
    DeviceTypes product = type;
    std::optional<QString> port;
    QString serial;
    mainqueue::runAndWait([this, &files, &product, &port, &serial] {
        files = filesWithVersion.get();
        if (product == DeviceTypes::DFU)
            product = bootloaderType.get(); // remembered, or chosen by the user
        (void)usb->device_type.load(std::memory_order_acquire);
        port = usb->device_port;
        serial = usb->spm->device_info.get()->strSerial.get();
    });
    // Only the version is compared here, and the first match wins; whether the image fits the
    // product is checked separately below.
    const auto found = std::find_if(
        files.cbegin(), files.cend(), [&](const aws_object &e) { return e->version == version; });
    if (found == files.cend()) {
        appendMessage(QStringLiteral("Error finding selected version"));
        return UpdateResult::NotListed;
    }
    selected_ver = *found;

    if (product == DeviceTypes::None) {
        appendMessage(
            QStringLiteral("Choose which device is in update mode (Corvellian or Tessaline), then press "
                           "Update."));
        return UpdateResult::Failed;
    }
    // This comes before the download and the switch to the bootloader, so a mismatch leaves the
    // device as it was.
    if (product != selected_ver->type) {
        appendMessage(QStringLiteral("--------------------"));
        appendMessage(QStringLiteral("Selected firmware and plugged in device type do not match!"));
        appendMessage(QStringLiteral("Please press check for updates again."));
        appendMessage(QStringLiteral("--------------------"));
        return UpdateResult::Failed;
    }

    appendMessage(QStringLiteral("-------------------------"));
    appendMessage(QStringLiteral("Starting pre-checks. Please wait."));
    if (!checkNrfutil()) {
        appendMessage(QStringLiteral("--------------------"));
        appendMessage(QStringLiteral("Nrfutil not found."));
        appendMessage(QStringLiteral("Please reinstall this updater and try again."));
        appendMessage(QStringLiteral("If this issue persists please email corvellian."));
        appendMessage(QStringLiteral("--------------------"));
        return UpdateResult::ToolMissing;
    }
    appendMessage(QStringLiteral("Pre-checks passed! Continuing..."));
    if (stopHere(QStringLiteral("The device was not changed.")))
        return UpdateResult::Stopped;

    bool releaseKnown = false;
    mainqueue::runAndWait([this, &releaseKnown] { releaseKnown = latest_ver.get()->loaded; });
    if (!releaseKnown)
        return UpdateResult::NotListed;

    setProgress(QStringLiteral("Downloading"), 0);
    // Blocks until the download ends; the callback turns byte counts into a percentage. It
    // multiplies before dividing, as integer division would otherwise give 0 until the end: 512 of
    // 2048 bytes gives 25. An unknown or zero total gives -1, which also avoids a division by
    // zero.
    const FirmwareDownload download
        = aws->downloadFirmware(selected_ver->filename, [this](qint64 received, qint64 total) {
              setProgress(QStringLiteral("Downloading"),
                  total > 0 ? static_cast<int>(std::clamp<qint64>(received * 100 / total, 0, 100)) : -1);
          });
    if (download.failed() || !download.location) {
        if (download.error)
            diag::line(QStringLiteral("Download failed: ") + download.error->description);
        // A missing location without any error is treated as a network problem too. That keeps the
        // other branch, which dereferences the error, to cases where there is one.
        const bool network = !download.error || download.error->kind == StoreErrorKind::Network
            || download.error->kind == StoreErrorKind::Timeout;
        if (network) {
            appendMessage(QStringLiteral(
                "Error downloading firmware image. Ensure you are connected to the internet and try again."));
        } else {
            appendMessage(
                QStringLiteral("Error downloading firmware image: %1. Press Update to try again; if it "
                               "persists, save the log and send it to support.")
                    .arg(plainCause(*download.error)));
        }
        return UpdateResult::StoreFailed;
    }
    const QString imagePath = *download.location;
    // Declared before the first return that follows the download, so each later exit discards the
    // image. It also lives until nrfutil has ended, because the tool reads the file while run()
    // blocks.
    const ImageGuard image(*aws, imagePath);
    const QString url = imagePath.isEmpty() ? QString() : QUrl::fromLocalFile(imagePath).toString();
    diag::line(QStringLiteral("File url = ") + url);
    diag::line(QStringLiteral("File url length = ") + QString::number(url.size()));
    if (url.isEmpty()) {
        appendMessage(QStringLiteral("Error getting firmware update image (zero length path)"));
        return UpdateResult::Failed;
    }

    if (stopHere(QStringLiteral("The device was not changed.")))
        return UpdateResult::Stopped;

    // Remembered before the device leaves, so its bootloader can be recognised after anything.
    if (port) {
        // A bootloader reports no serial number: keep the one remembered when it went in.
        QString knownSerial = serial;
        if (knownSerial.isEmpty()) {
            // The type must match as well as the port: another product may have used the same port
            // earlier, and its serial would be wrong for this device.
            if (const auto earlier = m_recovery.find(*port); earlier && earlier->type == product)
                knownSerial = earlier->serial;
        }
        m_recovery.remember({ product, knownSerial, *port, selected_ver->version });
    } else {
        diag::line("No USB port location for the device: its bootloader cannot be remembered");
    }

    setProgress(QStringLiteral("Waiting for the bootloader"), -1);
    if (!usb->enterDFUMode(port)) {
        appendMessage(QStringLiteral("Timeout waiting for DFU boot.  Please reset device and try again."));
        return UpdateResult::Failed;
    }

    // Set once the bootloader has been reached, so that the monitor could still notice it
    // arriving. verifyUpdate clears it again before waiting for the device to return.
    usb->isUpdating.store(true, std::memory_order_release);
    diag::line("IS UPDATING");

    // device_path was published before device_type: load the type first.
    (void)usb->device_type.load(std::memory_order_acquire);
    // A copy, so nrfutil's argument and the later failure check name the same node even if the
    // monitor's field changes meanwhile.
    const std::optional<QString> devicePath = usb->device_path;
    if (!devicePath) {
        appendMessage(QStringLiteral("Error: Unable to connnect to DFU enabled device. Please try again."));
        return UpdateResult::Failed;
    }
    appendMessage(QStringLiteral("Connection established. Device will show as DFU"));
    diag::line("Connection established to DFU.");
    // From here on a failure leaves the device in its bootloader: Update must find it as that type.
    mainqueue::runAndWait([this, product] { bootloaderType = product; });

    // The last point where a stop is handled between steps. The device has already left normal
    // mode, hence the different text from the two earlier stops.
    if (stopHere(QStringLiteral("The device is in update mode: run the update again to finish it.")))
        return UpdateResult::Stopped;

    const QStringList arguments { QStringLiteral("dfu"), QStringLiteral("usb-serial"), QStringLiteral("-pkg"),
        imagePath, QStringLiteral("-p"), *devicePath, QStringLiteral("-b"), QStringLiteral("115200") };
    diag::line("Path:");
    diag::line(*devicePath);
    diag::line("nrfutil path:");
    diag::line(nrfutilPath);
    diag::line("Package Path:");
    diag::line(imagePath);

    appendMessage(QStringLiteral("-------------------------"));
    appendMessage(QStringLiteral("Updating."));
    appendMessage(QStringLiteral("This may take a minute."));
    appendMessage(QStringLiteral("Please wait and do not unplug your device!"));
    appendMessage(QStringLiteral("-------------------------"));

    setProgress(QStringLiteral("Flashing"), 0);
    // The tool's output is read, never inherited: our own standard output may be gone.
    int shown = 0;
    // Starts at a value percentOf cannot return, so the first percentage is passed on, even 0.
    // After that only changes are posted, since the tool redraws the same figure many times.
    int lastPercent = -1;
    const ProcessResult flash = m_runner->run(nrfutilPath, arguments, OutputMode::Captured, m_flashBound,
        [this, &shown, &lastPercent](const QByteArray &line) {
            if (shown < kToolLinesShown)
                diag::line(QStringLiteral("nrfutil: ") + QString::fromUtf8(line));
            else if (shown == kToolLinesShown)
                diag::line("nrfutil: further output not shown");
            ++shown;
            if (const auto p = percentOf(line); p && *p != lastPercent) {
                lastPercent = *p;
                setProgress(QStringLiteral("Flashing"), *p);
            }
        });
    if (!flash.started) {
        appendMessage(QStringLiteral("Failed to run the updater executable: ") + flash.startError);
        return UpdateResult::ToolMissing;
    }

    // Success only when the tool says so by its exit status.
    if (flash.exitedCleanly()) {
        // The tool may end without printing a final 100, so the bar is completed here.
        setProgress(QStringLiteral("Flashing"), 100);
        appendMessage(QStringLiteral("Update successfully complete!"));
        appendMessage(QStringLiteral("Device will automatically reconnect in a few seconds."));
        // A clean exit only shows that the tool was content; the result of the run depends on what
        // the device itself reports.
        return verifyUpdate(product, port, selected_ver->version);
    }
    // The exit status is quoted only when none of the three flags is set.
    if (flash.stopped) {
        flashFailed(QStringLiteral("Update failed: nrfutil was stopped before it finished."), *devicePath);
    } else if (flash.timedOut) {
        flashFailed(QStringLiteral("Update failed: nrfutil did not finish within %1 and was stopped.")
                        .arg(boundText(m_flashBound)),
            *devicePath);
    } else if (flash.crashed) {
        flashFailed(QStringLiteral("Update failed: nrfutil crashed."), *devicePath);
    } else {
        flashFailed(
            QStringLiteral("Update failed: nrfutil exited with status %1.").arg(flash.exitCode), *devicePath);
    }
    return UpdateResult::Failed;
}

bool USBDeviceViewModel::stopHere(const QString &where)
{
    // Reads the request without clearing it; updateFirmware resets it at the start of the next
    // run.
    if (!m_stopRequested.load(std::memory_order_acquire))
        return false;
    appendMessage(QStringLiteral("Update stopped. ") + where);
    return true;
}

// The bootloader's type was recorded before flashing, so a second Update finds it as that type.
void USBDeviceViewModel::flashFailed(const QString &what, const QString &bootloaderPath)
{
    // Only what can be seen: the bootloader's node is still there, or it is not.
    if (QFile::exists(bootloaderPath)
        && usb->device_type.load(std::memory_order_acquire) == DeviceTypes::DFU) {
        appendMessage(
            what + QStringLiteral(" The device is still in update mode. Press Update to try again."));
    } else {
        appendMessage(what + whatToDo());
    }
}

// Waits for the device to return in normal mode and compares the version it reports with the one
// flashed. Both flags are cleared before the wait, as the monitor could not report the device
// otherwise and the wait would always time out.
UpdateResult USBDeviceViewModel::verifyUpdate(
    DeviceTypes type, const std::optional<QString> &port, const QString &version)
{
    using namespace std::chrono;
    // The monitor must see the device come back: it ignores arrivals while updating.
    usb->isUpdating.store(false, std::memory_order_release);
    usb->waitForDFU.store(false, std::memory_order_release);
    setProgress(QStringLiteral("Verifying"), -1);

    std::optional<QString> reported;
    // The return value is not needed: `reported` is filled only in the poll where every condition
    // holds, so an empty one means the time ran out.
    waitOnMain(m_verifyBound, [this, type, &port, &reported] {
        const DeviceTypes now = usb->device_type.load(std::memory_order_acquire);
        const auto info = usb->spm->device_info.get();
        // When the port is known, a device of the same type on another port does not count.
        // Without a known port, any device of that type is accepted.
        if (now != type || !usb->spm->isOpen.get() || !info->got_info || (port && usb->device_port != port))
            return false;
        reported = info->strFw_ver.get();
        m_lastComparedSerial = info->strSerial.get(); // its result is said here, not compared again
        return true;
    });
    if (!reported) {
        appendMessage(
            QStringLiteral("Warning: the device did not come back within %1 seconds. Unplug it, plug it "
                           "in again and check its firmware version.")
                .arg(duration_cast<seconds>(m_verifyBound).count()));
        return UpdateResult::NotVerified;
    }
    // Back in normal mode: there is no bootloader left to recover on that port.
    if (port)
        m_recovery.forget(*port);
    // Must be equal, not just newer or older: if 1.4.0 was flashed and the device reports 1.3.0,
    // the run ends as NotVerified.
    if (compareVersions(*reported, version) == 0) {
        appendMessage(QStringLiteral("Verified: the %1 now runs firmware %2.")
                          .arg(QLatin1String(toString(type)), *reported));
        return UpdateResult::Verified;
    }
    appendMessage(
        QStringLiteral("Warning: the device came back with firmware %1, not %2. Press Update to try "
                       "again; if it persists, save the log and send it to support.")
            .arg(*reported, version));
    return UpdateResult::NotVerified;
}
