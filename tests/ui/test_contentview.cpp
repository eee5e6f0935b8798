// The main window and the application shell on a view model over fakes (device tree, serial
// lines, object store, process runner), on the offscreen platform.
#include "ButtonStyles.h"
#include "ColorFromHex.h"
#include "ContentView.h"
#include "ContentViewHarness.h"
#include "Corvellian_UpdaterApp.h"
#include "DevModePassword.h"
#include "DevModeView.h"
#include "DiagFile.h"
#include "HistoryView.h"
#include "ImageTypeDialog.h"
#include "Shapes.h"
#include "SupportLog.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QSysInfo>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <gtest/gtest.h>

namespace {

// Runs the event loop in up to twenty passes, because handling one event often posts the next. It
// never waits for time to pass: a timer that has not yet expired stays pending, so tests of
// animations and of longer runs use QTest::qWaitFor or settle() instead.
void drain()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Builds a picker entry as a check would list it. A default-constructed aws_object can already be
// written through, so no separate allocation is needed.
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
    // Only the size of the visible area goes in, never its origin. The frame is kept in floating
    // point because centring can give half pixels.
    QSizeF visible;
    QRectF frame;
};

class WindowFrame : public ::testing::TestWithParam<FrameCase> { };

TEST_P(WindowFrame, CentredWithoutTheAreaOrigin)
{
    // Compares exactly, without a tolerance, which works because halving whole numbers gives
    // values that a double holds precisely.
    EXPECT_EQ(contentview::windowFrame(GetParam().visible), GetParam().frame);
}

// The window is 600 by 400 and is centred by halving what is left over: for 1440 by 875 that is
// (1440 - 600) / 2 = 420 and (875 - 400) / 2 = 237.5. For 500 by 300 both differences are -100,
// hence -50; the position is not clamped to zero.
INSTANTIATE_TEST_SUITE_P(Screens, WindowFrame,
    ::testing::Values(FrameCase { { 1440, 875 }, { 420, 237.5, 600, 400 } },
        FrameCase { { 1920, 1050 }, { 660, 325, 600, 400 } }, FrameCase { { 600, 400 }, { 0, 0, 600, 400 } },
        // A visible area smaller than the window puts it partly off the left/top edge.
        FrameCase { { 500, 300 }, { -50, -50, 600, 400 } }));

TEST(WindowTitle, VersionOrUnknown)
{
    EXPECT_EQ(contentview::windowTitle("0.1.0"), "Corvellian Updater - Version 0.1.0");
    // A null version string gives the word "Unknown" rather than a title that ends in a blank.
    EXPECT_EQ(contentview::windowTitle(QString()), "Corvellian Updater - Version Unknown");
}

// Picker labels ---------------------------------------------------------------------------------

struct LabelCase {
    // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
    // letters, digits and underscores.
    const char *name;
    QString version;
    QStringList tags; // as the check gave them
    QString label;
};

class ItemLabel : public ::testing::TestWithParam<LabelCase> { };

// The picker shows the check's tags in its own order and words; it decides none of them.
TEST_P(ItemLabel, TagsInOrder)
{
    const LabelCase &c = GetParam();
    // Each entry gets the release type "release", even the beta and internal rows. A label that
    // says "beta" can therefore only have come from the tags.
    EXPECT_EQ(contentview::itemLabel(CheckedImage { entry(c.version, "release"), c.tags }), c.label);
}

// The fixed order is current, recommended, then beta or internal, whatever the order of the tags.
// The tag "release" adds no word, and matching is case-sensitive, so "Beta" is dropped. With no
// word left the brackets go too; with an empty version the space before the bracket stays.
INSTANTIATE_TEST_SUITE_P(Entries, ItemLabel,
    ::testing::Values(LabelCase { "all_three", "2.0", { "beta", "recommended", "current" },
                          "2.0 (current, recommended, beta)" },
        LabelCase { "bare_release", "1.9", { "release" }, "1.9" },
        LabelCase { "current_only", "1.7", { "release", "current" }, "1.7 (current)" },
        LabelCase { "recommended_only", "1.8", { "release", "recommended" }, "1.8 (recommended)" },
        LabelCase { "beta_only", "2.1", { "beta" }, "2.1 (beta)" },
        LabelCase { "internal_current", "2.2", { "internal", "current" }, "2.2 (current, internal)" },
        LabelCase { "unknown_tag", "1.8", { "Beta" }, "1.8" }, LabelCase { "no_tags", "1.8", {}, "1.8" },
        LabelCase {
            "empty_version", "", { "release", "recommended", "current" }, " (current, recommended)" }),
    [](const auto &info) { return std::string(info.param.name); });

// The main window on a model ------------------------------------------------------------------

class ContentViewTest : public ContentViewHarness {
protected:
    // Reads the texts back from the widget rather than from the model, so the tests compare what
    // the user sees.
    QStringList pickerItems() const
    {
        QStringList items;
        for (int i = 0; i < view->versionPicker()->count(); ++i)
            items << view->versionPicker()->itemText(i);
        return items;
    }
};

TEST_F(ContentViewTest, ShowsTheDeviceAndFollowsTheConnection)
{
    startWith();
    EXPECT_EQ(view->connectionBadge()->text(), "Connected");
    EXPECT_EQ(view->connectionBadge()->badgeColor(), QColor(128, 255, 128));
    EXPECT_EQ(view->deviceLabel()->text(), "Corvellian");
    EXPECT_EQ(view->serialLabel()->text(), "12A");
    EXPECT_EQ(view->firmwareLabel()->text(), "1.7");
    // The device runs 1.7, yet no entry carries the "current" tag: the list offers only the beta
    // and the recommended release.
    EXPECT_EQ(pickerItems(), QStringList({ "2.0 (beta)", "1.8 (recommended)" }));

    // Unplugging acts on the fake serial line, not on the model, so the whole path from a lost
    // port to the badge is exercised. The labels follow only once the event loop has run.
    ports->line("/dev/ttyACM0")->unplug();
    drain();
    EXPECT_EQ(view->connectionBadge()->text(), "Disconnected");
    EXPECT_EQ(view->connectionBadge()->badgeColor(), QColor(255, 128, 128));
    // A closed port publishes an empty identity.
    EXPECT_EQ(view->serialLabel()->text(), "");
    EXPECT_EQ(view->firmwareLabel()->text(), "");
}

