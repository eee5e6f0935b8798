// What a desktop expects of the windows besides their function: names and roles for assistive
// technology, keyboard focus, contrast under light and dark palettes, HiDPI drawing, the
// window's set-up, and the desktop notification when an update ends out of sight. Offscreen
// platform, a view model over fakes, a private D-Bus for the notifications.
#include "AppState.h"
#include "ButtonStyles.h"
#include "ContentView.h"
#include "ContentViewHarness.h"
#include "Corvellian_UpdaterApp.h"
#include "DesktopNotifier.h"
#include "DevModePassword.h"
#include "DevModeView.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Handles events that are already pending, without waiting for timers. One pass is not enough,
// because a handler may post further events: a model change can queue an update, which then queues
// a repaint. Work that takes real time needs qWaitFor instead.
void drain()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// WCAG 2 contrast ratio of two opaque colours.
double luminance(const QColor &c)
{
    // Undoes the sRGB encoding of one channel, given as 0 to 1. The dark end is linear and the
    // rest follows a power curve.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The weights add up to 1, so black gives 0 and white gives 1.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
// The order of the arguments does not matter. Results run from 1 for equal colours to 21 for black
// on white, which is 1.05 / 0.05.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast between `background` and a pixel inside `inner` of the widget's
// drawing: the core of the text strokes. Outlines at the edge are left out on purpose.
double textContrast(QWidget *w, QPoint backgroundAt, int inset)
{
    // Renders the widget into an image of its own, so nothing that overlaps it on the screen gets
    // in.
    const QImage image = w->grab().toImage();
    // Set this variable to a directory to look at what was measured. Files are named after the
    // widget, so a later measurement of the same widget overwrites the earlier one.
    if (qEnvironmentVariableIsSet("CHROME_DEBUG_DIR"))
        image.save(qEnvironmentVariable("CHROME_DEBUG_DIR") + "/" + w->objectName() + ".png");
    // Positions and insets are passed in widget points while the image is in pixels, so both are
    // scaled. At ratio 2 an inset of 3 skips 6 pixels.
    const qreal dpr = image.devicePixelRatio();
    const QColor background = image.pixelColor(backgroundAt * dpr);
    const QRect inner
        = QRect(QPoint(0, 0), image.size()).adjusted(inset * dpr, inset * dpr, -inset * dpr, -inset * dpr);
    // Starts from 1, the lowest possible ratio. The maximum is taken because antialiased stroke
    // edges blend into the background and would understate the text's colour.
    double best = 1;
    for (int y = inner.top(); y <= inner.bottom(); ++y)
        for (int x = inner.left(); x <= inner.right(); ++x)
            best = std::max(best, contrast(background, image.pixelColor(x, y)));
    return best;
}

// Active and inactive windows get the same colours, since offscreen windows may not be active when
// they are drawn.
QPalette darkPalette()
{
    QPalette p;
    const QColor window(0x20, 0x20, 0x20), base(0x2a, 0x2a, 0x2a), text(0xee, 0xee, 0xee);
    for (QPalette::ColorGroup g : { QPalette::Active, QPalette::Inactive }) {
        p.setColor(g, QPalette::Window, window);
        p.setColor(g, QPalette::WindowText, text);
        p.setColor(g, QPalette::Base, base);
        p.setColor(g, QPalette::AlternateBase, window);
        p.setColor(g, QPalette::Text, text);
        p.setColor(g, QPalette::Button, QColor(0x35, 0x35, 0x35));
        p.setColor(g, QPalette::ButtonText, text);
        p.setColor(g, QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
        p.setColor(g, QPalette::HighlightedText, Qt::white);
        p.setColor(g, QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa0));
    }
    // Only these two roles are set for disabled widgets; the other disabled colours are left as
    // the palette has them.
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x90, 0x90, 0x90));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x90, 0x90, 0x90));
    return p;
}

// What a screen reader announces a control as: its name, or for a drop-down (whose name is its
// current item on Linux) the label it is labelled by.
QString accessibleName(QWidget *w)
{
    // May be null, in which case the name is empty and a check for a name fails in the ordinary
    // way instead of crashing.
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
    if (!a)
        return {};
    if (a->role() == QAccessible::ComboBox) {
        // Each entry pairs a related object with the kind of relation. The first label's own name
        // is taken, and a drop-down without a label falls through to the name it reports itself.
        const auto labels = a->relations(QAccessible::Label);
        if (!labels.isEmpty())
            return labels.first().first->text(QAccessible::Name);
    }
    return a->text(QAccessible::Name);
}

class WindowChrome : public ContentViewHarness {
protected:
    // The palette belongs to the whole application, so a test that set a dark one would change the
    // colours of the tests after it.
    void TearDown() override
    {
        QApplication::setPalette(QApplication::style()->standardPalette());
        ContentViewHarness::TearDown();
    }
};

// Names and roles -------------------------------------------------------------------------------

