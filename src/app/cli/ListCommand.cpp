/*
 * Scans for devices, asking each for its identity, and prints them as one JSON document or as a
 * text table. The exit status depends only on whether something was found, so a device whose port
 * cannot be opened still counts as success.
 */
#include "Commands.h"
#include "Report.h"

#include <QJsonArray>
#include <algorithm>

namespace cli {

int listCommand(CommandContext &context)
{
    const QList<FoundDevice> devices = context.scan(AskIdentity::Yes);
    const int code = devices.isEmpty() ? NoDevice : Ok;
    Console &console = context.console();
    if (context.options().json) {
        QJsonArray a;
        for (const FoundDevice &d : devices)
            a.append(deviceJson(d));
        QJsonObject o;
        o[QStringLiteral("command")] = QStringLiteral("list");
        o[QStringLiteral("devices")] = a;
        context.writeDocument(o, code);
        return code;
    }
    if (devices.isEmpty()) {
        console.notice(QStringLiteral("No Corvellian or Tessaline is connected."));
        return code;
    }
    for (const QString &line : listTable(devices))
        console.out(line);
    // One hint serves the whole list, however many ports were denied; the affected rows carry
    // their own note from listTable().
    const bool denied
        = std::any_of(devices.cbegin(), devices.cend(), [](const FoundDevice &d) { return d.accessDenied; });
    if (denied) {
        console.notice(
            QStringLiteral("Some ports cannot be opened: install the udev rule "
                           "(70-corvellian-updater.rules) or join the dialout group, log in again and "
                           "replug the devices."));
    }
    return code;
}

} // namespace cli
