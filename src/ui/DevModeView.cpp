#include "DevModeView.h"

#include "AppState.h"
#include "ButtonStyles.h"
#include "Shapes.h"
#include "X11WindowTitle.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <functional>

namespace {
constexpr int popupPadding = 8;
constexpr QSize panelSize(300, 150);

// Main thread: the open panels' pool of password checks, made for the first of them.
std::shared_ptr<threads::Pool> sharedChecks()
{
    static std::weak_ptr<threads::Pool> shared;
    auto checks = shared.lock();
    if (!checks) {
        checks = std::make_shared<threads::Pool>(1);
        shared = checks;
    }
    return checks;
}
} // namespace

PopupMessage::PopupMessage(QWidget *parent)
    : QLabel(parent)
{
    setContentsMargins(popupPadding, popupPadding, popupPadding, popupPadding);
    setAlignment(Qt::AlignCenter);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Qt::white);
    setPalette(p);
}

void PopupMessage::paintEvent(QPaintEvent *event)
{
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(backgroundOpacity);
        painter.fillPath(continuousRoundedRect(rect(), 10), standardGrey());
    }
    QLabel::paintEvent(event);
}

DevModeView::DevModeView(
    AppState &appState, std::function<void()> handleDevModeEnabled, DevModePassword password, QWidget *parent)
    : QWidget(parent)
    , m_appState(appState)
    , m_handleDevModeEnabled(std::move(handleDevModeEnabled))
    , m_password(std::move(password))
    , m_passwordField(new QLineEdit(this))
    , m_enableButton(new StyledButton(tr("Enable Dev Mode"), CustomButtonStyle {}, this))
    , m_disableButton(new StyledButton(tr("Disable Dev Mode"), CustomButtonStyle {}, this))
    , m_popup(new PopupMessage(this))
    , m_checks(sharedChecks())
{
    m_passwordField->setObjectName(QStringLiteral("passwordField"));
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_passwordField->setPlaceholderText(tr("Enter Password"));
    m_passwordField->setAccessibleName(tr("Developer mode password"));
    m_enableButton->setAccessibleName(tr("Enable developer mode"));
    m_disableButton->setAccessibleName(tr("Disable developer mode"));
    setTabOrder(m_passwordField, m_enableButton);
    setTabOrder(m_enableButton, m_disableButton);
    m_passwordField->setContextMenuPolicy(Qt::NoContextMenu);
    // Nothing is connected to returnPressed: Return is not a shortcut for Enable.
    m_enableButton->setObjectName(QStringLiteral("enableButton"));
    m_disableButton->setObjectName(QStringLiteral("disableButton"));
    m_popup->setObjectName(QStringLiteral("popup"));
    m_popup->hide();

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_enableButton, 0, Qt::AlignVCenter);
    buttons->addWidget(m_disableButton, 0, Qt::AlignVCenter);
    buttons->addStretch();

    auto *column = new QVBoxLayout(this);
    column->addStretch();
    column->addWidget(m_passwordField);
    column->addLayout(buttons);
    column->addWidget(m_popup, 0, Qt::AlignHCenter);
    column->addStretch();

    connect(m_enableButton, &QAbstractButton::clicked, this, &DevModeView::enableDevMode);
    connect(m_disableButton, &QAbstractButton::clicked, this, &DevModeView::disableDevMode);

    m_devModeSubscription = m_appState.sinkDevModeEnabled([this](const bool &) { refreshButtons(); });
}

void DevModeView::refreshButtons()
{
    const bool enabled = m_appState.isDevModeEnabled();
    // While a password is being checked both wait for the answer.
    m_enableButton->setEnabled(!enabled && !m_checking);
    m_disableButton->setEnabled(enabled && !m_checking);
}

QString DevModeView::popupMessage() const
{
    return m_popup->text();
}

void DevModeView::setPopup(const QString &message)
{
    m_popup->setText(message);
    m_showPopup = true;
    m_popup->show();
    // Read out as it appears, as a pop-up is seen.
    QAccessibleEvent event(m_popup, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

void DevModeView::enableDevMode()
{
    if (m_checking)
        return;
    if (m_appState.isDevModeEnabled()) {
        setPopup(tr("Dev Mode already Enabled"));
        return;
    }
    // The key derivation takes a noticeable while by design: off the main thread, one at a time
    // (answers come back in the order of the presses), the answer handed back to the main thread
    // unless the panel has gone by then.
    m_checking = true;
    refreshButtons();
    m_checks->start(
        [this, password = m_password, typed = m_passwordField->text(), panel = m_lifetime.token()] {
            const bool matches = password.matches(typed);
            panel.toMain([this, matches] { finishEnable(matches); });
        });
}

void DevModeView::closeEvent(QCloseEvent *event)
{
    m_closed = true;
    QWidget::closeEvent(event);
}

void DevModeView::finishEnable(bool matches)
{
    // Closed while the check ran: the person has left the panel, nothing changes behind it.
    if (m_closed)
        return;
    m_checking = false;
    refreshButtons();
    // Another panel may have switched it on meanwhile.
    if (m_appState.isDevModeEnabled()) {
        setPopup(tr("Dev Mode already Enabled"));
        return;
    }
    if (!matches) {
        setPopup(tr("Wrong Password"));
        return;
    }
    m_appState.setDevModeEnabled(true);
    if (m_handleDevModeEnabled)
        m_handleDevModeEnabled();
    setPopup(tr("Dev Mode Enabled"));
}

void DevModeView::disableDevMode()
{
    if (m_checking || !m_appState.isDevModeEnabled())
        return;
    m_appState.setDevModeEnabled(false);
    if (m_handleDevModeEnabled)
        m_handleDevModeEnabled();
    setPopup(tr("Dev Mode Disabled"));
}

DevModeView *openDevModePanel(AppState &appState, std::function<void()> handleDevModeEnabled)
{
    return openDevModePanel(appState, std::move(handleDevModeEnabled), DevModePassword::fromSettings());
}

DevModeView *openDevModePanel(
    AppState &appState, std::function<void()> handleDevModeEnabled, DevModePassword password)
{
    auto *panel = new DevModeView(appState, std::move(handleDevModeEnabled), std::move(password));
    panel->setObjectName(QStringLiteral("DevModeWindow"));
    panel->setWindowFlags(
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFixedSize(panelSize);
    panel->show();
    x11::clearWindowTitle(panel);
    // Centre the frame, title bar included: its size is known once the window is shown.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = panel->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        panel->move(frame.topLeft());
    }
    panel->raise();
    panel->activateWindow();
    return panel;
}
