#include "AppState.h"
#include "MainQueue.h"
#include "USBDeviceViewModel.h"
#include "Versions.h"

void USBDeviceViewModel::checkForUpdates(DeviceTypes deviceType)
{
    // The monitor's field decides, not the argument: any recognised device (DFU too) passes.
    if (usb->device_type.load(std::memory_order_acquire) == DeviceTypes::None) {
        appendMessage(QStringLiteral("----------------------------------"));
        appendMessage(QStringLiteral("Please plug in a device."));
        appendMessage(QStringLiteral("Ensure you are using a USB-A to USB-C cable to connect your device."));
        appendMessage(
            QStringLiteral("If your Mac only has USB-C ports then a USB-C to USB-A adaptor is required."));
        appendMessage(QStringLiteral("----------------------------------"));
        return;
    }

    mainqueue::runAndWait([this] {
        appendMessage(QStringLiteral("Fetching files."));
        update_available = false;
        if (AppState::shared().isDevModeEnabled())
            appendMessage(QStringLiteral("Dev mode ON."));
    });

    const QList<aws_object> files = aws->listFirmware(deviceType);
    mainqueue::runAndWait([this, &files] { filesWithVersion = files; });

    for (const aws_object &entry : files) {
        if (entry->releaseType == QLatin1String("release")) {
            mainqueue::runAndWait([this, &entry] {
                latest_ver = entry;
                reportLatestRelease();
            });
            return;
        }
    }
}

void USBDeviceViewModel::reportLatestRelease()
{
    const QString latest = latest_ver.get()->version;
    appendMessage(QStringLiteral("Latest release version = ") + latest);
    const int r = compareVersions(latest, usb->spm->device_info.get()->strFw_ver.get());
    // An image exists that can be flashed, newer or not.
    update_available = true;
    appendMessage(
        r > 0 ? QStringLiteral("\tUpdate available!") : QStringLiteral("\tDevice already up to date!"));
}
