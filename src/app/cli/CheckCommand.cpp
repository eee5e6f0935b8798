/*
 * Runs one check: a device is chosen, a session is opened on it, and the result is printed once
 * the wait is over. The exit status comes from choosing or from the wait, never from the printing.
 * After a device is chosen, --json writes a document whatever the outcome, while the text form
 * needs a check that has run.
 */
#include "Commands.h"
#include "DeviceSession.h"
#include "Report.h"
#include "awsManager.h"

#include <QJsonArray>

namespace cli {

namespace {

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QString problemOf(const DeviceSession &session, const CheckResult &result)
{
    // A configuration problem is named before the check's own error, and also when the check is
    // complete.
    const QString configuration = session.engine().store().configurationProblem();
    if (!configuration.isEmpty())
        return configuration;
    return result.complete ? QString() : plainCause(result.error);
}

void printJson(CommandContext &context, const DeviceSession &session, const FoundDevice &device, int code)
{
    const CheckResult &result = session.check.get();
    QJsonObject o;
    o[QStringLiteral("command")] = QStringLiteral("check");
    o[QStringLiteral("interrupted")] = context.interrupted();
    o[QStringLiteral("device")] = deviceJson(device);
    o[QStringLiteral("images")] = imagesJson(result.images);
    o[QStringLiteral("latestRelease")]
        = result.newestRelease->loaded ? QJsonValue(result.newestRelease->version) : QJsonValue();
    o[QStringLiteral("updateAvailable")] = result.updateAvailable();
    // The flag counts only after a run, so a check that never started is not reported as complete.
    o[QStringLiteral("complete")] = result.run > 0 && result.complete;
    o[QStringLiteral("problem")] = textOrNull(problemOf(session, result));
    o[QStringLiteral("messages")] = QJsonArray::fromStringList(context.console().messages());
    context.writeDocument(o, code);
}

void printText(CommandContext &context, const CheckResult &result, const FoundDevice &device)
{
    Console &console = context.console();
    console.out(QString());
    // Serial number and firmware bring their own separators, so an unknown one leaves no stray
    // space or comma.
    console.out(
        QStringLiteral("%1%2 at %3%4:")
            .arg(typeName(device.type),
                device.serial.isEmpty() ? QString() : QStringLiteral(" ") + device.serial, device.where(),
                device.firmware.isEmpty() ? QString() : QStringLiteral(", firmware ") + device.firmware));
    if (result.images.isEmpty())
        console.out(QStringLiteral("  no firmware images listed"));
    for (const QString &line : imagesTable(result.images))
        console.out(QStringLiteral("  ") + line);
    // Verdicts without a case here print no closing line.
    switch (result.verdict) {
    case CheckVerdict::UpdateAvailable:
    case CheckVerdict::InUpdateMode:
        console.out(QStringLiteral("Update available: %1.").arg(result.newestRelease->version));
        break;
    case CheckVerdict::UpToDate:
        console.out(QStringLiteral("Up to date."));
        break;
    case CheckVerdict::NothingNewerSeen:
        console.out(QStringLiteral("No newer release among the images that could be listed."));
        break;
    default:
        break;
    }
}

} // namespace

int checkCommand(CommandContext &context)
{
    const Chosen chosen = chooseDevices(context);
    if (chosen.code != Ok)
        return chosen.code;
    // first() needs a non-empty list, so Ok has to mean that at least one device was chosen.
    const FoundDevice &found = chosen.devices.first();
    auto session = context.openSession(found);
    bool denied = false;
    // Connected before the wait, so a refusal during it is seen; refreshed() then gets the
    // outcome. The handler writes to a local variable, which must outlive this subscription.
    const observable::Subscription deniedWatch
        = session->accessDenied.connect([&denied](const QString &) { denied = true; });
    context.console().attach(*session);
    const int code = awaitDevice(context, *session, found, true);
    const FoundDevice device = refreshed(found, *session, denied);
    if (context.options().json)
        printJson(context, *session, device, code);
    else if (session->check.get().run > 0)
        printText(context, session->check.get(), device);
    // The console follows the session, so it stops before the session is given up.
    context.console().stopFollowing();
    context.letGo(session);
    return code;
}

} // namespace cli