// Covers two ways the identity can change: a field written inside the present record, and the
// whole record swapped for a new one. The window has to follow both, since the second leaves it
// watching an object that is no longer the current one.
TEST_F(ContentViewTest, IdentityFilledInPlaceIsShown)
{
    startWith(false);
    // The info packet writes into the current DeviceInfo without replacing it.
    model->usb().spm->device_info.get()->strSerial = "BEEF";
    model->usb().spm->device_info.get()->strFw_ver = "3.1";
    drain();
    EXPECT_EQ(view->serialLabel()->text(), "BEEF");
    EXPECT_EQ(view->firmwareLabel()->text(), "3.1");
    // And again after the record was replaced.
    model->usb().spm->device_info = std::make_shared<DeviceInfo>();
    // Lets the window take in the new record before the next write. Without this pass one redraw
    // could cover both changes, and the test would not show that the new record is being watched.
    drain();
    model->usb().spm->device_info.get()->strFw_ver = "3.2";
    drain();
    EXPECT_EQ(view->firmwareLabel()->text(), "3.2");
}

// The window must not change the selection while it draws, since that would change state in the
// middle of a redraw. It posts the change to the event loop instead, and selectionMade keeps it
// from being made twice. The test first resets both values, then counts the changes that follow.
TEST_F(ContentViewTest, PreselectionIsPostedAfterDrawingAndSettlesOnce)
{
    startWith();
    // With two entries the recommended one is at index 1, so a preselection can be told from the
    // starting value 0.
    ASSERT_EQ(model->check.get().entries().size(), 2);
    EXPECT_EQ(window->selectedVersionIndex.get(), 1);
    EXPECT_TRUE(window->selectionMade.get());

    // Undo the model's own selection so only the window can make it.
    window->selectedVersionIndex = 0;
    window->selectionMade = false;
    drain();
    EXPECT_EQ(window->selectedVersionIndex.get(), 1);
    EXPECT_TRUE(window->selectionMade.get());

    window->selectedVersionIndex = 0;
    window->selectionMade = false;
    int changes = 0;
    // The returned handle is kept in a local variable so that the subscription lasts to the end of
    // the test.
    auto counting = window->selectedVersionIndex.sink([&](const int &) { ++changes; });
    // Reset after subscribing, so that a call made with the current value at subscription time is
    // not counted as a change.
    changes = 0;
    // Drawing passes in a row: none changes the selection itself, and only one change follows.
    view->refresh();
    view->refresh();
    view->refresh();
    // Checked before drain(): the three redraws may have queued work, but the selection must still
    // be as the test left it.
    EXPECT_EQ(window->selectedVersionIndex.get(), 0);
    EXPECT_FALSE(window->selectionMade.get());
    EXPECT_EQ(changes, 0);
    drain();
    EXPECT_EQ(window->selectedVersionIndex.get(), 1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(view->versionPicker()->currentIndex(), 1);

    // Once made, drawing leaves a user's choice alone.
    view->versionPicker()->activated(0);
    EXPECT_EQ(window->selectedVersionIndex.get(), 0);
    view->refresh();
    drain();
    EXPECT_EQ(window->selectedVersionIndex.get(), 0);
    // One change from the preselection and one from the user's pick. A third would mean that the
    // redraw had overridden the user.
    EXPECT_EQ(changes, 2);
}

TEST_F(ContentViewTest, EmptyListGivesAnEmptyPicker)
{
    startWith();
    ASSERT_GT(view->versionPicker()->count(), 0);
    CheckResult empty;
    // Gives the empty result the next run number, as a later check would have.
    empty.run = model->check.get().run + 1;
    model->check = empty;
    drain();
    EXPECT_EQ(view->versionPicker()->count(), 0);
    // An index of -1 is how QComboBox says that nothing is selected; 0 would point at an entry
    // that no longer exists.
    EXPECT_EQ(view->versionPicker()->currentIndex(), -1);
}

// One row of inputs for the Update button and the state expected from them. The defaults describe
// an ordinary Corvellian with no open bootloader question, so the simple rows need only the first
// four values.
struct UpdateRule {
    const char *name;
    bool updateAvailable;
    bool portOpen;
    bool enabled;
    bool typeNeeded = false;
    DeviceTypes connected = DeviceTypes::Corvellian;
    DeviceTypes bootloaderType = DeviceTypes::None;
};

// Uses WithParamInterface because ContentViewTest is already a test fixture; TestWithParam would
// bring in the ::testing::Test base a second time.
class UpdateButtonRule : public ContentViewTest, public ::testing::WithParamInterface<UpdateRule> { };

TEST_P(UpdateButtonRule, EnabledAndColour)
{
    startWith();
    const UpdateRule &r = GetParam();
    // The inputs are written straight into the model after the start, replacing what the fake
    // check and device produced. Each row thus depends only on its own values.
    model->offerUpdate = r.updateAvailable;
    model->usb().device_type = r.connected;
    model->bootloader = BootloaderState { r.typeNeeded, r.bootloaderType, std::nullopt };
    model->usb().spm->isOpen = r.portOpen;
    drain();
    EXPECT_EQ(view->updateButton()->isEnabled(), r.enabled);
    // The colour is checked apart from isEnabled(), since the button paints its own background and
    // could be drawn as active while it is off.
    EXPECT_EQ(view->updateButton()->backgroundColor(), r.enabled ? colorFromHex("1F497D") : standardGrey());
}

// The rows fit one rule: an update is offered, no question about the type is open, and either the
// port is open or a DFU device is connected whose type is known. In "recovery" the port is closed,
// but DFU with Tessaline meets the last part. In "question_open_port_open" the open question wins
// over the open port.
INSTANTIATE_TEST_SUITE_P(Rules, UpdateButtonRule,
    ::testing::Values(UpdateRule { "both", true, true, true },
        UpdateRule { "port_closed", true, false, false }, UpdateRule { "no_update", false, true, false },
        UpdateRule { "neither", false, false, false },
        // A bootloader never opens its port: its known type stands in for the open port.
        UpdateRule { "recovery", true, false, true, false, DeviceTypes::DFU, DeviceTypes::Tessaline },
        UpdateRule {
            "recovery_no_update", false, false, false, false, DeviceTypes::DFU, DeviceTypes::Corvellian },
        UpdateRule { "bootloader_unknown", true, false, false, false, DeviceTypes::DFU, DeviceTypes::None },
        UpdateRule { "question_open", true, false, false, true, DeviceTypes::DFU, DeviceTypes::Corvellian },
        UpdateRule { "question_open_port_open", true, true, false, true },
        // A remembered type is no reason to flash a device that is not in its bootloader.
        UpdateRule { "type_known_not_dfu", true, false, false, false, DeviceTypes::Corvellian,
            DeviceTypes::Corvellian }),
    [](const auto &info) { return std::string(info.param.name); });

// Three requests are made before the event loop runs: two clicks and a direct call to
// requestUpdate(). The direct call does not pass through the disabled button, so the button's
// state alone is not enough to keep it to one run.
TEST_F(ContentViewTest, DoubleClickStartsOneRun)
{
    startWith();
    ASSERT_TRUE(view->updateButton()->isEnabled());
    view->updateButton()->click();
    // Off before anything else runs, so a click queued behind this one finds it disabled.
    EXPECT_FALSE(view->updateButton()->isEnabled());
    view->updateButton()->click();
    view->requestUpdate();
    // Runs everything that was queued to its end, so that a second run would have had time to
    // write its line before the count is taken.
    settle();
    EXPECT_EQ(log().count("Starting pre-checks. Please wait."), 1) << log().join('|').toStdString();
}

// The press switches the button off before it is known whether a run can start. If the request is
// then dropped, the button must come back, or the user could not try again without a restart.
TEST_F(ContentViewTest, IgnoredPressGivesTheButtonBack)
{
    startWith();
    // The list has two entries, so index 9 selects nothing and the press is ignored.
    window->selectedVersionIndex = 9;
    drain();
    view->updateButton()->click();
    EXPECT_FALSE(view->updateButton()->isEnabled());
    drain();
    EXPECT_TRUE(view->updateButton()->isEnabled());
}

// Progress ----------------------------------------------------------------------------------------

struct ProgressCase {
    const char *name;
    RunState state;
    QString step;
    // When false the row is hidden, and the test does not look at the remaining values.
    bool visible;
    int maximum; // 0: busy
    int value;
    // What a screen reader is told: the step, followed by the percentage when one is known.
    QString description;
};

class ProgressBarView : public ContentViewTest, public ::testing::WithParamInterface<ProgressCase> { };

TEST_P(ProgressBarView, ShownWithItsStepAndReadAloud)
{
    startWith();
    // From another state, so every row changes something.
    model->runState = RunState { RunStage::Flashing, 0, -1, 55 };
    drain();
    const ProgressCase &c = GetParam();
    model->runState = c.state;
    drain();
    QProgressBar *bar = view->progressBar();
    // Uses isVisibleTo() because the window is not shown in this test; isVisible() would be false
    // for every row.
    EXPECT_EQ(view->progressRow()->isVisibleTo(view.get()), c.visible);
    if (!c.visible)
        return;
    EXPECT_EQ(view->progressLabel()->text(), c.step);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), c.maximum);
    EXPECT_EQ(bar->value(), c.value);

    // The value and text are checked again through Qt's accessibility interface, which can differ
    // from what the bar paints. Both have to give the same numbers.
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(bar);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), "Update progress");
    EXPECT_EQ(a->text(QAccessible::Description), c.description);
    ASSERT_NE(a->valueInterface(), nullptr);
    EXPECT_EQ(a->valueInterface()->maximumValue().toInt(), c.maximum);
    EXPECT_EQ(a->valueInterface()->currentValue().toInt(), c.value);
}

