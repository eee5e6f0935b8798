/*
 * Picks the devices a command works on and brings a session on each to the point where the command
 * can act. chooseDevices scans and narrows the result by --port or --all; awaitDevice then waits
 * for the device to appear in its session and after that for its identity or a finished listing.
 * Each step returns an exit status, and anything but Ok ends the sequence. A wait cut short by
 * Ctrl+C looks like a timeout, so interrupted() is checked before a timeout is reported.
 */
#include "Commands.h"
#include "DeviceSession.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace cli {

namespace {

// The monitor reports the device through the event loop; a device unplugged since the scan never comes.
constexpr auto kAppearBound = 15s;
// The listing's own bound (3 min) and the wait for the device's version, with room to spare.
constexpr auto kCheckBound = 5min;
// The device's identity, when nothing is listed for it.
constexpr auto kIdentityBound = 10s;

// Without --port an empty scan passes as Ok with nothing chosen; chooseDevices turns that into
// NoDevice. With --port the first match wins, however many devices are connected.
int chooseOne(CommandContext &context, const QList<FoundDevice> &devices, QList<FoundDevice> &chosen)
{
    const Options &o = context.options();
    if (o.port) {
        for (const FoundDevice &d : devices) {
            if (d.matches(*o.port)) {
                chosen = { d };
                return Ok;
            }
        }
        context.console().notice(
            QStringLiteral("No Corvellian or Tessaline at %1. Run \"corvellian-updater list\" to see what is "
                           "connected.")
                .arg(*o.port));
        return NoDevice;
    }
    if (devices.size() > 1) {
        context.console().notice(
            QStringLiteral("%1 devices are connected. Choose one with --port (see \"corvellian-updater "
                           "list\")%2.")
                .arg(devices.size())
                .arg(o.command == Command::Update ? QStringLiteral(", or use --all") : QString()));
        return Usage;
    }
    chosen = devices;
    return Ok;
}

// Takes every device, bootloaders of unknown type included. Without --type those are not refused
// here but one by one in nameBootloader, so the other devices can still be handled.
int chooseAll(CommandContext &context, const QList<FoundDevice> &devices, QList<FoundDevice> &chosen)
{
    chosen = devices;
    // One --type names one device: it must not be applied to bootloaders nobody can tell apart.
    const auto unrecorded = std::count_if(chosen.cbegin(), chosen.cend(),
        [](const FoundDevice &d) { return d.type == DeviceTypes::DFU && !d.remembered; });
    // One unrecorded bootloader beside three running devices passes, since --type is only used
    // where a session asks for a type. Two unrecorded ones are refused, as both would get the same
    // type.
    if (context.options().bootloaderType && unrecorded > 1) {
        context.console().notice(
            QStringLiteral("%1 devices are in update mode and it is not known which is which: --type would "
                           "apply to all of them. Update each with --port P --type T.")
                .arg(unrecorded));
        return Usage;
    }
    return Ok;
}

// The device has shown up in the session's monitor: Ok, or why not.
int awaitAppearance(CommandContext &context, DeviceSession &session, const FoundDevice &device)
{
    // The session starts without a device; a type other than None means its monitor has reported
    // one.
    const bool appeared
        = context.waitFor([&] { return session.device().type != DeviceTypes::None; }, kAppearBound, &session);
    // Comes before the timeout test, or Ctrl+C would be reported as a device that is gone.
    if (context.interrupted())
        return Interrupted;
    if (!appeared) {
        context.console().notice(
            QStringLiteral("The device at %1 is gone. Plug it in again and try again.").arg(device.where()));
        return NoDevice;
    }
    return Ok;
}

// A bootloader nobody named gets the type given with --type.
int nameBootloader(CommandContext &context, DeviceSession &session, const FoundDevice &device)
{
    if (!context.options().bootloaderType) {
        context.console().notice(
            QStringLiteral("The device at %1 is in update mode and it is not known which device it is. Give "
                           "--type corvellian or --type tessaline.")
                .arg(device.where()));
        return Usage;
    }
    // Returns without waiting for what the session does next; a caller that needs the listing has
    // to wait again.
    session.chooseBootloaderType(*context.options().bootloaderType);
    return Ok;
}

// For commands that need no listing. Running out of time is not an error: the command goes on with
// what the scan found.
int awaitIdentity(CommandContext &context, DeviceSession &session, const FoundDevice &device)
{
    const auto known = [&] {
        const ConnectedDevice d = session.device();
        const BootloaderState b = session.bootloader.get();
        // A device in update mode may never have its identity read, so it counts as known once its
        // type is set or the session has found that it must be asked for.
        return d.identityRead
            || (d.type == DeviceTypes::DFU && (b.typeNeeded || b.type != DeviceTypes::None));
    };
    context.waitFor(known, kIdentityBound, &session);
    if (context.interrupted())
        return Interrupted;
    if (session.bootloader.get().typeNeeded)
        return nameBootloader(context, session, device);
    return Ok;
}

} // namespace