struct NameCase {
    const char *name;
    // A function, because the table is built before any view exists. The test calls it once its
    // own view is up.
    std::function<QWidget *(ContentView &)> widget;
    // The role decides how a screen reader presents the control, so it is checked along with the
    // name.
    QAccessible::Role role;
    QString expected; // "%serial" stands for the device's serial number
};

// Lets GoogleTest print a row by its name. It is found through the struct's namespace, so it has
// to stay in the same one.
void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << c.name;
}

// The harness is already a fixture, so the parameter comes from WithParamInterface instead of
// TestWithParam, which would bring in a second fixture base.
class AccessibleNames : public WindowChrome, public ::testing::WithParamInterface<NameCase> { };

TEST_P(AccessibleNames, SaysWhatTheControlIs)
{
    startWith();
    const NameCase &c = GetParam();
    QWidget *w = c.widget(*view);
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr);
    QString expected = c.expected;
    // The serial number is known only once the view is running, so it is filled in here from the
    // label that shows it.
    expected.replace("%serial", view->serialLabel()->text());
    EXPECT_EQ(accessibleName(w), expected);
    EXPECT_EQ(a->role(), c.role);
}

// The two drop-downs are expected under their label's text, as their own name would be the current
// item. The copy and update buttons need a name that says what they act on.
INSTANTIATE_TEST_SUITE_P(Window, AccessibleNames,
    ::testing::Values(NameCase { "badge", [](ContentView &v) { return v.connectionBadge(); },
                          QAccessible::StaticText, "Connection: Connected" },
        NameCase { "device", [](ContentView &v) { return v.deviceLabel(); }, QAccessible::StaticText,
            "Device: Corvellian" },
        NameCase { "serial", [](ContentView &v) { return v.serialLabel(); }, QAccessible::StaticText,
            "Serial number: %serial" },
        NameCase { "firmware", [](ContentView &v) { return v.firmwareLabel(); }, QAccessible::StaticText,
            "Firmware version: 1.7" },
        NameCase { "copy", [](ContentView &v) { return v.copyButton(); }, QAccessible::Button,
            "Copy serial number" },
        NameCase {
            "logo", [](ContentView &v) { return v.logoLabel(); }, QAccessible::Graphic, "Corvellian logo" },
        NameCase { "picker", [](ContentView &v) { return v.versionPicker(); }, QAccessible::ComboBox,
            "Firmware version to install" },
        NameCase { "update", [](ContentView &v) { return v.updateButton(); }, QAccessible::Button,
            "Update firmware to the chosen version" },
        NameCase {
            "save_log", [](ContentView &v) { return v.saveLogButton(); }, QAccessible::Button, "Save log" },
        NameCase { "bootloader_picker", [](ContentView &v) { return v.bootloaderPicker(); },
            QAccessible::ComboBox, "A device in update mode was found. Which device is it?" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WindowChrome, BadgeNameFollowsTheConnection)
{
    // Starts without a connected device. The device name is compared with the model's value, so
    // the test does not depend on the wording used while disconnected.
    startWith(false);
    EXPECT_EQ(accessibleName(view->connectionBadge()), "Connection: Disconnected");
    EXPECT_EQ(accessibleName(view->deviceLabel()), "Device: " + model->usb().device.get());
}

TEST_F(WindowChrome, EveryKeyboardStopHasANameAndTheUpdateButtonItsState)
{
    startWith();
    // The loop below looks at visible widgets, so the view has to be on show for the right ones to
    // be found.
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    for (QWidget *w : view->findChildren<QWidget *>()) {
        // Leaves out widgets Tab cannot reach and those currently hidden. Visibility is asked
        // relative to the view, so only hiding inside it counts.
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(view.get()))
            continue;
        EXPECT_FALSE(accessibleName(w).isEmpty())
            << w->metaObject()->className() << " " << w->objectName().toStdString();
    }
    QAccessibleInterface *update = QAccessible::queryAccessibleInterface(view->updateButton());
    EXPECT_FALSE(update->state().disabled);
    EXPECT_TRUE(update->state().focusable);
    // The same interface object is asked again after the change, so the state it reports has to
    // follow the button. The events must run first, as the button learns of the change through
    // them.
    model->offerUpdate = false;
    drain();
    EXPECT_TRUE(update->state().disabled);
}

TEST_F(WindowChrome, LogIsNamedAndItsLinesAreReadable)
{
    startWith();
    model->say(LogLine::verbatim("Latest release version = 1.8"));
    drain();
    QAccessibleInterface *log = QAccessible::queryAccessibleInterface(view->messagesLabel());
    // The lines are what is read out; what they are is said around them.
    EXPECT_TRUE(log->text(QAccessible::Name).contains("Latest release version = 1.8"));
    EXPECT_EQ(log->text(QAccessible::Description), "Messages");
    QStringList around;
    // Walks up through the containers to the top, since a screen reader announces those as the
    // focus enters them.
    for (QAccessibleInterface *a = log->parent(); a; a = a->parent())
        around << a->text(QAccessible::Name);
    EXPECT_TRUE(around.contains("Messages")) << around.join('|').toStdString();
}

// The Tab order: what Tab walks through, as QWidget::focusNextPrevChild does.
QStringList tabStops(QWidget *window, QWidget *first)
{
    // Follows the focus chain once round from `first`. The chain is a ring that also holds widgets
    // Tab passes over, so each is filtered by focus policy, visibility and whether it is enabled.
    // The loop ends when it is back at the start.
    QStringList stops;
    QWidget *w = first;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(window) && w->isEnabled())
            stops << w->objectName();
        w = w->nextInFocusChain();
    } while (w && w != first);
    return stops;
}

