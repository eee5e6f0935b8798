#include "Diag.h"
#include "MainQueue.h"
#include "USBDeviceViewModel.h"

#include <QFile>
#include <QUrl>
#include <algorithm>

namespace {

QString whatToDo()
{
    return QStringLiteral(" Reconnect your device and press Update again.");
}

QString boundText(std::chrono::milliseconds bound)
{
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(bound).count();
    if (minutes >= 1)
        return QStringLiteral("%1 minute%2").arg(minutes).arg(minutes == 1 ? "" : "s");
    return QStringLiteral("%1 seconds").arg(std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

} // namespace

void USBDeviceViewModel::updateFirmware(const QString &version)
{
    mainqueue::runAndWait([this] { update_available = false; });
    startTask([this, version] {
        runUpdate(version);
        stopUpdating();
    });
}

// Every return ends the run; the caller then stops updating.
void USBDeviceViewModel::runUpdate(const QString &version)
{
    const DeviceTypes type = usb->device_type.load(std::memory_order_acquire);
    if (type == DeviceTypes::None) {
        appendMessage(QStringLiteral("----------------------------------"));
        appendMessage(QStringLiteral("No device plugged in!"));
        appendMessage(QStringLiteral("Ensure you are using a USB-A to USB-C cable to connect your device."));
        appendMessage(
            QStringLiteral("If your Mac only has USB-C ports then a USB-C to USB-A adaptor is required."));
        appendMessage(QStringLiteral("----------------------------------"));
        return;
    }

    // The list belongs to the main thread; take a copy there.
    QList<aws_object> files;
    mainqueue::runAndWait([this, &files] { files = filesWithVersion.get(); });
    const auto found = std::find_if(
        files.cbegin(), files.cend(), [&](const aws_object &e) { return e->version == version; });
    if (found == files.cend()) {
        appendMessage(QStringLiteral("Error finding selected version"));
        return;
    }
    selected_ver = *found;

    if (type != selected_ver->type) {
        appendMessage(QStringLiteral("--------------------"));
        appendMessage(QStringLiteral("Selected firmware and plugged in device type do not match!"));
        appendMessage(QStringLiteral("Please press check for updates again."));
        appendMessage(QStringLiteral("--------------------"));
        return;
    }

    appendMessage(QStringLiteral("-------------------------"));
    appendMessage(QStringLiteral("Starting pre-checks. Please wait."));
    if (!checkNrfutil()) {
        appendMessage(QStringLiteral("--------------------"));
        appendMessage(QStringLiteral("Nrfutil not found."));
        appendMessage(QStringLiteral("Please reinstall this updater and try again."));
        appendMessage(QStringLiteral("If this issue persists please email corvellian."));
        appendMessage(QStringLiteral("--------------------"));
        return;
    }
    appendMessage(QStringLiteral("Pre-checks passed! Continuing..."));

    bool releaseKnown = false;
    mainqueue::runAndWait([this, &releaseKnown] { releaseKnown = latest_ver.get()->loaded; });
    if (!releaseKnown)
        return;

    const FirmwareDownload download = aws->downloadFirmware(selected_ver->filename);
    if (download.failed() || !download.location) {
        appendMessage(QStringLiteral(
            "Error downloading firmware image. Ensure you are connected to the internet and try again."));
        return;
    }
    const QString imagePath = *download.location;
    const QString url = imagePath.isEmpty() ? QString() : QUrl::fromLocalFile(imagePath).toString();
    diag::line(QStringLiteral("File url = ") + url);
    diag::line(QStringLiteral("File url length = ") + QString::number(url.size()));
    if (url.isEmpty()) {
        appendMessage(QStringLiteral("Error getting firmware update image (zero length path)"));
        return;
    }

    if (!usb->enterDFUMode()) {
        appendMessage(QStringLiteral("Timeout waiting for DFU boot.  Please reset device and try again."));
        return;
    }

    usb->isUpdating.store(true, std::memory_order_release);
    diag::line("IS UPDATING");

    // device_path was published before device_type: load the type first.
    (void)usb->device_type.load(std::memory_order_acquire);
    const std::optional<QString> devicePath = usb->device_path;
    if (!devicePath) {
        appendMessage(QStringLiteral("Error: Unable to connnect to DFU enabled device. Please try again."));
        return;
    }
    appendMessage(QStringLiteral("Connection established. Device will show as DFU"));
    diag::line("Connection established to DFU.");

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

    const ProcessResult flash = m_runner->run(nrfutilPath, arguments, OutputMode::Inherited, m_flashBound);
    if (!flash.started) {
        appendMessage(QStringLiteral("Failed to run the updater executable: ") + flash.startError);
        return;
    }

    // Success only when the tool says so by its exit status.
    if (flash.exitedCleanly()) {
        appendMessage(QStringLiteral("Update successfully complete!"));
        appendMessage(QStringLiteral("Device will automatically reconnect in a few seconds."));
    } else if (flash.timedOut) {
        appendMessage(QStringLiteral("Update failed: nrfutil did not finish within %1 and was stopped.")
                          .arg(boundText(m_flashBound))
            + whatToDo());
    } else if (flash.crashed) {
        appendMessage(QStringLiteral("Update failed: nrfutil crashed.") + whatToDo());
    } else {
        appendMessage(
            QStringLiteral("Update failed: nrfutil exited with status %1.").arg(flash.exitCode) + whatToDo());
    }

    QFile image(imagePath);
    if (image.remove())
        diag::line(QStringLiteral("File successfully deleted: ") + imagePath);
    else
        diag::line(QStringLiteral("Error deleting file: ") + image.errorString());
}
