/*
 * Sends one Notify call over D-Bus per request and reports the result through the answered signal.
 * The reply arrives later on the event loop, through a watcher that is a child of the notifier, so
 * destroying the notifier drops the answer. Without a bus the signal fires inside notify itself,
 * so receivers must be connected before the call.
 */
#include "DesktopNotifier.h"

#include "Diag.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString appId = QStringLiteral("com.corvellian.Updater");
} // namespace

DesktopNotifier::DesktopNotifier(QObject *parent)
    : QObject(parent)
{
}

void DesktopNotifier::notify(const QString &summary, const QString &body)
{
    const QDBusConnection bus = m_connection ? *m_connection : QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        diag::line(QStringLiteral("No desktop notification: no session bus"));
        Q_EMIT answered(0, QStringLiteral("no session bus"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), appId);
    // The notification specification types urgency as a byte, hence the uchar; 1 is normal.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));
    // Order and types follow the Notify signature. Id 0 replaces no earlier notification, and -1
    // leaves the display time to the service.
    call << tr("Corvellian Updater") << uint(0) << appId << summary.left(maxChars) << body.left(maxChars)
         << QStringList() << hints << int(-1);
    // Asynchronous and bounded: a missing or hung service costs the window nothing.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        // Deferred, because the watcher is still emitting and is read just below.
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            diag::line(QStringLiteral("No desktop notification: ") + reply.error().name());
            Q_EMIT answered(0, reply.error().name());
            return;
        }
        Q_EMIT answered(reply.value(), QString());
    });
}