TEST_F(WindowChrome, TabFollowsTheReadingOrder)
{
    startWith();
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // A disabled button is left out of the stops, so without this the list below would differ for
    // a reason that has nothing to do with the order.
    ASSERT_TRUE(view->updateButton()->isEnabled());
    EXPECT_EQ(tabStops(view.get(), view->copyButton()),
        QStringList({ "copyButton", "scrollToEnd", "versionPicker", "updateButton", "saveLogButton" }));
}

TEST_F(WindowChrome, PanelTabOrderAndNames)
{
    // Made once and kept for later calls. The salt is given, so the setting is the same each time.
    static const QString setting = DevModePassword::makeSetting("x", 1000, "chrome-salt");
    DevModeView panel(AppState::shared(), {}, DevModePassword::fromSetting(setting));
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // The list has two entries although the panel has a third button, because tabStops skips
    // disabled ones.
    EXPECT_EQ(tabStops(&panel, panel.passwordField()),
        QStringList({ "passwordField", "enableButton" })); // Disable waits for developer mode
    EXPECT_EQ(accessibleName(panel.passwordField()), "Developer mode password");
    EXPECT_EQ(
        QAccessible::queryAccessibleInterface(panel.passwordField())->role(), QAccessible::EditableText);
    // The role alone says editable text; this state is what tells a screen reader not to speak the
    // characters.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(panel.passwordField())->state().passwordEdit);
    EXPECT_EQ(accessibleName(panel.enableButton()), "Enable developer mode");
    EXPECT_EQ(accessibleName(panel.disableButton()), "Disable developer mode");
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(panel.disableButton())->state().disabled);
}

TEST_F(WindowChrome, StyledButtonsDrawTheirFocus)
{
    startWith();
    view->show();
    view->activateWindow();
    if (!QTest::qWaitForWindowActive(view.get()))
        GTEST_SKIP() << "the platform plugin gives no window focus; a window manager would";
    StyledButton *button = view->copyButton();
    // Focus is first put on another control, so the first picture is sure to show the button
    // without it.
    view->versionPicker()->setFocus(Qt::TabFocusReason);
    ASSERT_FALSE(button->hasFocus());
    const QImage unfocused = button->grab().toImage();
    // The Tab reason matters: a style may draw a focus indicator for keyboard focus and leave it
    // out after a mouse click.
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());
    const QImage focused = button->grab().toImage();
    EXPECT_NE(focused, unfocused) << "no focus indicator is drawn";
    // The ring is light on the dark button, near its edge.
    const QColor ring = focused.pixelColor(
        int(StyledButton::focusRingInset * focused.devicePixelRatio()), focused.height() / 2);
    // 3:1 is the WCAG minimum for parts of a control that are not text, lower than the 4.5:1 used
    // for text.
    EXPECT_GE(contrast(ring, button->backgroundColor()), 3.0) << ring.name().toStdString();
}

TEST_F(WindowChrome, CopyAndUpdateFromTheKeyboard)
{
    startWith();
    view->show();
    view->activateWindow();
    if (!QTest::qWaitForWindowActive(view.get()))
        GTEST_SKIP() << "the platform plugin gives no window focus; a window manager would";
    // Puts known text on the clipboard first, so a copy that does nothing cannot pass on what an
    // earlier test left there.
    QGuiApplication::clipboard()->setText("left over");
    view->copyButton()->setFocus(Qt::TabFocusReason);
    // Keys go to whatever holds the focus rather than to a named button, so the test fails if
    // focus is not where a user would have it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), view->serialLabel()->text());

    // Taken before the update is started, to show that the key press itself added lines.
    const qsizetype before = log().size();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // the log
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // the picker
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Three Tabs from the copy button, in the order TabFollowsTheReadingOrder fixes. A stop added
    // between them breaks this line first.
    ASSERT_EQ(QApplication::focusWidget(), view->updateButton());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    EXPECT_GT(log().size(), before);
    EXPECT_TRUE(log().contains("Starting pre-checks. Please wait.")) << log().join('|').toStdString();
}

