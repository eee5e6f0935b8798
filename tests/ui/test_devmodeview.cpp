/*
 * Drives the Dev Mode panel through its widgets and checks the shared flag, the button states, the
 * pop-up text and the calls to the supplied handler. The flag in AppState::shared() outlives every
 * panel, so it is reset around each test, and panels still open afterwards are deleted. A password
 * press is answered asynchronously: most tests click through a helper that waits for the answer,
 * while those about the waiting time call click() directly and look at the state in between. The
 * handler takes a snapshot of the flag and the watched panel's message when it runs, which lets
 * tests check the order of steps and not just the end result.
 */
#include "AppState.h"
#include "ButtonStyles.h"
#include "DevModeView.h"

#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <memory>

// One panel's outside world: the shared flag and a handleDevModeEnabled that records what it saw.
class TestDevModeView : public QObject {
    Q_OBJECT

private:
    static constexpr auto correct = "lanternfox";

    struct HandlerCall {
        bool flag;
        QString popup; // the watched panel's pop-up text when the handler ran
    };

    DevModePassword password() const
    {
        // Static, so the setting is derived once and shared by all tests. The 1000 iterations keep
        // each check short; checkKeepsThePanelResponsive uses the default count instead, because
        // it needs a check that takes time.
        static const QString setting = DevModePassword::makeSetting(
            QLatin1String(correct), 1000, QByteArrayLiteral("panel-test-salt"));
        return DevModePassword::fromSetting(setting);
    }

    // Returns a callback that appends to calls. It captures this, so a panel holding it must be
    // gone before the test object is; the local owners and cleanup() see to that.
    std::function<void()> handler()
    {
        return [this] {
            // Both values are read at the moment of the call, so they show what had already
            // changed by then. With no watched panel the text is empty, so popup means something
            // only in tests that set watched.
            calls.push_back(
                { AppState::shared().isDevModeEnabled(), watched ? watched->popupMessage() : QString() });
        };
    }

    // Builds a panel that is not shown and belongs to the caller, unlike openDevModePanel, whose
    // panels are visible and delete themselves when closed.
    std::unique_ptr<DevModeView> makePanel()
    {
        return std::make_unique<DevModeView>(AppState::shared(), handler(), password());
    }

    // A press on Enable checks the password off the main thread: wait for its answer.
    static void press(QAbstractButton *button)
    {
        QTest::mouseClick(button, Qt::LeftButton);
        // window() climbs from the button to its top-level panel. A click that starts no check,
        // such as one on Disable or on a disabled button, finds isCheckingPassword() false and the
        // wait ends at once. 60000 ms is an upper limit, not a delay.
        if (auto *panel = qobject_cast<DevModeView *>(button->window()))
            QVERIFY(QTest::qWaitFor([panel] { return !panel->isCheckingPassword(); }, 60000));
    }

    // Exactly one button is usable while no check is running: Enable when the flag is off, Disable
    // when it is on. During a check both are disabled, so call this only after the answer.
    static void expectButtons(const DevModeView &panel, bool devMode)
    {
        QCOMPARE(panel.enableButton()->isEnabled(), !devMode);
        QCOMPARE(panel.disableButton()->isEnabled(), devMode);
    }

    std::vector<HandlerCall> calls;
    // A QPointer turns null when its panel is deleted, so a late handler call records an empty
    // text instead of reading a dead widget.
    QPointer<DevModeView> watched;

private Q_SLOTS:
    // Runs before each test and each data row, so the flag, the recorded calls and the watched
    // panel do not carry over from the previous one.
    void init()
    {
        AppState::shared().setDevModeEnabled(false);
        calls.clear();
        watched = nullptr;
    }
    void cleanup()
    {
        // Panels from openDevModePanel have no owner in the tests and are deleted here; those held
        // by a unique_ptr or on the stack are already gone. topLevelWidgets() returns a list by
        // value, so deleting widgets does not disturb the loop.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<DevModeView *>(w))
                delete w;
        AppState::shared().setDevModeEnabled(false);
    }