// After the stage come the bytes received, the total and a percentage, with -1 for unknown. With
// 500 of 2000 bytes the bar shows 500 * 100 / 2000 = 25. With an unknown total the maximum becomes
// 0 and the description has no percentage. A reported 250 is limited to 100.
INSTANTIATE_TEST_SUITE_P(Steps, ProgressBarView,
    ::testing::Values(ProgressCase { "ended", { RunStage::Ended, 0, -1, 40 }, {}, false, 0, 0, {} },
        ProgressCase { "preparing", { RunStage::Preparing }, {}, false, 0, 0, {} },
        ProgressCase { "busy", { RunStage::WaitingForBootloader }, "Waiting for the bootloader", true, 0, 0,
            "Waiting for the bootloader" },
        ProgressCase { "restart", { RunStage::EnteringBootloader }, "Waiting for the bootloader", true, 0, 0,
            "Waiting for the bootloader" },
        ProgressCase {
            "start", { RunStage::Downloading, 0, 2000, -1 }, "Downloading", true, 100, 0, "Downloading, 0%" },
        ProgressCase { "bytes", { RunStage::Downloading, 500, 2000, -1 }, "Downloading", true, 100, 25,
            "Downloading, 25%" },
        ProgressCase { "size_unknown", { RunStage::Downloading, 500, -1, -1 }, "Downloading", true, 0, 0,
            "Downloading" },
        ProgressCase {
            "partway", { RunStage::Flashing, 0, -1, 40 }, "Flashing", true, 100, 40, "Flashing, 40%" },
        ProgressCase { "verifying", { RunStage::Verifying }, "Verifying", true, 0, 0, "Verifying" },
        ProgressCase {
            "beyond", { RunStage::Flashing, 0, -1, 250 }, "Flashing", true, 100, 100, "Flashing, 100%" }),
    [](const auto &info) { return std::string(info.param.name); });

// The log and the progress row must not come from separate redraws, or the user would briefly see
// a line without its bar, or a finished run with the bar still there.
TEST_F(ContentViewTest, ProgressAndLogLineArriveInTheSameRedraw)
{
    startWith();
    // The window is really shown here, so isVisible() can be used below.
    view->show();
    model->runState = RunState { RunStage::Flashing, 0, -1, 10 };
    model->say(LogLine::verbatim("Flashing started"));
    // The first redraw that shows the line also shows the bar.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return view->messagesLabel()->text().endsWith("Flashing started\n"); }, 5000));
    // Checked as soon as the wait ends and with no further event processing, so a bar that
    // followed in a later redraw would fail.
    EXPECT_TRUE(view->progressRow()->isVisible());
    EXPECT_EQ(view->progressBar()->value(), 10);

    model->runState = RunState { RunStage::Ended };
    model->say(LogLine::verbatim("Update successfully complete!"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view->messagesLabel()->text().endsWith("Update successfully complete!\n"); }, 5000));
    // The same holds at the end: the redraw that brings the success line also takes the row away.
    EXPECT_FALSE(view->progressRow()->isVisible());
}

// Which device is in the bootloader -------------------------------------------------------------

TEST_F(ContentViewTest, BootloaderQuestionAsksWithNothingPreselected)
{
    startWith(false);
    QComboBox *picker = view->bootloaderPicker();
    EXPECT_FALSE(view->bootloaderRow()->isVisibleTo(view.get()));
    EXPECT_EQ(view->bootloaderQuestion()->text(), "A device in update mode was found. Which device is it?");

    // The question is only ever asked while a bootloader is connected.
    model->usb().device_type.store(DeviceTypes::DFU);
    // Tessaline, the second entry, goes first. If the picker kept that choice, the second round
    // would find index 1 instead of -1.
    for (const DeviceTypes chosen : { DeviceTypes::Tessaline, DeviceTypes::Corvellian }) {
        SCOPED_TRACE(toString(chosen));
        model->bootloader = BootloaderState { true, DeviceTypes::None, std::nullopt };
        drain();
        ASSERT_TRUE(view->bootloaderRow()->isVisibleTo(view.get()));
        ASSERT_EQ(picker->count(), 2);
        EXPECT_EQ(picker->itemText(0), "Corvellian");
        EXPECT_EQ(picker->itemText(1), "Tessaline");
        EXPECT_EQ(picker->currentIndex(), -1);
        EXPECT_EQ(picker->placeholderText(), "Choose…");

        // Setting the index only changes what is displayed; the activated() signal on the next
        // line is what delivers the answer, as when a user picks an entry.
        picker->setCurrentIndex(picker->findText(toString(chosen)));
        picker->activated(picker->currentIndex());
        drain();
        EXPECT_EQ(model->bootloader.get().type, chosen);
        EXPECT_FALSE(model->bootloader.get().typeNeeded);
        EXPECT_FALSE(view->bootloaderRow()->isVisibleTo(view.get()));
        // Lets any work set off by the answer finish, so that it cannot disturb the question put
        // in the next round.
        settle();
    }
}