TEST_F(WindowChrome, LogPagesFromTheKeyboard)
{
    startWith();
    // A small window and 80 lines make sure the log is taller than its area. Otherwise the scroll
    // bar would have no range and the keys nothing to do.
    view->resize(600, 400);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    for (int i = 0; i < 80; ++i)
        model->say(LogLine::verbatim(QStringLiteral("line %1").arg(i)));
    drain();
    QScrollBar *bar = view->messagesArea()->verticalScrollBar();
    // New lines scroll the log to its end with an animation. A key pressed while that runs would
    // compete with it, so the test waits until it has stopped at the bottom.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !view->isScrollAnimating() && bar->value() == bar->maximum(); }, 5000));
    // Sent to the label holding the text, not to the scroll area around it, as that is what has
    // the keyboard focus when a user reads the log.
    QTest::keyClick(view->messagesLabel(), Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(bar->value(), 0);
    QTest::keyClick(view->messagesLabel(), Qt::Key_PageDown);
    EXPECT_GT(bar->value(), 0);
}

// Contrast ----------------------------------------------------------------------------------------

// Fusion's own light palette, whatever style the test runs under.
QPalette fusionPalette()
{
    // Owned here and destroyed on return. The palette is returned by value, so it outlives the
    // style.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    return fusion->standardPalette();
}

struct PaletteCase {
    const char *name;
    // A function rather than a palette, so it is built when the test runs.
    std::function<QPalette()> palette;
};

void PrintTo(const PaletteCase &c, std::ostream *os)
{
    *os << c.name;
}

class Contrast : public WindowChrome, public ::testing::WithParamInterface<PaletteCase> { };

TEST_P(Contrast, TextStaysReadable)
{
    // Set before the view is created, so this covers widgets that start under the palette.
    // Changing it later is FollowsAPaletteChangeAtRunTime's part.
    QApplication::setPalette(GetParam().palette());
    startWith();
    view->resize(600, 400);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    model->say(LogLine::verbatim("Latest release version = 1.8"));
    drain();
    // The WCAG AA minimum for text of ordinary size.
    constexpr double aa = 4.5;

    // Badge, both states: inside its outline and padding.
    for (bool connected : { true, false }) {
        // Set on the badge directly, which covers both looks without a device coming or going.
        view->connectionBadge()->setConnected(connected);
        drain();
        // The background is sampled near the top edge at mid-width, above the text. The inset of 3
        // keeps the outline out, since its contrast could hide unreadable text.
        EXPECT_GE(textContrast(view->connectionBadge(), { view->connectionBadge()->width() / 2, 3 }, 3), aa)
            << "badge connected=" << connected;
    }
    EXPECT_GE(textContrast(view->messagesLabel(), { 1, 1 }, 1), aa);

    // The styled buttons, working and not: readable when they work, and plainly off when not.
    struct Styled {
        const char *name;
        StyledButton *button;
        // A point on the plate clear of the label, in widget points. It differs by button because
        // their labels leave different parts free.
        QPoint backgroundAt;
        std::function<void(bool)> enable; // through the model, as the window decides
    };
    const std::vector<Styled> buttons = {
        { "copy", view->copyButton(), { view->copyButton()->width() / 2, 1 },
            [&](bool on) {
                // Turning it on sets the serial number in the current device data, and turning it
                // off swaps in fresh data. Either way the button follows the model and is not
                // disabled by hand.
                if (on)
                    model->usb().spm->device_info.get()->strSerial = "12A";
                else
                    model->usb().spm->device_info = std::make_shared<DeviceInfo>();
            } },
        { "update", view->updateButton(), { 4, view->updateButton()->height() / 2 },
            [&](bool on) { model->offerUpdate = on; } },
    };
    for (const Styled &b : buttons) {
        // Adds the button's name to any failure inside the loop, as both buttons share the same
        // checks.
        SCOPED_TRACE(b.name);
        b.enable(true);
        drain();
        ASSERT_TRUE(b.button->isEnabled());
        const double enabled = textContrast(b.button, b.backgroundAt, 2);
        EXPECT_GE(enabled, aa);
        // Kept from the working state, so the disabled plate can be compared with it at the same
        // point.
        const QColor enabledPlate
            = b.button->grab().toImage().pixelColor(b.backgroundAt * b.button->devicePixelRatio());

        b.enable(false);
        drain();
        ASSERT_FALSE(b.button->isEnabled());
        const QColor plate
            = b.button->grab().toImage().pixelColor(b.backgroundAt * b.button->devicePixelRatio());
        // No colour of its own (the working buttons are the brand blue)...
        EXPECT_LT(plate.hsvSaturationF(), 0.1) << plate.name().toStdString();
        EXPECT_NE(plate, enabledPlate);
        // ...and a label well below the working one's contrast, yet still there to read.
        const double disabled = textContrast(b.button, b.backgroundAt, 2);
        // The two limits leave room for each other: a working label has at least 4.5, so half of
        // it is at least 2.25, above the lower limit of 2.
        EXPECT_LE(disabled, enabled / 2);
        EXPECT_GE(disabled, 2.0);
    }

    static const QString setting = DevModePassword::makeSetting("x", 1000, "chrome-salt");
    DevModeView panel(AppState::shared(), {}, DevModePassword::fromSetting(setting));
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // Differs from the configured password, so the attempt is refused and the message popup is
    // what appears.
    panel.passwordField()->setText("nope");
    panel.enableButton()->click();
    // The answer need not come within the click, so the test waits for the popup with a generous
    // limit for slow machines.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.showPopup(); }, 60000));
    drain();
    QWidget *popup = panel.findChild<PopupMessage *>();
    EXPECT_GE(textContrast(popup, { 4, popup->height() / 2 }, 4), aa);
    // Measured after the refused attempt, so the button has to be readable in the state the user
    // is left with.
    EXPECT_GE(textContrast(panel.enableButton(), { panel.enableButton()->width() / 2, 1 }, 2), aa);
}

INSTANTIATE_TEST_SUITE_P(Palettes, Contrast,
    ::testing::Values(
        PaletteCase { "light", [] { return fusionPalette(); } }, PaletteCase { "dark", darkPalette }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WindowChrome, FollowsAPaletteChangeAtRunTime)
{
    startWith();
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // Draws the log afresh on each call, so it reads the colours of that moment and not a stored
    // picture.
    auto logBackground = [&] { return view->messagesLabel()->grab().toImage().pixelColor(1, 1); };
    QApplication::setPalette(fusionPalette());
    drain();
    EXPECT_GT(luminance(logBackground()), 0.5);
    QApplication::setPalette(darkPalette());
    drain();
    // Luminance is not linear: the dark palette's greys of 0x20 and 0x2a come out near 0.01 and
    // 0.02, well under this limit, while a light background lies above 0.5.
    EXPECT_LT(luminance(logBackground()), 0.1);
    EXPECT_GE(textContrast(view->messagesLabel(), { 1, 1 }, 1), 4.5);
    // The badge keeps its own dark text on its light colour.
    EXPECT_GE(textContrast(view->connectionBadge(), { view->connectionBadge()->width() / 2, 3 }, 3), 4.5);
}

// HiDPI -------------------------------------------------------------------------------------------

TEST_F(WindowChrome, LogoAndIconAreDrawnForTheScreensPixelRatio)
{
    // The application's ratio is the highest among its screens. At scale 1 sharp and stretched
    // pictures have the same size, so the test would prove nothing there.
    const qreal ratio = qApp->devicePixelRatio();
    if (ratio < 2)
        GTEST_SKIP() << "needs a screen at scale 2: run with QT_SCALE_FACTOR=2 (ctest does)";
    start();
    // The harness's own window goes first, because the app below takes over the engine and the
    // model and makes its own. After the moves the harness's `engine` and `model` must not be
    // used.
    window.reset();
    Corvellian_UpdaterApp app(std::move(engine), std::move(model), QString());
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.mainWindow()));
    drain();
    QLabel *logo = app.contentView()->logoLabel();
    const QPixmap pixmap = logo->pixmap();
    EXPECT_EQ(pixmap.devicePixelRatio(), ratio);
    // 200 points wide: 400 pixels, not 200 stretched.
    EXPECT_EQ(pixmap.width(), qRound(200 * ratio));
    // The layout size stays in points: more pixels make the logo sharper, not larger.
    EXPECT_EQ(logo->sizeHint().width(), 200);
    // Asked for 32 points at the screen's ratio. At ratio 2 that has to be a 64-pixel picture.
    const QPixmap icon = app.mainWindow()->windowIcon().pixmap(QSize(32, 32), ratio);
    EXPECT_EQ(icon.size(), QSize(32, 32) * ratio);

    // A logo drawn for another screen (the window moved) is drawn again for this one.
    logo->setPixmap(logo::pixmap(QString(), QSizeF(200, 0), 1.0));
    // Paints at once instead of queueing, so the label has had its chance to notice the wrong
    // ratio before the next line looks.
    logo->repaint();
    EXPECT_EQ(logo->pixmap().devicePixelRatio(), ratio);
    EXPECT_EQ(logo->pixmap().width(), qRound(200 * ratio));
}

