#include "DevModeView.h"

#include "AppState.h"
#include "ButtonStyles.h"
#include "Shapes.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

namespace {
constexpr int popupPadding = 8;
constexpr QSize panelSize(300, 150);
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
    , m_enableButton(new StyledButton(QStringLiteral("Enable Dev Mode"), CustomButtonStyle {}, this))
    , m_disableButton(new StyledButton(QStringLiteral("Disable Dev Mode"), CustomButtonStyle {}, this))
    , m_popup(new PopupMessage(this))
{
    m_passwordField->setObjectName(QStringLiteral("passwordField"));
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_passwordField->setPlaceholderText(QStringLiteral("Enter Password"));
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

    m_devModeSubscription = m_appState.sinkDevModeEnabled([this](const bool &enabled) {
        m_enableButton->setEnabled(!enabled);
        m_disableButton->setEnabled(enabled);
    });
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
}

void DevModeView::enableDevMode()
{
    if (m_appState.isDevModeEnabled()) {
        setPopup(QStringLiteral("Dev Mode already Enabled"));
        return;
    }
    if (!m_password.matches(m_passwordField->text())) {
        setPopup(QStringLiteral("Wrong Password"));
        return;
    }
    m_appState.setDevModeEnabled(true);
    if (m_handleDevModeEnabled)
        m_handleDevModeEnabled();
    setPopup(QStringLiteral("Dev Mode Enabled"));
}

void DevModeView::disableDevMode()
{
    if (!m_appState.isDevModeEnabled())
        return;
    m_appState.setDevModeEnabled(false);
    if (m_handleDevModeEnabled)
        m_handleDevModeEnabled();
    setPopup(QStringLiteral("Dev Mode Disabled"));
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
