/*
 * Lists the firmware images for the plugged-in device and tells the user whether its version is
 * behind the newest release. Listing and waiting happen on the calling thread, while shared state
 * changes in blocks run through the main queue. The list is stored first, then the device gets a
 * bounded time to give its identity, and only then are the versions compared. A listing cut short
 * can still show a newer release, but it cannot prove the device up to date.
 */
#include "AppState.h"
#include "Diag.h"
#include "MainQueue.h"
#include "USBDeviceViewModel.h"
#include "Versions.h"

#include <thread>

void USBDeviceViewModel::checkForUpdates(DeviceTypes deviceType)
{
    (void)runCheck(deviceType);
}

CheckOutcome USBDeviceViewModel::runCheck(DeviceTypes deviceType)
{
    // The monitor's field decides, not the argument: any recognised device (DFU too) passes.
    if (usb->device_type.load(std::memory_order_acquire) == DeviceTypes::None) {
        appendMessage(QStringLiteral("----------------------------------"));
        appendMessage(QStringLiteral("Please plug in a device."));
        appendMessage(QStringLiteral("Ensure you are using a USB-A to USB-C cable to connect your device."));
        appendMessage(
            QStringLiteral("If your Mac only has USB-C ports then a USB-C to USB-A adaptor is required."));
        appendMessage(QStringLiteral("----------------------------------"));
        return { 0, DeviceTypes::None, false, {} };
    }

    // The flag is cleared before the listing starts, so a check that finds no release leaves it
    // false.
    mainqueue::runAndWait([this] {
        appendMessage(QStringLiteral("Fetching files."));
        update_available = false;
        if (AppState::shared().isDevModeEnabled())
            appendMessage(QStringLiteral("Dev mode ON."));
    });

    ListingOutcome outcome;
    const QList<aws_object> files = aws->listFirmware(deviceType, &outcome);
    const QString cause = outcome.complete ? QString() : plainCause(outcome.error);
    const CheckOutcome result { 0, deviceType, outcome.complete, outcome.error };
    // Stored even when the listing is incomplete or holds no release, because updateFirmware looks
    // up the chosen version in this list.
    mainqueue::runAndWait([this, &files] { filesWithVersion = files; });

    // The first "release" entry is taken as the latest, so the result depends on listFirmware
    // returning newest first.
    for (const aws_object &entry : files) {
        if (entry->releaseType == QLatin1String("release")) {
            waitForIdentity(deviceType);
            mainqueue::runAndWait([this, &entry, deviceType, &outcome, &cause] {
                latest_ver = entry;
                reportLatestRelease(deviceType, outcome.complete, cause);
            });
            return result;
        }
    }
    // Nothing to compare: without a line the user would wait for a result that never comes.
    if (!outcome.complete) {
        appendMessage(QStringLiteral("Could not list the firmware images: %1. Check the internet connection "
                                     "and the settings, then unplug the device and plug it in again.")
                          .arg(cause));
    }
    return result;
}

// Running out of time is no error here: reportLatestRelease reads the state afresh and says if the
// version is still unknown.
void USBDeviceViewModel::waitForIdentity(DeviceTypes listedType)
{
    // Only a device of the listed type, connected and not yet answered, is worth waiting for.
    waitOnMain(m_identityBound, [this, listedType] {
        return usb->device_type.load(std::memory_order_acquire) != listedType || !usb->spm->isOpen.get()
            || usb->spm->device_info.get()->got_info;
    });
}

// Polls `done` on the main thread and sleeps on the calling one, which leaves the main thread free
// between polls. The condition is tested at least once, even with a zero bound, and before the
// deadline. With a bound of 120 ms the polls fall at about 0, 50, 100 and 150 ms, so the wait can
// overrun slightly.
bool USBDeviceViewModel::waitOnMain(std::chrono::milliseconds bound, const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        bool holds = false;
        mainqueue::runAndWait([&] { holds = done(); });
        if (holds || std::chrono::steady_clock::now() >= deadline)
            return holds;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void USBDeviceViewModel::reportLatestRelease()
{
    reportLatestRelease(latest_ver.get()->type, true, QString());
}

void USBDeviceViewModel::reportLatestRelease(DeviceTypes listedType, bool complete, const QString &cause)
{
    const QString latest = latest_ver.get()->version;
    appendMessage(QStringLiteral("Latest release version = ") + latest);
    // An image exists that can be flashed, newer or not.
    update_available = true;

    const DeviceTypes connected = usb->device_type.load(std::memory_order_acquire);
    const std::shared_ptr<DeviceInfo> info = usb->spm->device_info.get();
    // Tested before the type comparison: a bootloader shows as DFU, not as its product, and would
    // otherwise be reported as a changed device.
    if (connected == DeviceTypes::DFU) {
        appendMessage(
            QStringLiteral("\tThe device is in update mode. Choose the firmware and press Update."));
        return;
    }
    if (connected != listedType) {
        appendMessage(
            QStringLiteral("\tThe device was changed during the check; this result is not for it."));
        return;
    }
    if (!info->got_info) {
        appendMessage(
            QStringLiteral("\tCould not read the device's firmware version, so it is not known whether "
                           "it is up to date. Unplug the device, plug it in again and wait for its "
                           "version to show."));
        return;
    }
    // Set only when a comparison really takes place; the returns above leave the earlier serial
    // standing.
    m_lastComparedSerial = info->strSerial.get();
    const int r = compareVersions(latest, info->strFw_ver.get());
    if (r > 0)
        appendMessage(QStringLiteral("\tUpdate available!"));
    else if (complete)
        appendMessage(QStringLiteral("\tDevice already up to date!"));
    else
        appendMessage(QStringLiteral("\tNo newer release was found, but not every image could be listed: %1. "
                                     "Unplug the device and plug it in again to check again.")
                          .arg(cause));
}