// Save Log ----------------------------------------------------------------------------------------

class SaveLogTest : public ContentViewTest {
protected:
    void SetUp() override
    {
        ContentViewTest::SetUp();
        ASSERT_TRUE(dir.isValid());
    }
    // The diagnostics file is closed while the temporary folder still exists. The folder is a
    // member, so it is removed only when the fixture is destroyed, after this method.
    void TearDown() override
    {
        diag::stopFile();
        ContentViewTest::TearDown();
    }
    // Saves through the window, the chooser standing in for the dialog.
    void saveTo(const QString &path)
    {
        // The path is captured by value because the window keeps the chooser after saveTo() has
        // returned. An empty path stands for a cancelled dialog.
        view->setSaveLogChooser([this, path](QWidget *, const QString &suggested) {
            suggestedPath = suggested;
            return path;
        });
        view->saveLogButton()->click();
    }
    // Gives an empty string when the file cannot be opened. A check that some text is absent would
    // then pass for no reason, so such checks need one before them that some text is present.
    static QString read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Adds 32 random hexadecimal digits without braces or hyphens, so the text cannot turn up in a
    // log by coincidence.
    static QString unique(const char *prefix)
    {
        return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::Id128);
    }
    QTemporaryDir dir;
    QString suggestedPath;
};

TEST_F(SaveLogTest, WritesIdentityLogAndDiagnosticsButNoMessageLine)
{
    startWith();
    const QString marker = unique("diag-marker-");
    diag::line(marker);
    // Taken before saving, so that the same text serves twice: to find the message log in the
    // saved file, and to show that saving added nothing to it.
    const QString messagesBefore = model->messages.get();
    const QString path = dir.filePath("support.log");
    saveTo(path);

    const QString text = read(path);
    const QStringList lines = text.split('\n');
    EXPECT_EQ(lines.value(0), "Corvellian Updater log");
    EXPECT_TRUE(lines.contains("Version: 0.1.0-test"));
    EXPECT_TRUE(lines.contains("OS: " + QSysInfo::prettyProductName()));
    EXPECT_TRUE(lines.contains("Kernel: " + QSysInfo::kernelType() + " " + QSysInfo::kernelVersion()));
    // Filters by pattern because the rest of the version depends on the library in use, and
    // demands exactly one such line.
    EXPECT_TRUE(lines.filter(QRegularExpression("^Qt: 6\\.")).size() == 1) << text.toStdString();
    EXPECT_TRUE(lines.contains("Device: Corvellian"));
    EXPECT_TRUE(lines.contains("Serial number: 12A"));
    EXPECT_TRUE(lines.contains("Firmware version: 1.7"));
    // The whole message log, then this run's diagnostic lines.
    const qsizetype messagesAt = text.indexOf(messagesBefore);
    // The message log is searched for as one block, so this also fails if other lines were mixed
    // into it. The position is needed below to prove the order.
    ASSERT_GE(messagesAt, 0);
    // The leading tab is kept in the file, as it is in the model.
    EXPECT_TRUE(lines.contains("\tUpdate available!"));
    // The marker has to lie beyond the end of the message block, which places the diagnostics
    // after the messages.
    EXPECT_GT(text.indexOf(marker), messagesAt + messagesBefore.size());
    EXPECT_TRUE(lines.contains("Delegate set in USBDeviceViewModel"));

    // Confirmation is not a message-log line.
    drain();
    EXPECT_EQ(model->messages.get(), messagesBefore);
    // The dialog starts in the user's folder with a time-stamped name.
    EXPECT_TRUE(
        QRegularExpression(R"(/corvellian-updater-\d{8}-\d{6}\.log$)").match(suggestedPath).hasMatch())
        << suggestedPath.toStdString();
}

// Without a device each identity line is still written with the word "none", so a reader can tell
// "no device" from a line that is missing.
TEST_F(SaveLogTest, NoDeviceReadsNone)
{
    startWith(false);
    const QString path = dir.filePath("none.log");
    saveTo(path);
    const QStringList lines = read(path).split('\n');
    EXPECT_TRUE(lines.contains("Device: none"));
    EXPECT_TRUE(lines.contains("Serial number: none"));
    EXPECT_TRUE(lines.contains("Firmware version: none"));
}

TEST_F(SaveLogTest, CancelledDialogWritesNothing)
{
    startWith(false);
    // A null path is what a file dialog returns when the user cancels.
    saveTo(QString());
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
    // Cancelling is not a failure, so no error box may appear.
    EXPECT_EQ(view->findChild<QMessageBox *>("saveLogError"), nullptr);
}

TEST_F(SaveLogTest, FailureShowsTheCauseAndKeepsTheLog)
{
    startWith(false);
    const QString messagesBefore = model->messages.get();
    // The parent folders do not exist, so the file cannot be created whatever rights the test runs
    // with. A read-only folder would not stop a test that runs as root.
    const QString path = dir.filePath("missing/folder/support.log");
    saveTo(path);
    auto *box = view->findChild<QMessageBox *>("saveLogError");
    ASSERT_NE(box, nullptr);
    // The box is already open when the click returns, so it must not block in an event loop of its
    // own; with a blocking box this line would not be reached until someone closed it.
    EXPECT_TRUE(box->isVisible());
    // The message has to name the path that failed and say what to do next.
    EXPECT_TRUE(box->text().contains(path)) << box->text().toStdString();
    EXPECT_TRUE(box->text().contains("Choose another folder")) << box->text().toStdString();
    EXPECT_FALSE(QFile::exists(path));
    drain();
    EXPECT_EQ(model->messages.get(), messagesBefore);
    box->close();
}

