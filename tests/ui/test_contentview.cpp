// The main window and the application shell on a view model over fakes (device tree, serial
// lines, object store, process runner), on the offscreen platform.
#include "ButtonStyles.h"
#include "ColorFromHex.h"
#include "ContentView.h"
#include "Corvellian_UpdaterApp.h"
#include "DevModeView.h"
#include "Shapes.h"
#include "ViewModelHarness.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

namespace {

void drain()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

aws_object entry(const QString &version, const QString &releaseType)
{
    aws_object e;
    e->loaded = true;
    e->version = version;
    e->releaseType = releaseType;
    return e;
}

// Frames ----------------------------------------------------------------------------------------

struct FrameCase {
    QSizeF visible;
    QRectF frame;
};

class WindowFrame : public ::testing::TestWithParam<FrameCase> { };

TEST_P(WindowFrame, CentredWithoutTheAreaOrigin)
{
    EXPECT_EQ(contentview::windowFrame(GetParam().visible), GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowFrame,
    ::testing::Values(FrameCase { { 1440, 875 }, { 420, 237.5, 600, 400 } },
        FrameCase { { 1920, 1050 }, { 660, 325, 600, 400 } }, FrameCase { { 600, 400 }, { 0, 0, 600, 400 } },
        // A visible area smaller than the window puts it partly off the left/top edge.
        FrameCase { { 500, 300 }, { -50, -50, 600, 400 } }));

TEST(WindowTitle, VersionOrUnknown)
{
    EXPECT_EQ(contentview::windowTitle("0.1.0"), "Corvellian Updater - Version 0.1.0");
    EXPECT_EQ(contentview::windowTitle(QString()), "Corvellian Updater - Version Unknown");
}

// Picker labels ---------------------------------------------------------------------------------

struct LabelCase {
    const char *name;
    QString version, releaseType, current, latest, label;
};

class ItemLabel : public ::testing::TestWithParam<LabelCase> { };

TEST_P(ItemLabel, TagsInOrder)
{
    const LabelCase &c = GetParam();
    EXPECT_EQ(contentview::itemLabel(entry(c.version, c.releaseType), c.current, c.latest), c.label);
}

INSTANTIATE_TEST_SUITE_P(Entries, ItemLabel,
    ::testing::Values(
        LabelCase { "all_three", "2.0", "beta", "2.0", "2.0", "2.0 (current, recommended, beta)" },
        LabelCase { "bare_release", "1.9", "release", "1.7", "1.8", "1.9" },
        LabelCase { "current_only", "1.7", "release", "1.7", "1.8", "1.7 (current)" },
        LabelCase { "recommended_only", "1.8", "release", "1.7", "1.8", "1.8 (recommended)" },
        LabelCase { "beta_only", "2.1", "beta", "1.7", "1.8", "2.1 (beta)" },
        LabelCase { "internal_current", "2.2", "internal", "2.2", "1.8", "2.2 (current, internal)" },
        LabelCase { "case_matters", "1.8", "Beta", "1.8 ", "1.8.0", "1.8" },
        LabelCase { "no_device", "1.8", "release", "", "", "1.8" },
        // An entry without a version equals an absent latest and an unread firmware.
        LabelCase { "empty_version", "", "release", "", "", " (current, recommended)" }),
    [](const auto &info) { return std::string(info.param.name); });

// The main window on a model ------------------------------------------------------------------

class ContentViewTest : public ViewModelHarness {
protected:
    void startWith(bool device = true)
    {
        if (device)
            script->present.push_back(corvellian());
        start();
        view = std::make_unique<ContentView>(*model, QString());
        settle();
    }
    void TearDown() override
    {
        view.reset();
        ViewModelHarness::TearDown();
    }
    QStringList pickerItems() const
    {
        QStringList items;
        for (int i = 0; i < view->versionPicker()->count(); ++i)
            items << view->versionPicker()->itemText(i);
        return items;
    }

    std::unique_ptr<ContentView> view;
};

TEST_F(ContentViewTest, ShowsTheDeviceAndFollowsTheConnection)
{
    startWith();
    EXPECT_EQ(view->connectionBadge()->text(), "Connected");
    EXPECT_EQ(view->connectionBadge()->badgeColor(), QColor(128, 255, 128));
    EXPECT_EQ(view->deviceLabel()->text(), "Corvellian");
    EXPECT_EQ(view->serialLabel()->text(), "12A");
    EXPECT_EQ(view->firmwareLabel()->text(), "1.7");
    EXPECT_EQ(pickerItems(), QStringList({ "2.0 (beta)", "1.8 (recommended)" }));

    ports->line("/dev/ttyACM0")->unplug();
    drain();
    EXPECT_EQ(view->connectionBadge()->text(), "Disconnected");
    EXPECT_EQ(view->connectionBadge()->badgeColor(), QColor(255, 128, 128));
    // A closed port publishes an empty identity.
    EXPECT_EQ(view->serialLabel()->text(), "");
    EXPECT_EQ(view->firmwareLabel()->text(), "");
}

TEST_F(ContentViewTest, IdentityFilledInPlaceIsShown)
{
    startWith(false);
    // The info packet writes into the current DeviceInfo without replacing it.
    model->usb->spm->device_info.get()->strSerial = "BEEF";
    model->usb->spm->device_info.get()->strFw_ver = "3.1";
    drain();
    EXPECT_EQ(view->serialLabel()->text(), "BEEF");
    EXPECT_EQ(view->firmwareLabel()->text(), "3.1");
    // And again after the record was replaced.
    model->usb->spm->device_info = std::make_shared<DeviceInfo>();
    drain();
    model->usb->spm->device_info.get()->strFw_ver = "3.2";
    drain();
    EXPECT_EQ(view->firmwareLabel()->text(), "3.2");
}

TEST_F(ContentViewTest, PreselectionIsPostedAfterDrawingAndSettlesOnce)
{
    startWith();
    ASSERT_EQ(model->filesWithVersion.get().size(), 2);
    EXPECT_EQ(model->selectedVersionIndex.get(), 1);
    EXPECT_TRUE(model->selectionMade.get());

    // Undo the model's own selection so only the window can make it.
    model->selectedVersionIndex = 0;
    model->selectionMade = false;
    drain();
    EXPECT_EQ(model->selectedVersionIndex.get(), 1);
    EXPECT_TRUE(model->selectionMade.get());

    model->selectedVersionIndex = 0;
    model->selectionMade = false;
    int changes = 0;
    auto counting = model->selectedVersionIndex.sink([&](const int &) { ++changes; });
    changes = 0;
    // Drawing passes in a row: none changes the selection itself, and only one change follows.
    view->refresh();
    view->refresh();
    view->refresh();
    EXPECT_EQ(model->selectedVersionIndex.get(), 0);
    EXPECT_FALSE(model->selectionMade.get());
    EXPECT_EQ(changes, 0);
    drain();
    EXPECT_EQ(model->selectedVersionIndex.get(), 1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(view->versionPicker()->currentIndex(), 1);

    // Once made, drawing leaves a user's choice alone.
    view->versionPicker()->activated(0);
    EXPECT_EQ(model->selectedVersionIndex.get(), 0);
    view->refresh();
    drain();
    EXPECT_EQ(model->selectedVersionIndex.get(), 0);
    EXPECT_EQ(changes, 2);
}

TEST_F(ContentViewTest, EmptyListGivesAnEmptyPicker)
{
    startWith();
    ASSERT_GT(view->versionPicker()->count(), 0);
    model->filesWithVersion = {};
    drain();
    EXPECT_EQ(view->versionPicker()->count(), 0);
    EXPECT_EQ(view->versionPicker()->currentIndex(), -1);
}

struct UpdateRule {
    const char *name;
    bool updateAvailable;
    bool portOpen;
    bool enabled;
};

class UpdateButtonRule : public ContentViewTest, public ::testing::WithParamInterface<UpdateRule> { };

TEST_P(UpdateButtonRule, EnabledAndColour)
{
    startWith();
    model->update_available = GetParam().updateAvailable;
    model->usb->spm->isOpen = GetParam().portOpen;
    drain();
    EXPECT_EQ(view->updateButton()->isEnabled(), GetParam().enabled);
    EXPECT_EQ(view->updateButton()->backgroundColor(),
        GetParam().enabled ? colorFromHex("1F497D") : standardGrey());
}

INSTANTIATE_TEST_SUITE_P(Rules, UpdateButtonRule,
    ::testing::Values(UpdateRule { "both", true, true, true },
        UpdateRule { "port_closed", true, false, false }, UpdateRule { "no_update", false, true, false },
        UpdateRule { "neither", false, false, false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ContentViewTest, UpdatePressStartsTheProcedureOnTheSelectedVersion)
{
    startWith();
    ASSERT_TRUE(view->updateButton()->isEnabled());
    const qsizetype before = log().size();

    // An index outside the list is ignored.
    model->selectedVersionIndex = 7;
    drain();
    view->updateButton()->click();
    settle();
    EXPECT_EQ(log().size(), before);

    model->selectedVersionIndex = 1;
    view->updateButton()->click();
    // Not during the press: the task runs from the main queue.
    EXPECT_EQ(log().size(), before);
    settle();
    ASSERT_GT(log().size(), before);
    EXPECT_TRUE(log().contains("Starting pre-checks. Please wait.")) << log().join('|').toStdString();
}

TEST_F(ContentViewTest, CopyPutsPlainTextOnTheClipboard)
{
    startWith(false);
    QGuiApplication::clipboard()->setText("left over");
    view->copyButton()->click();
    const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(mime, nullptr);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
    EXPECT_EQ(mime->formats(), QStringList({ "text/plain" }));

    model->usb->spm->device_info.get()->strSerial = "12A";
    drain();
    view->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "12A");
}

TEST_F(ContentViewTest, NewLinesScrollTheLogToItsEndAnimated)
{
    startWith();
    // Nothing to scroll before the text was shown.
    EXPECT_EQ(view->scrollProxy(), nullptr);
    view->resize(600, 400);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    ASSERT_NE(view->scrollProxy(), nullptr);
    for (int i = 0; i < 60; ++i)
        model->appendMessage(QStringLiteral("line %1").arg(i));
    drain();
    QScrollBar *bar = view->messagesArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!view->isScrollAnimating() && bar->value() == bar->maximum(), 5000);
    EXPECT_TRUE(view->messagesLabel()->text().endsWith("line 59\n"));

    // The user scrolls to the top; a new line brings the end back, through an animation.
    bar->setValue(0);
    model->appendMessage("one more");
    drain();
    EXPECT_TRUE(view->isScrollAnimating());
    EXPECT_LT(bar->value(), bar->maximum());
    QTRY_VERIFY_WITH_TIMEOUT(!view->isScrollAnimating(), 5000);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(view->messagesLabel()->text().endsWith("one more\n"));
    EXPECT_TRUE(view->messagesLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// The shell -------------------------------------------------------------------------------------

class ShellTest : public ViewModelHarness {
protected:
    void SetUp() override
    {
        ViewModelHarness::SetUp();
        start();
        app = std::make_unique<Corvellian_UpdaterApp>(std::move(model), QString());
    }
    void TearDown() override
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<DevModeView *>(w))
                delete w;
        app.reset();
        ViewModelHarness::TearDown();
    }
    QList<DevModeView *> panels() const
    {
        QList<DevModeView *> found;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *p = qobject_cast<DevModeView *>(w); p && p->isVisible())
                found << p;
        return found;
    }
    std::unique_ptr<Corvellian_UpdaterApp> app;
};

TEST_F(ShellTest, MainWindowTitleAndFrame)
{
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app->mainWindow()));
    EXPECT_EQ(
        app->mainWindow()->windowTitle(), contentview::windowTitle(QCoreApplication::applicationVersion()));
    const QRectF expected
        = contentview::windowFrame(QGuiApplication::primaryScreen()->availableGeometry().size());
    EXPECT_EQ(app->mainWindow()->size(), expected.size().toSize());
    EXPECT_EQ(app->mainWindow()->frameGeometry().topLeft(), expected.topLeft().toPoint());
    EXPECT_FALSE(AppState::shared().isDevModeEnabled());
}