Chosen chooseDevices(CommandContext &context)
{
    const Options &o = context.options();
    // A session reads each chosen device's identity; only devices --all may skip need it now.
    const QList<FoundDevice> devices = context.scan(o.all ? AskIdentity::Yes : AskIdentity::No);
    Chosen c;
    c.code = o.all ? chooseAll(context, devices, c.devices) : chooseOne(context, devices, c.devices);
    // The lists may be filled even when the code is not Ok, so callers go by the code.
    if (c.code != Ok)
        return c;
    if (c.devices.isEmpty()) {
        context.console().notice(
            QStringLiteral("No Corvellian or Tessaline is connected. Plug one in and try again."));
        // Finding nothing still produces the JSON document, holding the command's name and the
        // exit status.
        if (o.json) {
            QJsonObject doc;
            doc[QStringLiteral("command")] = commandName(o.command);
            context.writeDocument(doc, NoDevice);
        }
        c.code = NoDevice;
    }
    return c;
}

// With `listing` false only the identity is awaited, and neither nrfutil nor the store's answer
// matters.
int awaitDevice(CommandContext &context, DeviceSession &session, const FoundDevice &device, bool listing)
{
    if (const int code = awaitAppearance(context, session, device); code != Ok)
        return code;
    if (!listing)
        return awaitIdentity(context, session, device);
    // Only an update is stopped by the missing tool; other commands can still show what the store
    // offers.
    if (session.engine().nrfutilPath().isEmpty()) {
        if (context.options().command == Command::Update) {
            context.console().notice(QStringLiteral(
                "nrfutil was not found in the updater's resources. Reinstall Corvellian Updater "
                "or place Nordic's nrfutil there (see man corvellian-updater), then try again."));
            return ToolMissing;
        }
        // Without the tool the session checks nothing on its own: ask as the monitor would.
        const ConnectedDevice d = session.device();
        // A bootloader goes in by its port because its type may still be unknown; a running device
        // is listed by its type.
        if (d.type == DeviceTypes::DFU)
            session.handleBootloaderConnected(d.port);
        else
            session.handleListingVersions(d.type);
    }
    const auto checked = [&] { return session.check.get().run > 0; };
    // A needed type ends the wait early: no listing comes until the type is given, and the full 5
    // minutes would pass for nothing.
    context.waitFor([&] { return checked() || session.bootloader.get().typeNeeded; }, kCheckBound, &session);
    if (context.interrupted())
        return Interrupted;
    // A check that has finished outranks a type still asked for. Otherwise the type is named and a
    // second wait starts with its own full bound, so the two can take up to 10 minutes together.
    if (!checked() && session.bootloader.get().typeNeeded) {
        if (const int code = nameBootloader(context, session, device); code != Ok)
            return code;
        context.waitFor(checked, kCheckBound, &session);
        if (context.interrupted())
            return Interrupted;
    }
    if (!checked()) {
        context.console().notice(QStringLiteral(
            "The firmware store did not answer in time. Check the internet connection and try again."));
        return StoreProblem;
    }
    const CheckResult &result = session.check.get();
    // Looked at before `complete`, so a device that went away during the check is not reported as
    // a store problem.
    if (result.verdict == CheckVerdict::NoDevice)
        return NoDevice;
    // An incomplete listing gives StoreProblem although a check result exists.
    return result.complete ? Ok : StoreProblem;
}

FoundDevice refreshed(const FoundDevice &device, const DeviceSession &session, bool accessDenied)
{
    FoundDevice d = device;
    // Once denied stays denied: a later success does not clear what the scan saw.
    d.accessDenied = d.accessDenied || accessDenied;
    const ConnectedDevice now = session.device();
    // Without a fresh identity, as for a device now in update mode, the serial and firmware from
    // the scan are kept and not overwritten with empty values.
    if (now.identityRead) {
        d.serial = now.serial;
        d.firmware = now.firmware;
    }
    return d;
}

} // namespace cli
