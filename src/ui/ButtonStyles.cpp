#include "ButtonStyles.h"

#include "ColorFromHex.h"
#include "Shapes.h"

#include <QPainter>
#include <algorithm>

QColor CustomButtonStyle::background() const
{
    return colorFromHex(QStringLiteral("1F497D"));
}

PressAnimation::PressAnimation(QObject *parent, Clock clock)
    : QObject(parent)
    , m_clock(std::move(clock))
{
    m_elapsed.start();
    m_timer.setInterval(16);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PressAnimation::tick);
}

double PressAnimation::now() const
{
    return m_clock ? m_clock() : double(m_elapsed.nsecsElapsed()) / 1e9;
}

void PressAnimation::setPressed(bool pressed)
{
    const double target = pressed ? 1.0 : 0.0;
    if (m_spring.target() == target)
        return;
    m_spring.retarget(target, now());
    m_settled = false;
    m_timer.start();
    Q_EMIT changed();
}

double PressAnimation::progress() const
{
    return m_settled ? m_spring.target() : m_spring.valueAt(now());
}

void PressAnimation::tick()
{
    if (m_settled)
        return;
    if (m_spring.isSettledAt(now())) {
        m_settled = true;
        m_timer.stop();
    }
    Q_EMIT changed();
}

StyledButton::StyledButton(
    const QString &text, ButtonStyle style, QWidget *parent, PressAnimation::Clock clock)
    : QPushButton(text, parent)
    , m_style(std::move(style))
    , m_press(nullptr, std::move(clock))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Tab reaches it; a mouse click does not leave a ring behind.
    setFocusPolicy(Qt::TabFocus);
    setAutoDefault(false);
    // pressed/released also fire when the pointer leaves and re-enters a held button.
    connect(this, &QAbstractButton::pressed, &m_press, [this] { m_press.setPressed(true); });
    connect(this, &QAbstractButton::released, &m_press, [this] { m_press.setPressed(false); });
    connect(&m_press, &PressAnimation::changed, this, qOverload<>(&QWidget::update));
}

void StyledButton::setButtonStyle(ButtonStyle style)
{
    const bool resized = style.index() != m_style.index();
    m_style = std::move(style);
    if (resized)
        updateGeometry();
    update();
}

QColor StyledButton::backgroundColor() const
{
    return std::visit([](const auto &s) { return s.background(); }, m_style);
}

namespace {
// `amount` of the way from `from` to `to`, in whole 8-bit steps as it is drawn.
QColor mixed(const QColor &from, const QColor &to, qreal amount)
{
    auto channel = [amount](int a, int b) { return qRound(a + (b - a) * amount); };
    return QColor::fromRgb(
        channel(from.red(), to.red()), channel(from.green(), to.green()), channel(from.blue(), to.blue()));
}
} // namespace

// From the active group: some themes leave the disabled group at the light defaults, which
// would draw a light plate in a dark window.
QColor StyledButton::disabledBackground() const
{
    const QPalette &p = palette();
    return mixed(
        p.color(QPalette::Active, QPalette::Window), p.color(QPalette::Active, QPalette::WindowText), 0.08);
}

QColor StyledButton::disabledTextColor() const
{
    const QPalette &p = palette();
    return mixed(
        p.color(QPalette::Active, QPalette::Window), p.color(QPalette::Active, QPalette::WindowText), 0.45);
}

qreal StyledButton::currentScale() const
{
    return 1.0 - (1.0 - pressedScale) * m_press.progress();
}

qreal StyledButton::currentOpacity() const
{
    return 1.0 - (1.0 - pressedOpacity) * m_press.progress();
}

QSize StyledButton::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    const int height = metrics.height() + int(2 * padding);
    if (std::holds_alternative<WideButtonStyle>(m_style))
        return { int(wideWidth), height };
    return { metrics.horizontalAdvance(text()) + int(2 * padding), height };
}

void StyledButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = rect();
    const qreal scale = currentScale();
    painter.translate(box.center());
    painter.scale(scale, scale);
    painter.translate(-box.center());
    painter.setOpacity(currentOpacity());

    const bool enabled = isEnabled();
    painter.fillPath(
        continuousRoundedRect(box, cornerRadius), enabled ? backgroundColor() : disabledBackground());
    painter.setPen(enabled ? textColor() : disabledTextColor());
    painter.setFont(font());
    painter.drawText(box.adjusted(padding, padding, -padding, -padding), Qt::AlignCenter, text());

    // The style draws no focus of its own: a white ring inside the edge, which shows on any
    // background the styles use.
    if (hasFocus()) {
        const qreal inset = focusRingInset;
        painter.setPen(QPen(textColor(), focusRingWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(continuousRoundedRect(
            box.adjusted(inset, inset, -inset, -inset), std::max<qreal>(0, cornerRadius - inset)));
    }
}
