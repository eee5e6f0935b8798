#pragma once

#include "CheckResult.h"
#include "DeviceSession.h"
#include "Logo.h"
#include "Published.h"
#include "UpdateRun.h"

#include <QLabel>
#include <QPointer>
#include <QRectF>
#include <QScrollBar>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

class QComboBox;
class QHBoxLayout;
class QMessageBox;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;
struct SupportLogInputs;

class DesktopNotifier;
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

// A picker item: the version, then those of the tags current, recommended, beta, internal the
// check gave it, in that order, in parentheses.
QString itemLabel(const CheckedImage &image);

// What screen readers hear for the progress bar: the step, and how far it is when known.
QString progressDescription(const QString &step, int percent);

// What a desktop notification says of how an update run ended.
struct UpdateOutcome {
    bool succeeded = false;
    QString summary;
    QString body;
};
UpdateOutcome updateOutcome(const RunOutcome &run);

// What the Device field shows for a device name of the model ("Disconnected", "Corvellian",
// "Tessaline", "DFU"), in the user's language; any other name as it is.
QString deviceDisplayName(const QString &name);

// The device panel's line while no device is there: how to connect one or, when one was found
// that this user may not open, how to get access. Empty while a device is in use.
QString devicePanelHint(bool deviceInUse, bool accessDenied);

// The message log as the window shows it: each line in the user's language, then a line feed.
// Under no translator it is the model's English `messages`, character for character.
QString messageLogText(const QList<LogLine> &lines);

// The log's tab stop in average characters: a line's leading tab is an indent, not a column.
inline constexpr int messageTabStopChars = 4;

// Asks where to save the log, starting at `suggestedPath`; empty when the user cancels.
using SaveLogChooser = std::function<QString(QWidget *parent, const QString &suggestedPath)>;

} // namespace contentview

// "Connected" on green or "Disconnected" on red, rounded, with a thin black outline.
class ConnectionBadge : public QLabel {
    Q_OBJECT
public:
    explicit ConnectionBadge(QWidget *parent = nullptr);
    void setConnected(bool connected);
    bool isConnected() const { return m_connected; }
    QColor badgeColor() const;
    static QColor textColor() { return Qt::black; }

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
    QWidget *progressRow() const { return m_progressRow; }
    QLabel *progressLabel() const { return m_progressStep; }
    QProgressBar *progressBar() const { return m_progressBar; }
    QWidget *bootloaderRow() const { return m_bootloaderRow; }
    QLabel *bootloaderQuestion() const { return m_bootloaderQuestion; }
    QComboBox *bootloaderPicker() const { return m_bootloaderPicker; }
    QPushButton *saveLogButton() const { return m_saveLog; }
    // The device panel's line for an empty panel; hidden while a device is in use.
    QLabel *devicePanelHintLabel() const { return m_hint; }
    // Null until the message text is first shown.
    QScrollBar *scrollProxy() const { return m_scrollProxy; }
    bool isScrollAnimating() const;
    // Tells the desktop how an update ended while the window was not active.
    DesktopNotifier *notifier() const { return m_notifier; }
    // The last run's ending, as read from the log.
    const contentview::UpdateOutcome &lastOutcome() const { return m_lastOutcome; }

    // Redraws now; normally a redraw is posted after each announced change.
    void refresh();

    // Replaces the save dialog (tests save without one).
    void setSaveLogChooser(contentview::SaveLogChooser chooser) { m_chooseLogPath = std::move(chooser); }
    // The device's part of the saved log, read from the model now.
    SupportLogInputs supportLogInputs() const;

public Q_SLOTS:
    void copySerial();
    void requestUpdate();
    // Asks for a place and writes the log there; a failure is shown in a message box.
    void saveLog();

Q_SIGNALS:
    // The log was written to `path` (the shell confirms it in the status bar).
    void logSaved(const QString &path);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The constructor's steps: each area of the window, then the wiring.
    void nameWidgets();
    QWidget *buildDetails();
    QWidget *buildMessages();
    QWidget *buildLeftColumn();
    QVBoxLayout *buildRightColumn();
    QHBoxLayout *buildPickerRow();
    QWidget *buildProgressRow();
    QWidget *buildBootloaderRow();
    void setReadingOrder();
    void wireControls();
    void wireModel();

    void scheduleRefresh();
    void refreshPicker(const ConnectedDevice &device);
    void setUpWindow();
    void scrollToEnd();
    void refreshProgress();
    void refreshBootloaderQuestion();
    void refreshDevicePanel(const ConnectedDevice &device);
    void showMessages(const QString &text);
    void applyMessageTabStop();
    void reportRunEnd(const RunOutcome &run);
    // A run found a bootloader it cannot tie to the device by its USB port: ask the user.
    void askAboutBootloader(const BootloaderQuestion &question);
    // A run asks whether to flash a developer's image no trusted key vouches for.
    void askAboutUnsignedImage(const UnsignedImageQuestion &question);

    USBDeviceViewModel &m_vm;
    QString m_resourcesDir;

    ConnectionBadge *m_badge;
    QLabel *m_device;
    QLabel *m_serial;
    StyledButton *m_copy;
    QLabel *m_firmware;
    QScrollArea *m_scrollArea;
    QLabel *m_messages;
    LogoLabel *m_logo;
    QComboBox *m_picker;
    StyledButton *m_update;
    QWidget *m_progressRow;
    QLabel *m_progressStep;
    QProgressBar *m_progressBar;
    QWidget *m_bootloaderRow;
    QLabel *m_bootloaderQuestion;
    QComboBox *m_bootloaderPicker;
    QPushButton *m_saveLog;
    QLabel *m_hint;
    DesktopNotifier *m_notifier;
    contentview::SaveLogChooser m_chooseLogPath;

    QPointer<QScrollBar> m_scrollProxy;
    QPropertyAnimation *m_scrollAnimation;
    bool m_followEnd = false;
    bool m_windowSetUp = false;
    contentview::UpdateOutcome m_lastOutcome;
    QPointer<QMessageBox> m_questionBox;
    bool m_asked = false; // the run's question is shown (or was answered)
    QPointer<QMessageBox> m_unsignedBox;
    bool m_unsignedAsked = false;
    bool m_refreshPending = false;
    qsizetype m_shownLines = 0;
    bool m_preselectionPending = false;
    // An Update press waiting on the main queue: a second press must not start a second run.
    bool m_updatePressed = false;
    QStringList m_pickerLabels;
    // A device was found but this user may not open it; cleared once a port opens.
    bool m_accessDenied = false;

    std::vector<observable::Subscription> m_subscriptions;
};