// Follows secrets to three outputs: the saved support log, the diagnostic lines that are printed,
// and the files on disk with their rotated predecessors. The secrets must be made known before the
// first line is written, since redaction can only replace values it has been given.
TEST_F(SaveLogTest, NoSecretInTheSavedFileStdoutOrRotatedFiles)
{
    // Every secret the program knows: the store's key pair and session token from the
    // environment, the developer password's hash from the settings file.
    const QString keyId = unique("AKIA");
    // Holds a slash and a plus sign on purpose: both change under percent-encoding, so the encoded
    // form is a different string that has to be redacted as well.
    const QString secret = unique("wJalrXUtn/FEMI+") + "K7MDENG";
    const QString token = unique("IQoJb3JpZ2luX2VjE") + "/+/+==";
    QProcessEnvironment env;
    env.insert("AWS_ACCESS_KEY_ID", keyId);
    env.insert("AWS_SECRET_ACCESS_KEY", secret);
    env.insert("AWS_SESSION_TOKEN", token);
    Corvellian_UpdaterApp::registerEnvironmentSecrets(env);
    const QString hash = DevModePassword::makeSetting(unique("pw"), 1000);
    {
        // The inner block ends the life of the QSettings object, which writes its values to disk
        // when destroyed. Without it the read that follows could find no file.
        QSettings ini(dir.filePath("app.conf"), QSettings::IniFormat);
        ini.setValue(DevModePassword::settingKey, hash);
    }
    // The hash is not in the environment; the program gets it by reading the settings file, so
    // this must come before the logging below.
    ASSERT_TRUE(DevModePassword::fromSettingsFile(dir.filePath("app.conf")).isConfigured());
    // The hash is one string divided by dollar signs. Its third and fourth parts are tested
    // separately, because a line that leaks just one of them must be caught too.
    const QStringList parts = hash.split('$');
    // Seven strings in all. The percent-encoded one contains sequences such as %2F; it is put into
    // the log line by the last arg() call, so they are not taken for placeholders.
    const QStringList secrets { keyId, secret, QString::fromLatin1(QUrl::toPercentEncoding(secret)), token,
        hash, parts[2], parts[3] };

    const QString state = dir.filePath("state");
    // The last value, 3, is the number of files the test finds further down, the current one
    // included.
    ASSERT_TRUE(diag::startFile({ state, 4096, 3 }));
    startWith();
    // Secrets in every place a careless line could carry them, enough to rotate the files.
    for (int i = 0; i < 40; ++i)
        for (const QString &s : secrets)
            diag::line(QStringLiteral("request %1 with %2").arg(i).arg(s));
    // Goes through the message log rather than the diagnostics, since a secret can reach the
    // support log by either way.
    model->say(LogLine::verbatim("pasted " + token + " and " + keyId));
    drain();
    const QString path = dir.filePath("support.log");
    saveTo(path);

    const QString saved = read(path);
    // These positive checks come first: they prove that the lines arrived and were redacted.
    // Without them an empty file would pass every "does not contain" check below.
    ASSERT_TRUE(saved.contains("request 39 with [redacted]"));
    ASSERT_TRUE(saved.contains("pasted [redacted] and [redacted]"));
    // The trailing asterisk in the pattern takes in the current file and the older ones with a
    // suffix.
    const QStringList rotated = QDir(state + "/").entryList({ "diagnostics.log*" }, QDir::Files);
    ASSERT_EQ(rotated.size(), 3);
    QString files;
    for (const QString &name : rotated)
        files += read(state + "/" + name);
    ASSERT_TRUE(files.contains("request 39 with [redacted]"));
    const QString printed = diagnostics.lines().join('\n');
    // Looks for the first round, while the file checks look for round 39, the last, which must
    // survive the rotation.
    ASSERT_TRUE(printed.contains("request 0 with [redacted]"));
    for (const QString &s : secrets) {
        SCOPED_TRACE(s.toStdString());
        EXPECT_FALSE(saved.contains(s));
        EXPECT_FALSE(printed.contains(s));
        EXPECT_FALSE(files.contains(s));
    }
}

// Also shows that starting an update is deferred: the press queues a task and returns, and the log
// grows only when the event loop runs.
TEST_F(ContentViewTest, UpdatePressStartsTheProcedureOnTheSelectedVersion)
{
    startWith();
    ASSERT_TRUE(view->updateButton()->isEnabled());
    const qsizetype before = log().size();

    // An index outside the list is ignored.
    window->selectedVersionIndex = 7;
    drain();
    view->updateButton()->click();
    settle();
    // The log has not grown by a single line, so an ignored press is silent.
    EXPECT_EQ(log().size(), before);

    window->selectedVersionIndex = 1;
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
    // A known text from elsewhere, so that the test can tell an untouched clipboard from one that
    // was emptied.
    QGuiApplication::clipboard()->setText("left over");
    // Nothing to copy yet: the button is off and leaves the clipboard alone.
    EXPECT_FALSE(view->copyButton()->isEnabled());
    view->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "left over");

    // The serial number is written into the record by hand; having it is enough to switch the
    // button on.
    model->usb().spm->device_info.get()->strSerial = "12A";
    drain();
    ASSERT_TRUE(view->copyButton()->isEnabled());
    view->copyButton()->click();
    const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(mime, nullptr);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "12A");
    // Plain text must be the only format, so that pasting into a rich-text editor brings no fonts
    // or colours along.
    EXPECT_EQ(mime->formats(), QStringList({ "text/plain" }));
}

// The log's lines that start with a tab: a small indent on screen, the tab itself when copied.
TEST_F(ContentViewTest, LeadingTabIsASmallIndentAndCopiesAsATab)
{
    startWith(false);
    view->resize(600, 400);
    view->show();
    // The label lays out its text only when it is drawn, so the window has to be on screen before
    // positions can be measured.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    model->say(LogLine::verbatim("Latest release version = 1.8"));
    model->say(LogLine::verbatim("\tUpdate available!"));
    model->say(LogLine::verbatim("\tDevice already up to date!"));
    drain();
    QLabel *log = view->messagesLabel();
    // The indent is a matter of layout alone: the label holds the same text as the model, with no
    // tab replaced by spaces.
    ASSERT_EQ(log->text(), model->messages.get());

    // Where the text after the tab starts, as the label lays it out for drawing.
    auto indents = [&] {
        QList<qreal> found;
        // QLabel keeps a QTextDocument as a child when its text needs one, for example to be
        // selectable. If there is none, the list stays empty and the size check below fails
        // instead of crashing.
        const QTextDocument *document = log->findChild<QTextDocument *>();
        if (!document)
            return found;
        for (int i = 0; i < document->blockCount(); ++i) {
            const QTextBlock block = document->findBlockByNumber(i);
            // A block that has not been laid out has no lines, and asking for its first line would
            // be invalid.
            if (block.text().startsWith('\t') && block.layout()->lineCount() > 0) {
                const QTextLine line = block.layout()->lineAt(0);
                // Position 0 is before the tab and position 1 after it, so the difference is the
                // width of the tab as drawn.
                found << line.cursorToX(1) - line.cursorToX(0);
            }
        }
        return found;
    };
    // A size of 0 keeps the label's own font. The second round enlarges it, because an indent set
    // once in pixels would fit the first font but not the second.
    for (const int pointSize : { 0, 18 }) {
        SCOPED_TRACE(pointSize);
        if (pointSize > 0) {
            QFont larger = log->font();
            larger.setPointSize(pointSize);
            log->setFont(larger);
            drain();
        }
        // Measured anew in each round, so the limits grow with the font. At an average width of 7
        // pixels the indent may be 14 to 35 pixels; Qt's default tab distance of 80 would fail.
        const qreal character = QFontMetricsF(log->font()).averageCharWidth();
        const QList<qreal> found = indents();
        // Of the three lines only two start with a tab; the line about the release version must
        // not be counted.
        ASSERT_EQ(found.size(), 2);
        for (const qreal indent : found) {
            EXPECT_GE(indent, 2 * character);
            EXPECT_LE(indent, 5 * character);
        }
    }

    // Emptied first, so that the comparison cannot succeed with text left by an earlier copy.
    QGuiApplication::clipboard()->clear();
    log->setFocus(Qt::OtherFocusReason);
    // Copies through the label's own selection, as a user would with the keyboard, and not through
    // the Copy button, which handles the device panel.
    QTest::keyClick(log, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(log, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), model->messages.get());
}

