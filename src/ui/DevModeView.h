#pragma once

#include "DevModePassword.h"
#include "Published.h"
#include "Threads.h"

#include <QLabel>
#include <QWidget>
#include <functional>
#include <memory>

class AppState;
class QLineEdit;
class StyledButton;

// One-line pop-up of the developer-mode panel: white text on translucent grey, rounded.
class PopupMessage : public QLabel {
    Q_OBJECT
public:
    static constexpr qreal backgroundOpacity = 0.8;
    explicit PopupMessage(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The developer-mode panel: a password field and the Enable/Disable buttons, whose enabled
// state follows the shared flag in every open panel. `handleDevModeEnabled` runs after every
// change of the flag this panel makes.
class DevModeView : public QWidget {
    Q_OBJECT
public:
    DevModeView(AppState &appState, std::function<void()> handleDevModeEnabled, DevModePassword password,
        QWidget *parent = nullptr);

    QLineEdit *passwordField() const { return m_passwordField; }
    StyledButton *enableButton() const { return m_enableButton; }
    StyledButton *disableButton() const { return m_disableButton; }
    bool showPopup() const { return m_showPopup; }
    // True from an Enable press until its password check has answered.
    bool isCheckingPassword() const { return m_checking; }
    QString popupMessage() const;

public Q_SLOTS:
    void enableDevMode();
    void disableDevMode();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void setPopup(const QString &message);
    void refreshButtons();
    void finishEnable(bool matches);

    AppState &m_appState;
    std::function<void()> m_handleDevModeEnabled;
    DevModePassword m_password;
    QLineEdit *m_passwordField;
    StyledButton *m_enableButton;
    StyledButton *m_disableButton;
    PopupMessage *m_popup;
    bool m_showPopup = false;
    bool m_checking = false;
    bool m_closed = false;
    observable::Subscription m_devModeSubscription;
    // The password checks of every open panel, one at a time in the order of the presses; the
    // last panel to go joins it, after its m_lifetime has dropped the answers still on their way.
    std::shared_ptr<threads::Pool> m_checks;
    threads::Lifetime m_lifetime;
};

// Opens a new, independent panel window (300 x 150, title bar and close button only, centred)
// that deletes itself when closed. Reads the password setting now.
DevModeView *openDevModePanel(AppState &appState, std::function<void()> handleDevModeEnabled);
DevModeView *openDevModePanel(
    AppState &appState, std::function<void()> handleDevModeEnabled, DevModePassword password);
