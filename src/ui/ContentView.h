#pragma once

#include "Published.h"
#include "aws_object.h"

#include <QLabel>
#include <QPointer>
#include <QRectF>
#include <QScrollBar>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <vector>

class QComboBox;
class QPropertyAnimation;
class QScrollArea;

class StyledButton;
class USBDeviceViewModel;

namespace contentview {

inline constexpr qreal windowWidth = 600;
inline constexpr qreal windowHeight = 400;

// The main window's frame, centred in a visible screen area of `visible` (the area's own origin
// is deliberately not added).
QRectF windowFrame(QSizeF visible);

// "Corvellian Updater - Version " and the application's version, "Unknown" when there is none.
QString windowTitle(const QString &applicationVersion);

// A picker item: the version, then the tags current, recommended, beta, internal that apply,
// in that order, in parentheses.
QString itemLabel(const aws_object &entry, const QString &strFw_ver, const QString &latestVersion);

} // namespace contentview

// "Connected" on green or "Disconnected" on red, rounded, with a thin black outline.
class ConnectionBadge : public QLabel {
    Q_OBJECT
public:
    explicit ConnectionBadge(QWidget *parent = nullptr);
    void setConnected(bool connected);
    bool isConnected() const { return m_connected; }
    QColor badgeColor() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_connected = false;
};

// The main window's content: the device's connection state and identity, the message log, the
// version picker and the Update button. It keeps no copies of the model's state: every
// announced change schedules one redraw that reads everything afresh.
class ContentView : public QWidget {
    Q_OBJECT
public:
    ContentView(USBDeviceViewModel &viewModel, const QString &resourcesDir, QWidget *parent = nullptr);
    ~ContentView() override;

    ConnectionBadge *connectionBadge() const { return m_badge; }
    QLabel *deviceLabel() const { return m_device; }
    QLabel *serialLabel() const { return m_serial; }
    QLabel *firmwareLabel() const { return m_firmware; }
    StyledButton *copyButton() const { return m_copy; }
    QLabel *messagesLabel() const { return m_messages; }
    QScrollArea *messagesArea() const { return m_scrollArea; }
    QComboBox *versionPicker() const { return m_picker; }
    StyledButton *updateButton() const { return m_update; }
    QLabel *logoLabel() const { return m_logo; }
    // Null until the message text is first shown.
    QScrollBar *scrollProxy() const { return m_scrollProxy; }
    bool isScrollAnimating() const;

    // Redraws now; normally a redraw is posted after each announced change.
    void refresh();

public Q_SLOTS:
    void copySerial();
    void requestUpdate();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void scheduleRefresh();
    void watchDeviceInfo();
    void refreshPicker();
    void setUpWindow();
    void scrollToEnd();

    USBDeviceViewModel &m_vm;
    QString m_resourcesDir;

    ConnectionBadge *m_badge;
    QLabel *m_device;
    QLabel *m_serial;
    StyledButton *m_copy;
    QLabel *m_firmware;
    QScrollArea *m_scrollArea;
    QLabel *m_messages;
    QLabel *m_logo;
    QComboBox *m_picker;
    StyledButton *m_update;

    QPointer<QScrollBar> m_scrollProxy;
    QPropertyAnimation *m_scrollAnimation;
    bool m_followEnd = false;
    bool m_refreshPending = false;
    bool m_messagesChanged = false;
    bool m_preselectionPending = false;
    QStringList m_pickerLabels;

    std::vector<observable::Subscription> m_subscriptions;
    std::vector<observable::Subscription> m_infoSubscriptions;
};