// The device panel with nothing (usable) in it --------------------------------------------------

const QString kPlugIn = "Plug in your Corvellian or Tessaline with a USB data cable.";
// Compared word for word with the hint in the window, so a change of wording there has to be made
// here too.
const QString kNoAccess = "A device was found but cannot be opened: permission denied. Install Corvellian "
                          "Updater's udev rule (70-corvellian-updater.rules) or add your user to the dialout "
                          "group and log in again, then unplug the device and plug it in again.";

// The starting points for the device panel. The values say only what happened; arrange() turns
// each into steps on the fakes or the model.
enum class Situation {
    Nothing,
    Connected,
    Unplugged,
    AccessDenied,
    AccessDeniedThenUnplugged,
    AccessDeniedThenAnotherGone,
    AskingForBootloader,
    Updating
};

struct PanelCase {
    const char *name;
    Situation situation;
    QString device; // what the Device field reads
    // Stands for visibility as well as text: an empty hint means that the label must be hidden,
    // not merely blank.
    QString hint; // empty: no line
    bool copy; // the Copy button works
};

// GoogleTest finds this function through the parameter's namespace and uses it in its messages.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const PanelCase &c, std::ostream *os)
{
    *os << c.name;
}

class DevicePanel : public ContentViewTest, public ::testing::WithParamInterface<PanelCase> {
protected:
    // Brings the window into the given situation and ends with drain(), so the caller can look at
    // the widgets at once. Unplugging and refused access go through the fakes; the bootloader and
    // update cases are written into the model directly.
    void arrange(Situation situation)
    {
        switch (situation) {
        case Situation::Nothing:
            startWith(false);
            break;
        case Situation::Connected:
            startWith();
            break;
        case Situation::Unplugged:
            startWith();
            ports->line("/dev/ttyACM0")->unplug();
            break;
        case Situation::AccessDenied:
        case Situation::AccessDeniedThenUnplugged:
        case Situation::AccessDeniedThenAnotherGone:
            // The device and its failing port are set up before the start, so that the first
            // attempt to open the port already meets the error.
            script->present.push_back(corvellian());
            ports->line("/dev/ttyACM0")->openError
                = SerialError { 13, "Permission denied", "/dev/ttyACM0", /*accessDenied=*/true };
            startWith(false);
            // The refused opening has to be noticed before the device departs; otherwise the
            // departure would remove a device that the model had not yet reported on.
            drain();
            // The port never opened: only the registry tells that the device went away.
            if (situation == Situation::AccessDeniedThenUnplugged)
                fake::Notifier::depart(*script, "/dev/ttyACM0");
            // A different port goes away here, so the refused device is still plugged in and its
            // hint must stay.
            if (situation == Situation::AccessDeniedThenAnotherGone)
                fake::Notifier::depart(*script, "/dev/ttyACM1");
            break;
        case Situation::AskingForBootloader:
            startWith(false);
            // Only the state is set, with no bootloader behind it, because the panel draws from
            // these values alone.
            model->usb().device_type.store(DeviceTypes::DFU);
            model->usb().device = "DFU";
            model->bootloader = BootloaderState { true, DeviceTypes::None, std::nullopt };
            break;
        case Situation::Updating:
            // The port is closed on purpose while the device restarts into its bootloader.
            startWith(false);
            model->runState = RunState { RunStage::WaitingForBootloader };
            break;
        }
        drain();
    }
};

TEST_P(DevicePanel, SaysWhatToDoWhileEmpty)
{
    const PanelCase &c = GetParam();
    arrange(c.situation);
    EXPECT_EQ(view->deviceLabel()->text(), c.device);
    QLabel *hint = view->devicePanelHintLabel();
    // isVisibleTo() is used since the window itself is not shown.
    EXPECT_EQ(hint->isVisibleTo(view.get()), !c.hint.isEmpty());
    if (!c.hint.isEmpty()) {
        EXPECT_EQ(hint->text(), c.hint);
    }
    EXPECT_EQ(view->copyButton()->isEnabled(), c.copy);
    // Assistive technology hears the same state the button is drawn in.
    QAccessibleInterface *copy = QAccessible::queryAccessibleInterface(view->copyButton());
    ASSERT_NE(copy, nullptr);
    // The accessibility state stores this flag in a one-bit integer field; the cast makes it a
    // plain bool for the comparison.
    EXPECT_EQ(bool(copy->state().disabled), !c.copy);
}