TEST_F(ShellTest, DeveloperMenuOpensIndependentPanels)
{
    app->show();
    const QList<QAction *> menus = app->mainWindow()->menuBar()->actions();
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus[0]->text(), "Developer");
    ASSERT_EQ(menus[0]->menu()->actions().size(), 1);
    QAction *toggle = menus[0]->menu()->actions()[0];
    EXPECT_EQ(toggle->text(), "Toggle Dev Mode");
    EXPECT_EQ(toggle->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));

    toggle->trigger();
    toggle->trigger();
    drain();
    const QList<DevModeView *> open = panels();
    ASSERT_EQ(open.size(), 2);
    EXPECT_NE(open[0], open[1]);
    EXPECT_TRUE(open[0]->enableButton()->isEnabled());
    EXPECT_FALSE(open[0]->disableButton()->isEnabled());

    // Developer mode switched on elsewhere shows in both; closing them keeps it.
    AppState::shared().setDevModeEnabled(true);
    EXPECT_FALSE(open[0]->enableButton()->isEnabled());
    EXPECT_FALSE(open[1]->enableButton()->isEnabled());
    for (DevModeView *p : open)
        p->close();
    drain();
    EXPECT_TRUE(panels().isEmpty());
    EXPECT_TRUE(AppState::shared().isDevModeEnabled());

    // A new panel shows the flag and starts empty.
    toggle->trigger();
    drain();
    ASSERT_EQ(panels().size(), 1);
    EXPECT_FALSE(panels()[0]->enableButton()->isEnabled());
    EXPECT_TRUE(panels()[0]->disableButton()->isEnabled());
    EXPECT_TRUE(panels()[0]->passwordField()->text().isEmpty());
    EXPECT_FALSE(panels()[0]->showPopup());
    // Closing the main window must still end the application with a panel open.
    EXPECT_FALSE(panels()[0]->testAttribute(Qt::WA_QuitOnClose));
}

TEST_F(ShellTest, ShortcutOpensAPanelFromTheMainWindow)
{
    AppState::shared().setDevModeEnabled(true);
    app->show();
    app->mainWindow()->activateWindow();
    if (!QTest::qWaitForWindowActive(app->mainWindow()))
        GTEST_SKIP() << "the platform plugin gives no window focus; a window manager would";
    QTest::keyClick(app->mainWindow(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    drain();
    EXPECT_EQ(panels().size(), 1);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationVersion("0.1.0-test");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