// Window set-up -----------------------------------------------------------------------------------

TEST_F(WindowChrome, RestoreKeepsTheUsersSizeAndPlace)
{
    start();
    window.reset();
    Corvellian_UpdaterApp app(std::move(engine), std::move(model), QString());
    app.show();
    QMainWindow *w = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    // Read before the window is hidden, so the end of the test can tell whether showing it again
    // changed the title.
    const QString title = w->windowTitle();
    w->resize(700, 480);
    w->move(30, 40);
    drain();
    // Read back after the events have run instead of assumed, since a minimum size or the platform
    // may have adjusted what was asked for.
    const QRect chosen = w->geometry();
    w->showMinimized();
    drain();
    // Hidden while minimised, the harder case: showing it again has to undo both and still find
    // the earlier geometry.
    w->hide();
    drain();
    w->showNormal();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    drain();
    EXPECT_EQ(w->geometry(), chosen);
    EXPECT_EQ(w->windowTitle(), title);
}

// Desktop notification ----------------------------------------------------------------------------

// A notification service on a private bus: records what it is asked to show.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // One request as it arrived. Arguments the tests do not look at are left out.
    struct Call {
        QString app, icon, summary, body;
        QVariantMap hints;
    };
    // In order of arrival; the tests read its size as the number of notifications sent.
    QList<Call> calls;