// "nothing" and "updating" both read "Disconnected", but only the first asks for a device: during
// an update the closed port is expected. The refused device is named although its port is closed,
// while Copy stays off because no identity was read.
INSTANTIATE_TEST_SUITE_P(Situations, DevicePanel,
    ::testing::Values(PanelCase { "nothing", Situation::Nothing, "Disconnected", kPlugIn, false },
        PanelCase { "connected", Situation::Connected, "Corvellian", "", true },
        // The monitor still knows the last device's name; the panel names none.
        PanelCase { "unplugged", Situation::Unplugged, "Disconnected", kPlugIn, false },
        PanelCase { "no_access", Situation::AccessDenied, "Corvellian", kNoAccess, false },
        PanelCase {
            "no_access_unplugged", Situation::AccessDeniedThenUnplugged, "Disconnected", kPlugIn, false },
        PanelCase { "no_access_another_gone", Situation::AccessDeniedThenAnotherGone, "Corvellian", kNoAccess,
            false },
        PanelCase { "bootloader", Situation::AskingForBootloader, "DFU", "", false },
        PanelCase { "updating", Situation::Updating, "Disconnected", "", false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ContentViewTest, NewLinesScrollTheLogToItsEndAnimated)
{
    startWith();
    // Nothing to scroll before the text was shown.
    EXPECT_EQ(view->scrollProxy(), nullptr);
    // Small enough that sixty lines overflow it; the check of the maximum below confirms that
    // there is something to scroll.
    view->resize(600, 400);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    ASSERT_NE(view->scrollProxy(), nullptr);
    for (int i = 0; i < 60; ++i)
        model->say(LogLine::verbatim(QStringLiteral("line %1").arg(i)));
    drain();
    QScrollBar *bar = view->messagesArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // Both conditions are needed: before the animation has begun it also counts as not running,
    // and the bar may then still be at the top.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !view->isScrollAnimating() && bar->value() == bar->maximum(); }, 5000));
    EXPECT_TRUE(view->messagesLabel()->text().endsWith("line 59\n"));

    // The user scrolls to the top; a new line brings the end back, through an animation.
    bar->setValue(0);
    model->say(LogLine::verbatim("one more"));
    drain();
    // Caught on the way: the animation runs and the bar has not yet reached the end. A direct jump
    // would fail one of these two checks.
    EXPECT_TRUE(view->isScrollAnimating());
    EXPECT_LT(bar->value(), bar->maximum());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isScrollAnimating(); }, 5000));
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(view->messagesLabel()->text().endsWith("one more\n"));
    // The text must remain selectable with the mouse, or the user could not copy part of the log.
    EXPECT_TRUE(view->messagesLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// The shell -------------------------------------------------------------------------------------

class ShellTest : public ViewModelHarness {
protected:
    // What is plugged in before the app starts.
    virtual void beforeStart() { }
    // The order matters: the devices must be in place before start() looks for them, and the
    // harness lets go of its own window state before the engine and the model move into the app.
    // From then on the tests reach the model through app.
    void SetUp() override
    {
        ViewModelHarness::SetUp();
        beforeStart();
        start();
        window.reset();
        app = std::make_unique<Corvellian_UpdaterApp>(std::move(engine), std::move(model), QString());
    }
    void TearDown() override
    {
        // Developer panels are top-level windows that may outlive a test, so they are deleted
        // here, before the app. topLevelWidgets() returns a copy of the list, which is why
        // deleting inside the loop does not upset it.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<DevModeView *>(w))
                delete w;
        // The app owns the engine and the model that were moved out of the harness, so it goes
        // before the harness is torn down.
        app.reset();
        ViewModelHarness::TearDown();
    }
    // Counts visible panels only, since a closed one can exist for a while before it is deleted.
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
    // Worked out with the function that WindowFrame tests with fixed numbers, so this test only
    // has to show that the app applies it to the present screen.
    const QRectF expected
        = contentview::windowFrame(QGuiApplication::primaryScreen()->availableGeometry().size());
    EXPECT_EQ(app->mainWindow()->size(), expected.size().toSize());
    // The position is that of the outer frame, while the size above is that of the window's
    // content.
    EXPECT_EQ(app->mainWindow()->frameGeometry().topLeft(), expected.topLeft().toPoint());
    EXPECT_FALSE(AppState::shared().isDevModeEnabled());
}

TEST_F(ShellTest, DeveloperMenuOpensIndependentPanels)
{
    app->show();
    const QList<QAction *> menus = app->mainWindow()->menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text(), "File");
    EXPECT_EQ(menus[1]->text(), "Developer");
    ASSERT_EQ(menus[1]->menu()->actions().size(), 2);
    QAction *toggle = menus[1]->menu()->actions()[0];
    EXPECT_EQ(toggle->text(), "Toggle Dev Mode");
    EXPECT_EQ(toggle->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
    // Flashing a local file is for developers only.
    EXPECT_EQ(menus[1]->menu()->actions()[1], app->flashImageAction());
    EXPECT_EQ(app->flashImageAction()->text(), "Flash Image File…");
    EXPECT_FALSE(app->flashImageAction()->isEnabled());

    // Despite its text the action opens a panel each time; the second trigger does not close the
    // first.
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
    // There is no drain() before these checks, so the panels and the menu have to react within the
    // call that sets the flag.
    EXPECT_FALSE(open[0]->enableButton()->isEnabled());
    EXPECT_FALSE(open[1]->enableButton()->isEnabled());
    EXPECT_TRUE(app->flashImageAction()->isEnabled());
    for (DevModeView *p : open)
        p->close();
    drain();
    // Closing the panels must not change the flag, since developer mode belongs to the application
    // and not to a window.
    EXPECT_TRUE(panels().isEmpty());
    EXPECT_TRUE(AppState::shared().isDevModeEnabled());

    // A new panel shows the flag and starts empty.
    toggle->trigger();
    drain();
    // Only the new panel is left. It takes the flag from the shared state, but nothing from the
    // panels closed before.
    ASSERT_EQ(panels().size(), 1);
    EXPECT_FALSE(panels()[0]->enableButton()->isEnabled());
    EXPECT_TRUE(panels()[0]->disableButton()->isEnabled());
    EXPECT_TRUE(panels()[0]->passwordField()->text().isEmpty());
    EXPECT_FALSE(panels()[0]->showPopup());
    // Closing the main window must still end the application with a panel open.
    EXPECT_FALSE(panels()[0]->testAttribute(Qt::WA_QuitOnClose));
}

// A Corvellian is connected: what a run does with the type tells whether the chosen one reached it.
class ShellWithDevice : public ShellTest {
protected:
    // Called by SetUp() before start(), so the device is found at start-up and not as a later
    // arrival.
    void beforeStart() override { script->present = { corvellian() }; }
};

// Goes through four attempts in turn: a cancelled dialog, a wrong type, the right type, and a file
// name that makes the dialog unnecessary. Only the last three count as runs, numbered 1 to 3.
TEST_F(ShellWithDevice, AnImageNamedWithoutItsTypeIsFlashedOnlyOnceATypeIsChosen)
{
    app->show();
    // The Corvellian is read before anything is asked of it.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return app->session->usb().spm->device_info.get()->got_info && app->session->idle(); },
        10000));
    AppState::shared().setDevModeEnabled(true);
    QTemporaryDir dir;
    // Not a zip: a run that takes it as the connected device's image refuses it before the
    // device is touched; one for another type stops at the type.
    for (const char *name : { "build.zip", "corvellian_v1.8.zip" }) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a zip\n");
    }
    int asked = 0;
    // The dialog is modal: answered from the event loop it runs.
    const auto answer = [&asked](int choice) {
        QTimer::singleShot(0, [&asked, choice] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<ImageTypeDialog *>(w);
                if (!dialog || !dialog->isVisible())
                    continue;
                ++asked;
                EXPECT_EQ(dialog->chosenType(), DeviceTypes::None);
                if (choice < 0) {
                    dialog->reject();
                } else {
                    dialog->findChild<QComboBox *>(QStringLiteral("imageType"))->setCurrentIndex(choice);
                    dialog->accept();
                }
            }
        });
    };
    // Waits for the run with the given number, so the outcome of an earlier run cannot be taken
    // for the new one. The type expected is the connected device's, Corvellian, even when the user
    // chose another.
    const auto ranAs = [this](int run, RunCause cause) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel->lastUpdate.get().run == run; }, 10000));
        const RunOutcome &o = app->viewModel->lastUpdate.get().outcome;
        EXPECT_EQ(o.type, DeviceTypes::Corvellian) << "run " << run;
        EXPECT_EQ(int(o.cause), int(cause)) << "run " << run;
        EXPECT_TRUE(o.localImage) << "run " << run;
    };

    answer(-1);
    app->flashImageFile(dir.filePath("build.zip"));
    drain();
    EXPECT_EQ(asked, 1);
    // The run number is still 0, so cancelling did not start a run that was then stopped.
    EXPECT_EQ(app->viewModel->lastUpdate.get().run, 0);

    answer(1); // Tessaline, while a Corvellian is connected
    app->flashImageFile(dir.filePath("build.zip"));
    EXPECT_EQ(asked, 2);
    // No output of the flashing tool has been queued for this run, because it ends at the type
    // before the tool is needed.
    ranAs(1, RunCause::TypeMismatch);

    // The flashing tool's pre-checks pass, then the image is looked at.
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    answer(0); // Corvellian
    app->flashImageFile(dir.filePath("build.zip"));
    EXPECT_EQ(asked, 3);
    ranAs(2, RunCause::ImageRefused);

    // A name that says its type asks nothing.
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    app->flashImageFile(dir.filePath("corvellian_v1.8.zip"));
    // No answer was prepared for this call, so a dialog would have stayed open with nobody to
    // close it. The count stays at 3.
    EXPECT_EQ(asked, 3);
    ranAs(3, RunCause::ImageRefused);
    // Nothing was ever sent towards the bootloader.
    for (const QByteArray &bytes : ports->line("/dev/ttyACM0")->written)
        EXPECT_NE(bytes, QByteArray(1, '\x08'));
}