    void startsEmptyWithEnableAvailable()
    {
        auto panel = makePanel();
        QVERIFY(panel->passwordField()->text().isEmpty());
        QCOMPARE(panel->passwordField()->echoMode(), QLineEdit::Password);
        QCOMPARE(panel->passwordField()->placeholderText(), QStringLiteral("Enter Password"));
        QCOMPARE(panel->enableButton()->text(), QStringLiteral("Enable Dev Mode"));
        QCOMPARE(panel->disableButton()->text(), QStringLiteral("Disable Dev Mode"));
        QVERIFY(std::holds_alternative<CustomButtonStyle>(panel->enableButton()->buttonStyle()));
        QVERIFY(std::holds_alternative<CustomButtonStyle>(panel->disableButton()->buttonStyle()));
        expectButtons(*panel, false);
        QVERIFY(!panel->showPopup());
        // The panel is never shown here, so isVisible() would be false for any child.
        // isVisibleTo() asks whether the pop-up would appear if the panel were shown.
        QVERIFY(!panel->findChild<PopupMessage *>()->isVisibleTo(panel.get()));
    }

    // The wrong rows are near misses of the right password, so the comparison may neither trim
    // spaces, ignore case nor accept a prefix. The empty row types nothing and must still get an
    // answer.
    void enableAttempt_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty field") << QString() << "Wrong Password" << false;
        QTest::newRow("trailing space") << "lanternfox "
                                        << "Wrong Password" << false;
        QTest::newRow("leading space") << " lanternfox"
                                       << "Wrong Password" << false;
        QTest::newRow("upper case") << "LANTERNFOX"
                                    << "Wrong Password" << false;
        QTest::newRow("one letter short") << "lanternfo"
                                          << "Wrong Password" << false;
        QTest::newRow("correct") << "lanternfox"
                                 << "Dev Mode Enabled" << true;
    }
    void enableAttempt()
    {
        QFETCH(QString, typed);
        QFETCH(QString, message);
        QFETCH(bool, enabled);
        auto panel = makePanel();
        watched = panel.get();
        // The pop-up's isVisible() below can be true only if the panel itself is on show.
        panel->show();
        QTest::keyClicks(panel->passwordField(), typed);
        press(panel->enableButton());

        QCOMPARE(AppState::shared().isDevModeEnabled(), enabled);
        QVERIFY(panel->showPopup());
        QVERIFY(panel->findChild<PopupMessage *>()->isVisible());
        QCOMPARE(panel->popupMessage(), message);
        expectButtons(*panel, enabled);
        // The field keeps what was typed.
        QCOMPARE(panel->passwordField()->text(), typed);
        if (enabled) {
            QCOMPARE(calls.size(), size_t(1));
            QVERIFY2(calls[0].flag, "handleDevModeEnabled runs after the flag is set");
            // This is a fresh panel with no earlier message, so an empty text proves that the
            // handler ran before "Dev Mode Enabled" was set.
            QVERIFY2(calls[0].popup.isEmpty(), "handleDevModeEnabled runs before the pop-up");
        } else {
            QVERIFY(calls.empty());
        }
    }

    void wrongThenRightReplacesTheMessage()
    {
        auto panel = makePanel();
        QTest::keyClicks(panel->passwordField(), QStringLiteral("nope"));
        press(panel->enableButton());
        QCOMPARE(panel->popupMessage(), QStringLiteral("Wrong Password"));
        // Without clearing, the second attempt would type onto the first and submit
        // "nopelanternfox".
        panel->passwordField()->clear();
        QTest::keyClicks(panel->passwordField(), QLatin1String(correct));
        press(panel->enableButton());
        QCOMPARE(panel->popupMessage(), QStringLiteral("Dev Mode Enabled"));
        // Two attempts but one call: the refused one did not reach the handler.
        QCOMPARE(calls.size(), size_t(1));
    }

    void disableAfterEnable()
    {
        auto panel = makePanel();
        watched = panel.get();
        QTest::keyClicks(panel->passwordField(), QLatin1String(correct));
        press(panel->enableButton());
        press(panel->disableButton());

        QVERIFY(!AppState::shared().isDevModeEnabled());
        QCOMPARE(panel->popupMessage(), QStringLiteral("Dev Mode Disabled"));
        expectButtons(*panel, false);
        QCOMPARE(calls.size(), size_t(2));
        QVERIFY(!calls[1].flag);
        // The handler runs before the pop-up on disabling too, so it still sees the message left
        // by the enable step, not "Dev Mode Disabled".
        QCOMPARE(calls[1].popup, QStringLiteral("Dev Mode Enabled"));

        // Nothing to disable: silent, and the disabled button ignores clicks anyway.
        press(panel->disableButton());
        // Calling the method directly gets past the disabled button and tests its own guard: with
        // the flag already off it neither calls the handler nor touches the message.
        panel->disableDevMode();
        QCOMPARE(calls.size(), size_t(2));
        QCOMPARE(panel->popupMessage(), QStringLiteral("Dev Mode Disabled"));
    }

    void disableWhileOffShowsNothing()
    {
        auto panel = makePanel();
        panel->disableDevMode();
        QVERIFY(!panel->showPopup());
        QVERIFY(calls.empty());
        QVERIFY(!AppState::shared().isDevModeEnabled());
    }

    void enableWhileOnSaysAlreadyEnabled()
    {
        auto first = makePanel();
        // Created while the flag is still off, so its Enable button becomes disabled only by
        // following the change made through the first panel.
        auto second = makePanel();
        QTest::keyClicks(first->passwordField(), QLatin1String(correct));
        press(first->enableButton());
        // Its button is disabled now; the action itself still answers, whatever is typed.
        press(second->enableButton());
        QVERIFY(!second->showPopup());
        second->enableDevMode();
        // The second field is empty, yet the answer is not "Wrong Password": the flag is looked at
        // before the password. The message is there without a wait, so no background check is
        // involved.
        QCOMPARE(second->popupMessage(), QStringLiteral("Dev Mode already Enabled"));
        QVERIFY(AppState::shared().isDevModeEnabled());
        QCOMPARE(calls.size(), size_t(1));
    }

    void returnDoesNothing_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
    }
    void returnDoesNothing()
    {
        QFETCH(int, key);
        DevModeView *panel = openDevModePanel(AppState::shared(), handler(), password());
        panel->passwordField()->setFocus();
        // The right password is typed so that a key that did trigger Enable would have something
        // to switch on. The key then goes to the field and to the panel itself, as either could
        // handle it.
        QTest::keyClicks(panel->passwordField(), QLatin1String(correct));
        QTest::keyClick(panel->passwordField(), Qt::Key(key));
        QTest::keyClick(panel, Qt::Key(key));
        QVERIFY(!AppState::shared().isDevModeEnabled());
        QVERIFY(!panel->showPopup());
        QVERIFY(calls.empty());
    }

    // The flag is shared, but messages and handler calls belong to the panel that was pressed.
    // Both panels see two flag changes, yet calls ends at 2 rather than 4, and each keeps its own
    // last message.
    void panelsFollowOneFlag()
    {
        QPointer<DevModeView> a = openDevModePanel(AppState::shared(), handler(), password());
        QPointer<DevModeView> b = openDevModePanel(AppState::shared(), handler(), password());
        QVERIFY(a != b);
        QTest::keyClicks(a->passwordField(), QLatin1String(correct));
        press(a->enableButton());
        expectButtons(*a, true);
        expectButtons(*b, true);
        QVERIFY(!b->showPopup());

        press(b->disableButton());
        expectButtons(*a, false);
        expectButtons(*b, false);
        QCOMPARE(b->popupMessage(), QStringLiteral("Dev Mode Disabled"));
        QCOMPARE(a->popupMessage(), QStringLiteral("Dev Mode Enabled"));
        QCOMPARE(calls.size(), size_t(2));
    }

    void closingKeepsTheFlagAndANewPanelStartsEmpty()
    {
        QPointer<DevModeView> first = openDevModePanel(AppState::shared(), handler(), password());
        QTest::keyClicks(first->passwordField(), QLatin1String(correct));
        press(first->enableButton());
        QVERIFY(first->close());
        // Deletion on close happens later, from the event loop, so this keeps processing events
        // until the QPointer turns null.
        QTRY_VERIFY(first.isNull()); // deleted on close
        QVERIFY(AppState::shared().isDevModeEnabled());
        QCOMPARE(calls.size(), size_t(1));

        DevModeView *second = openDevModePanel(AppState::shared(), handler(), password());
        QVERIFY(second->passwordField()->text().isEmpty());
        QVERIFY(!second->showPopup());
        // The flag was set before this panel existed, so the panel must read it on opening and not
        // just wait for the next change.
        expectButtons(*second, true);

        // The closed panel no longer listens: this must not touch freed widgets.
        AppState::shared().setDevModeEnabled(false);
        expectButtons(*second, false);
    }

    void panelWindow()
    {
        // An empty handler is enough, since the one press possible in this test uses a wrong
        // password, which does not call it.
        DevModeView *panel = openDevModePanel(AppState::shared(), {}, password());
        QVERIFY(panel->isWindow());
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->size(), QSize(300, 150));
        // Equal minimum and maximum sizes mean that the user cannot resize the window.
        QCOMPARE(panel->minimumSize(), QSize(300, 150));
        QCOMPARE(panel->maximumSize(), QSize(300, 150));
        const Qt::WindowFlags flags = panel->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(panel->testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(panel->windowTitle().isEmpty());
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect frame = panel->frameGeometry();
        // The whole frame, title bar included, is centred in the available area. manhattanLength()
        // adds the horizontal and vertical offsets, so 1 allows for integer rounding on one axis
        // but not on both.
        QVERIFY2((frame.center() - screen.center()).manhattanLength() <= 1,
            qPrintable(QStringLiteral("frame at %1,%2 on a %3x%4 screen")
                           .arg(frame.x())
                           .arg(frame.y())
                           .arg(screen.width())
                           .arg(screen.height())));

        // Optional: when the variable names a folder, the panel is saved there with its "Wrong
        // Password" message showing, and a failed save fails the test. When it is unset or empty,
        // this step is skipped.
        const QByteArray dir = qgetenv("CORVELLIAN_UI_SCREENSHOTS");
        if (!dir.isEmpty()) {
            QTest::keyClicks(panel->passwordField(), QStringLiteral("wrong"));
            press(panel->enableButton());
            QVERIFY(panel->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/devmode-panel.png")));
        }
    }

    void checkKeepsThePanelResponsive()
    {
        // The shipped cost: long enough that a check on the main thread would freeze the panel.
        static const QString setting = DevModePassword::makeSetting(
            QLatin1String(correct), DevModePassword::defaultIterations, QByteArrayLiteral("panel-test-salt"));
        DevModeView *panel
            = openDevModePanel(AppState::shared(), handler(), DevModePassword::fromSetting(setting));
        watched = panel;
        QTest::keyClicks(panel->passwordField(), QLatin1String(correct));
        // click() is used instead of press(), which would wait for the answer and skip the state
        // examined next.
        panel->enableButton()->click();

        // The press returned before the answer: both buttons wait for it, nothing has changed.
        QVERIFY(panel->isCheckingPassword());
        QVERIFY(!panel->enableButton()->isEnabled());
        QVERIFY(!panel->disableButton()->isEnabled());
        QVERIFY(!panel->showPopup());
        QVERIFY(!AppState::shared().isDevModeEnabled());
        panel->enableDevMode(); // a second press while waiting is ignored
        // The flag is still off, so there is nothing to disable, and the pending check must carry
        // on unharmed.
        panel->disableDevMode();

        int ticks = 0;
        QTimer timer;
        // Timeouts are delivered by the main thread's event loop, so a count above zero shows that
        // the thread was not held up for the whole check.
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(1);
        QVERIFY(QTest::qWaitFor([panel] { return !panel->isCheckingPassword(); }, 60000));
        QVERIFY2(ticks > 0, "the event loop ran while the password was checked");

        QCOMPARE(panel->popupMessage(), QStringLiteral("Dev Mode Enabled"));
        QVERIFY(AppState::shared().isDevModeEnabled());
        expectButtons(*panel, true);
        // A single call shows that the second enableDevMode() was dropped and not queued behind
        // the first.
        QCOMPARE(calls.size(), size_t(1));
        QVERIFY(calls[0].flag);
        QVERIFY(calls[0].popup.isEmpty());
    }

    // Both presses are made while the flag is off, so both start a check. The answer for a arrives
    // first and sets the flag; when b's arrives, the flag is on, so b reports "already Enabled"
    // despite its correct password, and the handler is not called again.
    void answersKeepThePressOrder()
    {
        DevModeView *a = openDevModePanel(AppState::shared(), handler(), password());
        DevModeView *b = openDevModePanel(AppState::shared(), handler(), password());
        QTest::keyClicks(a->passwordField(), QLatin1String(correct));
        QTest::keyClicks(b->passwordField(), QLatin1String(correct));
        a->enableButton()->click();
        b->enableButton()->click();
        QVERIFY(QTest::qWaitFor([&] { return !a->isCheckingPassword() && !b->isCheckingPassword(); }, 60000));
        QCOMPARE(a->popupMessage(), QStringLiteral("Dev Mode Enabled"));
        QCOMPARE(b->popupMessage(), QStringLiteral("Dev Mode already Enabled"));
        QCOMPARE(calls.size(), size_t(1));
    }

    void closingWhileCheckingDropsTheAnswer_data()
    {
        QTest::addColumn<bool>("deletedOnClose");
        QTest::newRow("panel deleted") << true;
        QTest::newRow("panel kept") << false;
    }

    // Covers both ways a closed panel can meet its late answer: the object is gone, or it still
    // exists but is closed. In both, a correct password must have no effect.
    void closingWhileCheckingDropsTheAnswer()
    {
        QFETCH(bool, deletedOnClose);
        std::unique_ptr<DevModeView> kept;
        QPointer<DevModeView> panel;
        if (deletedOnClose) {
            panel = openDevModePanel(AppState::shared(), handler(), password());
        } else {
            kept = makePanel();
            kept->show();
            panel = kept.get();
        }
        QTest::keyClicks(panel->passwordField(), QLatin1String(correct));
        panel->enableButton()->click();
        QVERIFY(panel->isCheckingPassword());
        panel->close();
        if (deletedOnClose)
            QTRY_VERIFY(panel.isNull());

        // Answers come back in the order of the presses: once a later panel has its answer, the
        // closed panel's answer has arrived too.
        DevModeView *later = openDevModePanel(AppState::shared(), handler(), password());
        // A wrong password on purpose: this panel cannot set the flag itself, so a flag that is on
        // afterwards could come only from the closed one.
        QTest::keyClicks(later->passwordField(), QStringLiteral("not the password"));
        later->enableButton()->click();
        QVERIFY(QTest::qWaitFor([later] { return !later->isCheckingPassword(); }, 60000));
        QCOMPARE(later->popupMessage(), QStringLiteral("Wrong Password"));

        // The closed panel's correct password switched nothing on.
        QVERIFY(!AppState::shared().isDevModeEnabled());
        QVERIFY(calls.empty());
        if (kept)
            QVERIFY(kept->popupMessage().isEmpty());
    }

    void unconfiguredPasswordRefusesEverything()
    {
        // A default-constructed DevModePassword matches nothing, so even the text accepted in the
        // other tests is refused.
        DevModeView panel(AppState::shared(), handler(), DevModePassword());
        QTest::keyClicks(panel.passwordField(), QLatin1String(correct));
        press(panel.enableButton());
        QCOMPARE(panel.popupMessage(), QStringLiteral("Wrong Password"));
        QVERIFY(!AppState::shared().isDevModeEnabled());
    }
};

// Supplies main(), which creates the application object and runs the private slots, calling a test
// once per row of its _data slot. The .moc include after it is needed because the Q_OBJECT class
// is defined in a .cpp file.
QTEST_MAIN(TestDevModeView)
#include "test_devmodeview.moc"