public Q_SLOTS:
    // D-Bus matches calls by argument types, so the types and their order must stay those of the
    // Notify method in the desktop notification interface. The unnamed ones are needed for that
    // match alone.
    uint Notify(const QString &app, uint, const QString &icon, const QString &summary, const QString &body,
        const QStringList &, const QVariantMap &hints, int)
    {
        calls.push_back({ app, icon, summary, body, hints });
        // The id handed back is the number of calls so far, so the first is 1. It is never 0,
        // which the notifier reports when nothing was shown.
        return uint(calls.size());
    }
};

// A message bus of the test's own, started as a child process, so nothing reaches the user's real
// desktop.
class PrivateBus {
public:
    PrivateBus()
    {
        // If the daemon is missing or does not start, the address stays empty. Callers must check
        // for that before connecting, and skip.
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        if (daemon.isEmpty())
            return;
        // Staying in the foreground keeps the daemon a direct child that the destructor can stop.
        // It prints its address on standard output, where it is read below.
        m_process.start(daemon, { "--session", "--nofork", "--nopidfile", "--print-address=1" });
        if (!m_process.waitForStarted(10000) || !m_process.waitForReadyRead(10000))
            return;
        // The printed line ends in a line feed, which would otherwise become part of the address.
        address = QString::fromLatin1(m_process.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        // Connections are kept by name for the whole process. Without this, the next test asking
        // for the same name would get the old connection to a bus that is gone. Connections under
        // other names have to be closed by whoever opened them.
        QDBusConnection::disconnectFromBus("client");
        QDBusConnection::disconnectFromBus("service");
        m_process.kill();
        // Waits for the killed daemon to end, so it is not still running when the QProcess is
        // destroyed.
        m_process.waitForFinished(5000);
    }
    // The name must be "client" or "service" for the destructor to close it. Asking twice for one
    // name gives the same connection.
    QDBusConnection connect(const QString &name) { return QDBusConnection::connectToBus(address, name); }
    QString address;

private:
    QProcess m_process;
};

// A private bus with the fake notification service on it.
struct NotificationService {
    // Declared before the fake, so it is destroyed after it: the object leaves the connection
    // while the bus is still up.
    PrivateBus bus;
    FakeNotifications fake;

    // Puts the object on the connection before claiming the service name, so a client that sees
    // the name also finds the object. Returns false if either step fails. The connection stays
    // open after the local handle goes, because it is kept by name.
    bool registered()
    {
        QDBusConnection service = bus.connect("service");
        return service.registerObject(
                   "/org/freedesktop/Notifications", &fake, QDBusConnection::ExportAllSlots)
            && service.registerService("org.freedesktop.Notifications");
    }
};

TEST(DesktopNotifierBus, ServiceReceivesSummaryBodyAndDesktopEntry)
{
    NotificationService notifications;
    if (notifications.bus.address.isEmpty())
        GTEST_SKIP() << "dbus-daemon is needed (apt-get install dbus)";
    ASSERT_TRUE(notifications.registered());
    PrivateBus &bus = notifications.bus;
    FakeNotifications &fake = notifications.fake;

    DesktopNotifier notifier;
    notifier.setConnection(bus.connect("client"));
    // Connected before the notification is sent, so an answer that comes at once is counted as
    // well.
    QSignalSpy answered(&notifier, &DesktopNotifier::answered);
    notifier.notify("Firmware updated", "Verified: the Corvellian now runs firmware 1.8.");
    // Sender and service live in the same thread, so the event loop run by this wait serves both
    // ends: it delivers the call to the fake and then brings back the reply.
    ASSERT_TRUE(answered.wait(10000));
    // The first argument is the id the service returned, here the fake's count of one.
    EXPECT_EQ(answered[0][0].toUInt(), 1u);
    ASSERT_EQ(fake.calls.size(), 1);
    EXPECT_EQ(fake.calls[0].summary, "Firmware updated");
    EXPECT_EQ(fake.calls[0].body, "Verified: the Corvellian now runs firmware 1.8.");
    EXPECT_EQ(fake.calls[0].icon, "com.corvellian.Updater");
    // Tells the desktop which application the notification belongs to, through the name of its
    // desktop file.
    EXPECT_EQ(fake.calls[0].hints.value("desktop-entry").toString(), "com.corvellian.Updater");
}

TEST(DesktopNotifierBus, NothingWithoutAServiceOrABus)
{
    PrivateBus bus;
    if (bus.address.isEmpty())
        GTEST_SKIP() << "dbus-daemon is needed (apt-get install dbus)";
    DesktopNotifier notifier;
    notifier.setConnection(bus.connect("client"));
    QSignalSpy answered(&notifier, &DesktopNotifier::answered);
    notifier.notify("Firmware updated", "body");
    ASSERT_TRUE(answered.wait(10000)); // bounded: the bus answers for the missing service
    // An id of 0 stands for failure, and the second argument then carries the reason.
    EXPECT_EQ(answered[0][0].toUInt(), 0u);
    EXPECT_FALSE(answered[0][1].toString().isEmpty());

    DesktopNotifier noBus;
    // Nothing listens at this path, so the connection is never made. This differs from the case
    // above, where the bus works and only the service is absent.
    noBus.setConnection(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "nobus"));
    QSignalSpy none(&noBus, &DesktopNotifier::answered);
    noBus.notify("Firmware updated", "body");
    // No event loop runs between the call and this check, so without a bus the answer has to be
    // given within notify itself.
    ASSERT_EQ(none.size(), 1);
    EXPECT_EQ(none[0][0].toUInt(), 0u);
    // PrivateBus closes only its own two names, so this one is removed here.
    QDBusConnection::disconnectFromBus("nobus");
}