TEST_F(ShellTest, FileMenuSavesTheLogAndConfirmsInTheStatusBar)
{
    app->show();
    QMenu *file = app->mainWindow()->menuBar()->actions().value(0)->menu();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->actions().size(), 2);
    EXPECT_EQ(file->actions()[0], app->saveLogAction());
    EXPECT_EQ(file->actions()[1], app->historyAction());
    EXPECT_EQ(app->historyAction()->text(), "History…");
    EXPECT_EQ(app->saveLogAction()->text(), "Save Log…");
    EXPECT_EQ(app->saveLogAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));

    QTemporaryDir dir;
    const QString path = dir.filePath("from-menu.log");
    // Replaces the file dialog, which would otherwise block the test.
    app->contentView()->setSaveLogChooser([&](QWidget *, const QString &) { return path; });
    QStatusBar *status = app->mainWindow()->statusBar();
    // The status bar takes up no room while it has nothing to say; it appears with the message.
    EXPECT_FALSE(status->isVisible());
    app->saveLogAction()->trigger();
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(status->currentMessage().contains(path)) << status->currentMessage().toStdString();
    EXPECT_TRUE(status->isVisible());
    // Takes the message away by hand, which must hide the bar as well.
    status->clearMessage();
    EXPECT_FALSE(status->isVisible());
}

// The menu reads the history when opened; the saved log holds the connected device's records only.
TEST_F(ShellTest, HistoryMenuListsTheRecordsAndTheLogHoldsTheDevicesOwn)
{
    app->show();
    // Here the device arrives after the app has started, so the wait below is for its serial
    // number to be read.
    fake::Notifier::arrive(*script, { corvellian() });
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !app->contentView()->supportLogInputs().serial.isEmpty(); }, 10000));
    const QString serial = app->contentView()->supportLogInputs().serial;

    // Opened on the state folder of the harness, so the records go to the place the app reads
    // from.
    const UpdateHistory history(state.path());
    HistoryRecord mine;
    mine.time = QDateTime::currentDateTimeUtc();
    mine.type = "Corvellian";
    mine.serial = serial;
    mine.target = "1.8";
    mine.outcome = "verified";
    mine.cause = "none";
    // Copies the time too, so the two records differ only in serial number and outcome. With equal
    // times the order in the table has to come from the order of writing.
    HistoryRecord other = mine;
    other.serial = "00FFEE01";
    other.outcome = "failed";
    ASSERT_TRUE(history.append(mine));
    ASSERT_TRUE(history.append(other));

    app->historyAction()->trigger();
    drain();
    HistoryView *view = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *v = qobject_cast<HistoryView *>(w); v && v->isVisible())
            view = v;
    ASSERT_NE(view, nullptr);
    auto *table = view->findChild<QTableWidget *>("historyTable");
    ASSERT_NE(table, nullptr);
    // The window lists the records of both devices, in contrast to the saved log further down.
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 4)->text(), "00FFEE01"); // newest first
    view->close();
    drain();

    const SupportLogInputs in = app->contentView()->supportLogInputs();
    // The first line holds the column headings, followed by the one record whose serial number
    // matches the connected device.
    EXPECT_EQ(in.history, QStringList({ historyColumns(), historyText(mine) }));
    const QString log = composeSupportLog(in);
    EXPECT_TRUE(log.contains(historyText(mine)));
    // The other device's serial number must not appear anywhere in the log, not only be absent
    // from the history part.
    EXPECT_FALSE(log.contains("00FFEE01"));
}

TEST_F(ShellTest, ShortcutOpensAPanelFromTheMainWindow)
{
    // Developer mode is already on, which shows that the shortcut opens a panel in that state too
    // and does not switch the mode off.
    AppState::shared().setDevModeEnabled(true);
    app->show();
    app->mainWindow()->activateWindow();
    // Qt delivers shortcuts only to an active window. Where the platform cannot activate one, the
    // test is skipped, since a failure would say nothing about the app.
    if (!QTest::qWaitForWindowActive(app->mainWindow()))
        GTEST_SKIP() << "the platform plugin gives no window focus; a window manager would";
    QTest::keyClick(app->mainWindow(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    drain();
    EXPECT_EQ(panels().size(), 1);
}

} // namespace

int main(int argc, char **argv)
{
    // Must be set before QApplication is constructed, because that is when Qt loads its platform
    // plugin. It lets the tests run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Lives until main() returns, so it outlasts all tests; widgets cannot exist without it. This
    // is why the tests have their own main().
    QApplication app(argc, argv);
    // A fixed version that the saved log is compared with and that the window title is built from.
    QApplication::setApplicationVersion("0.1.0-test");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
