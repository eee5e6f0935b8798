/*
 * Decides what a finished listing means for the connected device and words it for the log.
 * evaluateCheck() works only from its input: it finds the newest release, derives the verdict,
 * tags each image and picks the one to offer. checkLines() then turns that result into messages
 * without deciding anything again. No state is kept between calls, so the session can evaluate the
 * same list anew when a device's identity arrives later.
 */
#include "CheckResult.h"

#include "Versions.h"

namespace {

// The order of the tests matters: each one relies on the earlier ones having failed, and the
// version comparison comes last because it needs a loaded release and a known firmware version.
CheckVerdict verdictOf(const CheckInput &in, const aws_object &release)
{
    if (in.listed == DeviceTypes::None)
        return CheckVerdict::NoDevice;
    if (!release->loaded)
        return CheckVerdict::NoRelease;
    // Must precede the type comparison: a bootloader is listed under its product's type, so DFU
    // would otherwise read as a changed device.
    if (in.connected == DeviceTypes::DFU)
        return CheckVerdict::InUpdateMode;
    if (in.connected != in.listed)
        return CheckVerdict::DeviceChanged;
    if (!in.identityRead || in.firmware.isEmpty())
        return CheckVerdict::VersionUnknown;
    if (orderVersions(release->version, in.firmware) == VersionOrder::Newer)
        return CheckVerdict::UpdateAvailable;
    // An incomplete listing may have missed a newer image, so it cannot prove the device up to
    // date.
    return in.complete ? CheckVerdict::UpToDate : CheckVerdict::NothingNewerSeen;
}

} // namespace

QStringList imageTags(const aws_object &entry, const aws_object &newestRelease, const QString &firmware)
{
    QStringList tags;
    if (!entry->releaseType.isEmpty())
        tags << entry->releaseType;
    // Two keys may carry the same release: both are the recommended image.
    if (newestRelease->loaded
        && (entry.sameEntry(newestRelease)
            || (entry->version == newestRelease->version
                && entry->releaseType == newestRelease->releaseType)))
        tags << QLatin1String(kRecommendedTag);
    // An unknown firmware version is passed as an empty string, and then no image is tagged as
    // current.
    if (!firmware.isEmpty() && orderVersions(entry->version, firmware) == VersionOrder::Same)
        tags << QLatin1String(kCurrentTag);
    return tags;
}

CheckResult evaluateCheck(const CheckInput &in, int run)
{
    CheckResult r;
    r.run = run;
    r.listed = in.listed;
    // With no device nothing was listed, so the result is not complete whatever the input says.
    r.complete = in.listed != DeviceTypes::None && in.complete;
    r.error = in.error;
    r.serial = in.identityRead ? in.serial : QString();
    // A version read from a device of another type is dropped, or it could tag an image of the
    // listed type as current.
    r.firmware = in.identityRead && in.connected == in.listed ? in.firmware : QString();
    // Set before the verdict and the tags, which both depend on it.
    r.newestRelease = newestRelease(in.entries);
    r.verdict = verdictOf(in, r.newestRelease);
    for (const aws_object &e : in.entries)
        r.images.append({ e, imageTags(e, r.newestRelease, r.firmware) });
    if (!in.toFinish.isEmpty()) {
        // When the interrupted version is no longer listed this gives -1, and the search below
        // falls back to the newest release.
        r.offered = r.indexOf(in.toFinish);
        r.offeredToFinish = r.offered >= 0;
    }
    // The condition on offered skips the loop when an image to finish was found, and ends it at
    // the first match otherwise.
    for (int i = 0; r.offered < 0 && i < r.images.size(); ++i) {
        if (r.images[i].entry.sameEntry(r.newestRelease))
            r.offered = i;
    }
    return r;
}

QList<LogLine> checkLines(const CheckResult &r)
{
    // Without a release there is nothing to report here; the session words a failed listing
    // itself.
    if (!r.newestRelease->loaded)
        return {};
    QList<LogLine> lines { LogLine(
        QT_TRANSLATE_NOOP("Messages", "Latest release version = %1"), { r.newestRelease->version }) };
    switch (r.verdict) {
    case CheckVerdict::InUpdateMode:
        lines << LogLine(QT_TRANSLATE_NOOP("Messages",
                             "\tThe device is in update mode. Choose the firmware and press Update."))
                     .onTerminal("\tThe device is in update mode.");
        break;
    case CheckVerdict::DeviceChanged:
        lines << LogLine(QT_TRANSLATE_NOOP(
            "Messages", "\tThe device was changed during the check; this result is not for it."));
        break;
    case CheckVerdict::VersionUnknown:
        lines << LogLine(
            QT_TRANSLATE_NOOP("Messages",
                "\tCould not read the device's firmware version, so it is not known whether it is up "
                "to date. Unplug the device, plug it in again and wait for its version to show."))
                     .onTerminal(
                         "\tCould not read the device's firmware version, so it is not known whether it "
                         "is up to date.");
        break;
    case CheckVerdict::UpdateAvailable:
        lines << LogLine(QT_TRANSLATE_NOOP("Messages", "\tUpdate available!"));
        break;
    case CheckVerdict::UpToDate:
        lines << LogLine(QT_TRANSLATE_NOOP("Messages", "\tDevice already up to date!"));
        break;
    case CheckVerdict::NothingNewerSeen:
        // Both wordings use %1 for the cause, so the one argument serves the window and the
        // terminal.
        lines << LogLine(QT_TRANSLATE_NOOP("Messages",
                             "\tNo newer release was found, but not every image could be listed: %1. "
                             "Unplug the device and plug it in again to check again."),
            { plainCause(r.error) })
                     .onTerminal("\tNo newer release was found, but not every image could be listed: %1.");
        break;
    // These add no verdict line of their own.
    case CheckVerdict::NotChecked:
    case CheckVerdict::NoDevice:
    case CheckVerdict::NoRelease:
        break;
    }
    return lines;
}

// Keeps the order of images, so an index such as offered is valid in this list too. The session
// feeds it back into evaluateCheck() to judge the same listing again.
QList<aws_object> CheckResult::entries() const
{
    QList<aws_object> all;
    all.reserve(images.size());
    for (const CheckedImage &i : images)
        all.append(i.entry);
    return all;
}

int CheckResult::indexOf(const QString &version) const
{
    for (int i = 0; i < images.size(); ++i) {
        if (images[i].entry->version == version)
            return i;
    }
    // Callers rely on the negative value: evaluateCheck() tests it to tell whether the interrupted
    // version is listed.
    return -1;
}

// Stable words, not translated. The session's diagnostic line replaces the hyphens with spaces, so
// "up-to-date" is logged as "up to date".
const char *toString(CheckVerdict verdict)
{
    switch (verdict) {
    case CheckVerdict::NotChecked:
        return "not-checked";
    case CheckVerdict::NoDevice:
        return "no-device";
    case CheckVerdict::NoRelease:
        return "no-release";
    case CheckVerdict::UpdateAvailable:
        return "update-available";
    case CheckVerdict::UpToDate:
        return "up-to-date";
    case CheckVerdict::NothingNewerSeen:
        return "incomplete";
    case CheckVerdict::VersionUnknown:
        return "version-unknown";
    case CheckVerdict::InUpdateMode:
        return "in-update-mode";
    case CheckVerdict::DeviceChanged:
        return "device-changed";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new verdict is not handled.
    return "";
}