struct OutcomeCase {
    const char *name;
    // The typed end alone decides success and summary. The text of the line is passed on but not
    // interpreted.
    RunEnd end;
    QString line;
    bool succeeded;
    QString summary;
    QString body;
};

void PrintTo(const OutcomeCase &c, std::ostream *os)
{
    *os << c.name;
}

// Hides the global type of the same name inside this namespace, which is why that one is written
// with a leading :: further down.
class UpdateOutcome : public ::testing::TestWithParam<OutcomeCase> { };

// The notification says what the run's typed end says, with the run's own last line.
TEST_P(UpdateOutcome, ReadFromTheRunsEnd)
{
    RunOutcome run;
    run.end = GetParam().end;
    run.line = GetParam().line;
    // Works on a plain value, so no window or model is needed here.
    const auto outcome = contentview::updateOutcome(run);
    EXPECT_EQ(outcome.succeeded, GetParam().succeeded);
    EXPECT_EQ(outcome.summary, GetParam().summary);
    EXPECT_EQ(outcome.body, GetParam().body);
}

// Ends where the device needs a look share one summary, and runs that did not finish share
// another. The last row shows the limit of 300 characters: "Update failed: " takes 15, so 285 of
// the 1000 x's are left. An empty line is replaced by a pointer to the app's messages.
INSTANTIATE_TEST_SUITE_P(Runs, UpdateOutcome,
    ::testing::Values(
        OutcomeCase { "verified", RunEnd::Verified, "Verified: the Corvellian now runs firmware 1.8.", true,
            "Firmware updated", "Verified: the Corvellian now runs firmware 1.8." },
        OutcomeCase { "came_back_wrong", RunEnd::OtherVersion,
            "Warning: the device came back with firmware 1.7, not 1.8.", false,
            "Firmware update: check the device",
            "Warning: the device came back with firmware 1.7, not 1.8." },
        OutcomeCase { "not_back", RunEnd::NotBack, "Warning: the device did not come back within 60 seconds.",
            false, "Firmware update: check the device",
            "Warning: the device did not come back within 60 seconds." },
        OutcomeCase { "failed", RunEnd::InBootloader, "Update failed: nrfutil crashed.", false,
            "Firmware update did not finish", "Update failed: nrfutil crashed." },
        // A run that ends without a line of its own (no release known) still says where to look.
        OutcomeCase { "nothing_said", RunEnd::Failed, "", false, "Firmware update did not finish",
            "See the messages in Corvellian Updater." },
        OutcomeCase { "runaway_line", RunEnd::Failed, "Update failed: " + QString(1000, 'x'), false,
            "Firmware update did not finish", ("Update failed: " + QString(1000, 'x')).left(300) }),
    [](const auto &info) { return std::string(info.param.name); });

// What the model publishes when a run has ended.
::UpdateOutcome endedRun(int run, RunEnd end, const QString &line)
{
    ::UpdateOutcome o;
    // Tells one run's result from the next. The tests count up from 1, so a second result is a new
    // one even if its text is the same.
    o.run = run;
    o.outcome.end = end;
    o.outcome.line = line;
    return o;
}

// The window with a fake notification service on a private bus.
class WindowNotifications : public WindowChrome {
protected:
    // The base comes first because it prepares what the view needs. A skip or a failed ASSERT here
    // keeps the test body from running.
    void SetUp() override
    {
        WindowChrome::SetUp();
        if (notifications.bus.address.isEmpty())
            GTEST_SKIP() << "dbus-daemon is needed (apt-get install dbus)";
        ASSERT_TRUE(notifications.registered());
    }

    NotificationService notifications;
};

