#pragma once

#include "Spring.h"

#include <QColor>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <variant>

// The label padded by 3 points on a "1F497D" background, white text, rounded corners.
struct CustomButtonStyle {
    QColor background() const;
};

// As CustomButtonStyle, but in a box 200 points wide with the label centred, on
// `backgroundColor`. A disabled button is drawn in the disabled look whatever the colour.
struct WideButtonStyle {
    QColor backgroundColor;
    QColor background() const { return backgroundColor; }
};

using ButtonStyle = std::variant<CustomButtonStyle, WideButtonStyle>;

// Pressed-state motion: progress 0 is released, 1 pressed, moved by a critically damped spring
// with a 0.5 s response, so it never overshoots.
class PressAnimation : public QObject {
    Q_OBJECT
public:
    static constexpr double response = 0.5;
    // Seconds; tests pass their own clock and call tick() themselves.
    using Clock = std::function<double()>;

    explicit PressAnimation(QObject *parent = nullptr, Clock clock = {});

    void setPressed(bool pressed);
    bool isPressed() const { return m_spring.target() == 1.0; }
    double progress() const;
    bool isRunning() const { return !m_settled; }
    void tick();

Q_SIGNALS:
    void changed();

private:
    double now() const;

    Clock m_clock;
    QElapsedTimer m_elapsed;
    QTimer m_timer;
    CriticallyDampedSpring m_spring { response, 0.0 };
    bool m_settled = true;
};

// A push button drawn in one of the two styles, shrinking to 0.8 and fading to 0.5 while held.
// Disabled, it drops the style's colour for a flat plate of the window's own tone with dimmed
// text, so it no longer looks like something to press.
class StyledButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr qreal padding = 3;
    static constexpr qreal wideWidth = 200;
    static constexpr qreal cornerRadius = 10;
    static constexpr qreal pressedScale = 0.8;
    static constexpr qreal pressedOpacity = 0.5;
    static constexpr qreal focusRingWidth = 1.5;
    static constexpr qreal focusRingInset = 2;
    static QColor textColor() { return Qt::white; }

    // `clock`: as PressAnimation's, for tests that drive the motion themselves.
    StyledButton(
        const QString &text, ButtonStyle style, QWidget *parent = nullptr, PressAnimation::Clock clock = {});

    void setButtonStyle(ButtonStyle style);
    const ButtonStyle &buttonStyle() const { return m_style; }
    // The style's colour, drawn while enabled.
    QColor backgroundColor() const;
    // The disabled look, from the palette's window colours (light and dark themes alike).
    QColor disabledBackground() const;
    QColor disabledTextColor() const;

    qreal currentScale() const;
    qreal currentOpacity() const;
    PressAnimation *pressAnimation() { return &m_press; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ButtonStyle m_style;
    PressAnimation m_press;
};
