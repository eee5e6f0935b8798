#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <optional>

// Desktop notifications through the freedesktop notification service on the session bus
// (org.freedesktop.Notifications). Without a bus or a service nothing is shown; the program
// runs on.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr int callTimeoutMs = 3000;
    static constexpr qsizetype maxChars = 300;

    explicit DesktopNotifier(QObject *parent = nullptr);

    // Tests point it at a private bus; otherwise the session bus, connected on first use (a
    // start-up without an update never connects).
    void setConnection(const QDBusConnection &connection) { m_connection = connection; }

    // Asks the service to show `summary` with `body`; returns at once.
    void notify(const QString &summary, const QString &body);

Q_SIGNALS:
    // The service's answer: the notification's id, or 0 and why nothing was shown.
    void answered(uint id, const QString &error);

private:
    std::optional<QDBusConnection> m_connection;
};