TEST_F(WindowNotifications, RunEndingOutOfSightIsNotified)
{
    PrivateBus &bus = notifications.bus;
    FakeNotifications &fake = notifications.fake;

    startWith();
    // Has to happen before the run ends, or the notification would go to the connection the
    // notifier had before.
    view->notifier()->setConnection(bus.connect("client"));
    ASSERT_FALSE(view->isActiveWindow()); // never shown: not the active window
    // A run as the window sees it: progress shown, its lines, then its typed end. An earlier
    // line that reads like a failure must not colour the notification.
    model->say(LogLine::verbatim("Earlier line: Update failed: before this run."));
    // Lets the earlier line be dealt with before the run starts, so it clearly lies outside the
    // run.
    settle();
    model->runState = RunState { RunStage::Flashing, 0, -1, 40 };
    // The window has to see the run under way before it ends. Without events in between, it would
    // only ever see the last state.
    drain();
    model->say(LogLine::verbatim("Update successfully complete!"));
    model->say(LogLine::verbatim("Verified: the Corvellian now runs firmware 1.8."));
    model->runState = RunState { RunStage::Ended };
    // This is the result the notification is made from; the lines above only fill the log.
    model->lastUpdate = endedRun(1, RunEnd::Verified, "Verified: the Corvellian now runs firmware 1.8.");
    // Waits for the fake to have been called, not merely for the window to have sent something.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.calls.size() == 1; }, 10000));
    EXPECT_EQ(fake.calls[0].summary, "Firmware updated");
    EXPECT_EQ(fake.calls[0].body, "Verified: the Corvellian now runs firmware 1.8.");
    EXPECT_TRUE(view->lastOutcome().succeeded);
}

TEST_F(WindowNotifications, FailedRunOfTheModelIsNotified)
{
    PrivateBus &bus = notifications.bus;
    FakeNotifications &fake = notifications.fake;

    // A real run of the model that ends in its pre-checks (the flashing tool answers nothing
    // the model can use), before any progress is shown.
    startWith();
    view->notifier()->setConnection(bus.connect("client"));
    ASSERT_TRUE(view->updateButton()->isEnabled());
    // Goes through the real button, so the run number, the end and the line all come from the
    // model and are not made up by the test.
    view->updateButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.calls.size() == 1; }, 30000));
    EXPECT_EQ(fake.calls[0].summary, "Firmware update did not finish");
    EXPECT_FALSE(fake.calls[0].body.isEmpty());
    // The body has to equal one complete line of the log, so the user can find in the window what
    // the desktop said.
    EXPECT_TRUE(log().contains(fake.calls[0].body)) << fake.calls[0].body.toStdString();
}

TEST_F(WindowNotifications, RunEndingInSightIsNotNotified)
{
    PrivateBus &bus = notifications.bus;
    FakeNotifications &fake = notifications.fake;

    startWith();
    view->notifier()->setConnection(bus.connect("client"));
    view->show();
    view->activateWindow();
    if (!QTest::qWaitForWindowActive(view.get()))
        GTEST_SKIP() << "the platform plugin gives no window focus; a window manager would";
    model->runState = RunState { RunStage::Flashing, 0, -1, 40 };
    drain();
    model->say(LogLine::verbatim("Update failed: nrfutil crashed."));
    model->runState = RunState { RunStage::Ended };
    model->lastUpdate = endedRun(1, RunEnd::InBootloader, "Update failed: nrfutil crashed.");
    // Waits until the window has taken in the result, which shows that the missing notification is
    // a decision and not just a delay. That none was sent is settled further down, as absence
    // cannot be waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->lastOutcome().summary.isEmpty(); }, 10000));
    EXPECT_FALSE(view->lastOutcome().succeeded);

    // A later run ends out of sight and is notified; notifications go out in order, so once it
    // is there, one for the run in sight would have been there before it.
    view->hide();
    // Hiding takes effect through events. A run that ended before the window lost its active state
    // would count as in sight.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isActiveWindow(); }, 10000));
    model->runState = RunState { RunStage::Flashing, 0, -1, 40 };
    drain();
    model->say(LogLine::verbatim("Verified: the Corvellian now runs firmware 1.8."));
    model->runState = RunState { RunStage::Ended };
    // Run number 2, so it is not taken for the result already handled.
    model->lastUpdate = endedRun(2, RunEnd::Verified, "Verified: the Corvellian now runs firmware 1.8.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.calls.isEmpty(); }, 10000));
    // One call in total, and its summary is the second run's, so the failed run sent nothing.
    ASSERT_EQ(fake.calls.size(), 1);
    EXPECT_EQ(fake.calls[0].summary, "Firmware updated");
}

} // namespace

// Has its own main because widgets, palettes and the clipboard need a QApplication that exists
// before the tests run and lasts until they are done.
int main(int argc, char **argv)
{
    // Read when QApplication is constructed, so it has to be set before that. It replaces any
    // value from the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // One fixed style, so measured colours do not depend on the desktop the test runs under. The
    // application takes ownership of the style.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setApplicationVersion("0.1.0-test");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "test_window_chrome.moc"
