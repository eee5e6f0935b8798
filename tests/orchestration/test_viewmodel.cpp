// The view model on fakes: construction, message log, update check, selection, update procedure.
#include "ViewModelHarness.h"

#include <QFile>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The block that a check logs when no device is connected. It is compared with the whole log, so
// the dashes and the order of the lines count too. WithoutADeviceSaysSo spells out its own block
// because a refused update has a different second line.
const QStringList kNoDeviceCheck = { "----------------------------------", "Please plug in a device.",
    "Ensure you are using a USB-A to USB-C cable to connect your device.",
    "If your Mac only has USB-C ports then a USB-C to USB-A adaptor is required.",
    "----------------------------------" };

using ViewModel = ViewModelHarness;

// Connecting a device and checking for updates are separate steps. Without the tool no delegate is
// set, so the connection starts no listing: the log and the store's call list stay empty while the
// port still opens.
TEST_F(ViewModel, ToolMissingLeavesTheModelDeafToFirstConnections)
{
    script->present = { corvellian() };
    start(false);
    settle();
    EXPECT_TRUE(model->engine().nrfutilPath().isEmpty());
    EXPECT_TRUE(diagnostics.lines().contains("nrfutil binary not found in the app bundle"));
    EXPECT_FALSE(diagnostics.lines().contains("Delegate set in USBDeviceViewModel"));
    EXPECT_TRUE(log().isEmpty());
    EXPECT_TRUE(store->calls().isEmpty());
    // The device itself is still connected and identified.
    EXPECT_TRUE(model->usb().spm->isOpen.get());
}

TEST_F(ViewModel, AlreadyPluggedDeviceIsCheckedAfterConstruction)
{
    script->present = { corvellian() };
    start();
    EXPECT_TRUE(log().isEmpty()); // nothing before construction has returned
    settle();
    // Counted rather than merely looked for, so that setting the delegate twice fails here.
    EXPECT_EQ(diagnostics.lines().count("Delegate set in USBDeviceViewModel"), 1);
    EXPECT_EQ(
        log(), QStringList({ "Fetching files.", "Latest release version = 1.8", "\tUpdate available!" }));
    EXPECT_EQ(versions(), QStringList({ "2.0", "1.8" })); // internal builds only in developer mode
    EXPECT_EQ(model->check.get().newestRelease->version, "1.8");
    // Equal version text would also fit another entry called 1.8. This ties the newest release to
    // entry 1 of the list, the index that the selection and the offered entry must hold as well.
    // Entry 0 is 2.0, which is higher but not a release.
    EXPECT_TRUE(model->check.get().newestRelease.sameEntry(model->check.get().entries()[1]));
    EXPECT_EQ(window->selectedVersionIndex.get(), 1);
    EXPECT_FALSE(window->selectionMade.get());
    EXPECT_TRUE(model->offerUpdate.get());
    const CheckResult &check = model->check.get();
    EXPECT_EQ(check.run, 1);
    EXPECT_EQ(check.listed, DeviceTypes::Corvellian);
    EXPECT_TRUE(check.complete);
    EXPECT_EQ(check.verdict, CheckVerdict::UpdateAvailable);
    EXPECT_EQ(check.offered, 1);
}

TEST_F(ViewModel, RelaysMonitorAndIdentityChanges)
{
    // Starts with nothing plugged in, so the arrival and the changes it causes come after the
    // counter is connected. The count below is a lower bound, since further relayed changes do no
    // harm.
    start();
    int changes = 0;
    auto s = model->objectWillChange.connect([&] { ++changes; });
    fake::Notifier::arrive(*script, { corvellian() });
    settle();
    // status became Connected, the identity record was replaced on opening: both relayed.
    EXPECT_GE(changes, 2);
    EXPECT_EQ(model->usb().spm->device_info.get()->strFw_ver.get(), "1.7");
}

// A device this user may not open is named in the log once, with what to do, whether or not
// the flashing tool is there; replugged with access it is identified as usual.
class AccessDenied : public ViewModelHarness, public ::testing::WithParamInterface<bool> { };

// Runs once without the tool and once with it. Only the count of this one message is compared,
// because the rest of the log may differ between the two runs.
TEST_P(AccessDenied, IsToldOnceAndAReplugWithAccessWorks)
{
    // The adjacent literals join into one string, so the whole text has to arrive as a single log
    // line.
    const QString expected
        = "Found a Corvellian on ttyACM0 but cannot open it: permission denied. Install "
          "Corvellian Updater's udev rule (70-corvellian-updater.rules) or add your user to "
          "the dialout group and log in again, then unplug the device and plug it in again.";
    auto node = corvellian();
    // Nothing here clears this error before the second arrival, which has to open the port. The
    // test therefore relies on it applying to the first attempt only.
    ports->line("/dev/ttyACM0")->openError
        = SerialError { 13, QStringLiteral("Permission denied"), QStringLiteral("/dev/ttyACM0"), true };
    script->present = { node };
    start(GetParam());
    settle();
    EXPECT_EQ(log().count(expected), 1);
    EXPECT_FALSE(model->usb().spm->isOpen.get());
    EXPECT_FALSE(model->usb().spm->device_info.get()->got_info);

    // The same node arrives again and now opens. The count must stay at 1: a successful open
    // neither repeats nor removes the earlier message.
    fake::Notifier::arrive(*script, { node });
    settle();
    EXPECT_EQ(log().count(expected), 1);
    EXPECT_TRUE(model->usb().spm->isOpen.get());
    EXPECT_EQ(model->usb().spm->device_info.get()->strFw_ver.get(), "1.7");
}

INSTANTIATE_TEST_SUITE_P(ToolPresentOrNot, AccessDenied, ::testing::Bool());

// Messages may be given from any thread, but the text changes only once the main thread handles
// them. "first" is given before the worker exists and the worker gives the others in turn, so the
// expected order is fixed.
TEST_F(ViewModel, MessagesKeepOrderAndTextAsGiven)
{
    start();
    model->say(LogLine::verbatim(QStringLiteral("first")));
    std::thread worker([this] {
        model->say(LogLine::verbatim(QStringLiteral("")));
        model->say(LogLine::verbatim(QStringLiteral("\tUpdate available!")));
        model->say(LogLine::verbatim(QStringLiteral("two\nlines")));
    });
    // Joining first means that all four calls have returned when the text is checked. Its being
    // empty then shows that the messages are waiting, not that the worker is late.
    worker.join();
    EXPECT_TRUE(model->messages.get().isEmpty()); // added later, on the main thread
    settle();
    // Each message gets one newline at its end and is otherwise untouched: the empty one becomes a
    // blank line, the leading tab stays, and "two\nlines" keeps its inner break and so fills two
    // lines.
    EXPECT_EQ(model->messages.get(), "first\n\n\tUpdate available!\ntwo\nlines\n");
}

// One comparison: the version of the only release in the store, the major and minor number the
// device reports, and the verdict line expected. The name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct CompareRow {
    const char *name;
    QString release;
    quint16 major, minor;
    QString verdict;
};

class Comparison : public ViewModelHarness, public ::testing::WithParamInterface<CompareRow> { };

// The store is emptied first, so the row's release is the only one. The beta 9.9 is higher than
// every device version in the table; if betas were compared, the rows that expect "up to date"
// would fail. An update stays on offer whatever the verdict, even for a device that is up to date.
TEST_P(Comparison, ReportsTheNewestReleaseAgainstTheDevice)
{
    const auto &row = GetParam();
    store->objects.clear();
    store->add("corvellian_vX.zip", meta("corvellian", "release", row.release));
    store->add("corvellian_vB.zip", meta("corvellian", "beta", "9.9"));
    script->present = { corvellian("/dev/ttyACM0", row.major, row.minor) };
    start();
    settle();
    EXPECT_EQ(
        log(), QStringList({ "Fetching files.", "Latest release version = " + row.release, row.verdict }));
    EXPECT_TRUE(model->offerUpdate.get());
}

// 1.7.2 against 1.7 counts as up to date, because the device reports two numbers and only those
// are compared. 1.10 against 1.9 is an update since 10 is greater than 9, although as text "1.10"
// sorts first. An older release, 1.6 against 1.7, is not announced as an update.
INSTANTIATE_TEST_SUITE_P(Versions, Comparison,
    ::testing::Values(CompareRow { "LongerEqualPrefix", "1.7.2", 1, 7, "\tDevice already up to date!" },
        CompareRow { "NumericNotText", "1.10", 1, 9, "\tUpdate available!" },
        CompareRow { "DeviceNewer", "1.6", 1, 7, "\tDevice already up to date!" },
        CompareRow { "Equal", "1.7", 1, 7, "\tDevice already up to date!" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ViewModel, BetaOnlyListingHasNoReleaseAndOffersNoUpdate)
{
    script->present = { corvellian() };
    start();
    settle();
    // Kept from the first check to show that a later check does not alter an earlier result: this
    // one must still be loaded when the new newest release is not.
    const aws_object before = model->check.get().newestRelease;
    store->objects.remove("corvellian_v1.8.zip");
    model->handleListingVersions(DeviceTypes::Corvellian);
    settle();
    // The first check wrote three lines, so mid(3) starts at the second. Without a release there
    // is neither a version line nor a verdict line, and the offered index is -1.
    EXPECT_EQ(log().mid(3), QStringList({ "Fetching files." }));
    EXPECT_EQ(versions(), QStringList({ "2.0" }));
    // The check's own answer: this listing holds no release, whatever an earlier one held.
    EXPECT_FALSE(model->check.get().newestRelease->loaded);
    EXPECT_TRUE(before->loaded);
    EXPECT_EQ(model->check.get().verdict, CheckVerdict::NoRelease);
    EXPECT_EQ(model->check.get().offered, -1);
    EXPECT_FALSE(model->offerUpdate.get());
}

TEST_F(ViewModel, DeveloperModeRelistsWithInternalBuildsAndResetsTheSelection)
{
    script->present = { corvellian() };
    start();
    settle();
    // Stands for a choice made by the user. The new listing must override both values, or the
    // index would point into a list that has changed.
    window->selectedVersionIndex = 0;
    window->selectionMade = true;

    AppState::shared().setDevModeEnabled(true);
    window->handleDevModeEnabled();
    settle();
    EXPECT_EQ(log().mid(3),
        QStringList(
            { "Fetching files.", "Dev mode ON.", "Latest release version = 1.8", "\tUpdate available!" }));
    EXPECT_EQ(versions(), QStringList({ "2.0", "1.9", "1.8" }));
    EXPECT_EQ(window->selectedVersionIndex.get(), 2);
    EXPECT_FALSE(window->selectionMade.get());

    AppState::shared().setDevModeEnabled(false);
    model->recheck();
    settle();
    // Three lines from the first check and four from the developer mode one, which adds "Dev mode
    // ON.", make seven to skip.
    EXPECT_EQ(log().mid(7),
        QStringList({ "Fetching files.", "Latest release version = 1.8", "\tUpdate available!" }));
    EXPECT_EQ(versions(), QStringList({ "2.0", "1.8" }));
    EXPECT_EQ(window->selectedVersionIndex.get(), 1);
    EXPECT_TRUE(diagnostics.lines().contains("handleDevModeEnabled called."));
}

// The selection is reset even though nothing can be listed, so the reset must not depend on a
// listing taking place. The store is not contacted when no device is known.
TEST_F(ViewModel, DeveloperModeWithoutADeviceSaysPlugInAndStillResets)
{
    start();
    window->selectionMade = true;
    model->recheck();
    settle();
    EXPECT_EQ(log(), kNoDeviceCheck);
    EXPECT_FALSE(window->selectionMade.get());
    EXPECT_TRUE(store->calls().isEmpty());
}

TEST_F(ViewModel, ANewDeviceTypeReplacesTheListAndSelection)
{
    identityBound = 0ms; // the Tessaline never says its version; only the list is looked at
    script->present = { corvellian() };
    start();
    settle();
    auto t = tree.usbSerial("/dev/ttyACM2", DeviceTypes::Tessaline);
    ports->add("/dev/ttyACM2");
    // The Corvellian leaves first, so the monitor may connect the Tessaline.
    ports->line("/dev/ttyACM0")->unplug();
    // Lets the monitor handle the departure before the next arrival. Afterwards the list holds the
    // single Tessaline entry, and the selection drops from 1 to 0.
    settle();
    fake::Notifier::arrive(*script, { t });
    settle();
    EXPECT_TRUE(diagnostics.lines().contains("handleListingVersions called with deviceType: Tessaline"));
    EXPECT_EQ(versions(), QStringList({ "1.2" }));
    EXPECT_EQ(model->check.get().newestRelease->version, "1.2");
    EXPECT_EQ(window->selectedVersionIndex.get(), 0);
}

// When the new list has no entry to select, the index is neither cleared nor clamped: 5 stays 5
// beside an empty list. Code that reads it must check it against the list first.
TEST_F(ViewModel, AnOutOfRangeSelectionIsKeptWhenNoEntryMatches)
{
    script->present = { corvellian() };
    start();
    settle();
    window->selectedVersionIndex = 5;
    store->objects.clear();
    model->handleListingVersions(DeviceTypes::Corvellian);
    settle();
    EXPECT_TRUE(versions().isEmpty());
    EXPECT_EQ(window->selectedVersionIndex.get(), 5);
}

TEST_F(ViewModel, UnreachableStoreGivesAnEmptyListAndNoUpdate)
{
    // The key is the number of the store call that fails, counted from 1, so this is the first
    // listing. It must be set before start(). The log gets advice for the user, while the error's
    // own text goes to the diagnostics.
    store->failCall.insert(1, StoreError { "socket connection refused", 0 });
    script->present = { corvellian() };
    start();
    settle();
    EXPECT_EQ(log(),
        QStringList({ "Fetching files.",
            "Could not list the firmware images: cannot reach the store. Check the internet connection and "
            "the "
            "settings, then unplug the device and plug it in again." }));
    EXPECT_TRUE(versions().isEmpty());
    EXPECT_FALSE(model->offerUpdate.get());
    EXPECT_FALSE(model->check.get().newestRelease->loaded);
    EXPECT_TRUE(diagnostics.lines().contains("Error: socket connection refused"));
    // A failed check still counts as a run. It is told apart from a listing that merely holds no
    // release by complete being false and by the kind of error.
    EXPECT_EQ(model->check.get().run, 1);
    EXPECT_FALSE(model->check.get().complete);
    EXPECT_EQ(model->check.get().error.kind, StoreErrorKind::Network);
}

// The port is unplugged before the first settle(), so no version is ever read. The listing needs
// only the device type and still names 1.8, but the comparison has nothing to work on and must not
// report an update.
TEST_F(ViewModel, UnpluggedBeforeItsIdentityArrivesStillCountsAsRecognised)
{
    auto node = tree.usbSerial("/dev/ttyACM0", DeviceTypes::Corvellian);
    ports->add("/dev/ttyACM0"); // never answers
    script->present = { node };
    start();
    ports->line("/dev/ttyACM0")->unplug();
    settle();
    EXPECT_FALSE(model->usb().spm->isOpen.get());
    EXPECT_TRUE(model->usb().spm->device_info.get()->strFw_ver.get().isEmpty());
    // The type stays recognised; with no version known nothing is claimed about it.
    EXPECT_EQ(log(),
        QStringList({ "Fetching files.", "Latest release version = 1.8",
            "\tCould not read the device's firmware version, so it is not known whether it is up to date. "
            "Unplug the device, plug it in again and wait for its version to show." }));
}

// ---- the update procedure ----

const QStringList kPrecheckStart = { "-------------------------", "Starting pre-checks. Please wait." };
// Logged once the bootloader has been seen and before the tool's result is known, so it also
// precedes the messages of a tool that fails to start, fails or hangs.
const QStringList kFlashing = { "Connection established. Device will show as DFU",
    "-------------------------", "Updating.", "This may take a minute.",
    "Please wait and do not unplug your device!", "-------------------------" };
// Built from kPrecheckStart. Constants in one file are initialised in the order of their
// definitions, so this one has to stay below it.
const QStringList kToPrecheck = kPrecheckStart + QStringList { "Pre-checks passed! Continuing..." };

// Shared steps for the update tests: ready() brings the model to a finished check, and the expect
// helpers look at how a run ended. A test queues its tool results after ready() and before
// startUpdate().
class Update : public ViewModelHarness {
protected:
    // A checked Corvellian 1.7 with a catalog; log() starts empty after this.
    void ready()
    {
        script->present = { corvellian() };
        start();
        settle();
        // The tests ask for 1.8 by name, so the catalog must offer it. A failed ASSERT leaves only
        // this function, and logStart then keeps its old value.
        ASSERT_EQ(model->check.get().newestRelease->version, "1.8");
        logStart = log().size();
    }
    // Leaves out what was logged before logStart. A test with a second run moves logStart forward
    // first.
    QStringList updateLog() const { return log().mid(logStart); }
    // Must hold after every run, however it ended. startUpdate() withdraws the offer at once, so
    // finding it true again shows that the run has really finished and another can start.
    void expectStopped()
    {
        EXPECT_TRUE(diagnostics.lines().contains("STOPPED UPDATING"));
        EXPECT_FALSE(model->usb().isUpdating.load());
        EXPECT_FALSE(model->usb().waitForDFU.load());
        EXPECT_TRUE(model->offerUpdate.get());
    }
    // Expects run number 1, so it fits only the first update of a model. The end is compared as
    // text to make a failure readable.
    void expectEnd(RunEnd end, RunCause cause)
    {
        EXPECT_EQ(model->lastUpdate.get().run, 1);
        EXPECT_EQ(toString(model->lastUpdate.get().outcome.end), std::string(toString(end)));
        EXPECT_EQ(int(model->lastUpdate.get().outcome.cause), int(cause));
    }
    qsizetype logStart = 0;
};

// Follows one board through three connections: the firmware port ttyACM0, the bootloader port
// ttyACM1 where it is flashed, and ttyACM0 again with version 1.8. The run counts as verified only
// after the version has been read back.
TEST_F(Update, FlashesTheChosenImageAndCleansUp)
{
    ready();
    // Results are used in the order they are queued: the first answers the pre-check, the second
    // is the flash itself.
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    runner->queue(kTool, FakeProcessRunner::output({}, 0));
    // Held from before the run, because the board later returns under the same port name. The last
    // byte written is checked on this earlier line.
    const auto firstLine = ports->line("/dev/ttyACM0");
    model->startUpdate("1.8");
    EXPECT_FALSE(model->offerUpdate.get());
    // The board restarts on the new firmware, on the port it left from.
    ASSERT_TRUE(QTest::qWaitFor([this] { return log().contains("Update successfully complete!"); }, 20000));
    ports->line("/dev/ttyACM1")->unplug();
    auto back = corvellian("/dev/ttyACM0", 1, 8);
    fake::Notifier::arrive(*script, { back });
    settle();
    const QStringList expected = kToPrecheck + kFlashing
        + QStringList { "Update successfully complete!",
              "Device will automatically reconnect in a few seconds.",
              "Verified: the Corvellian now runs firmware 1.8." };
    EXPECT_EQ(updateLog(), expected);
    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].program, kTool);
    // The image path is argument 3, after "dfu", "usb-serial" and "-pkg". value() gives an empty
    // string if there are fewer arguments, so the checks below fail instead of reading past the
    // end.
    const QString image = calls[1].arguments.value(3);
    EXPECT_TRUE(image.startsWith(downloads.path() + "/run-")) << image.toStdString();
    EXPECT_TRUE(image.endsWith("/corvellian_v1.8.zip")) << image.toStdString();
    EXPECT_EQ(calls[1].arguments,
        QStringList({ "dfu", "usb-serial", "-pkg", image, "-p", "/dev/ttyACM1", "-b", "115200" }));
    // Read, never inherited: the app's own standard output may be gone.
    EXPECT_EQ(calls[1].mode, OutputMode::Captured);
    EXPECT_TRUE(downloadedFiles().isEmpty());
    EXPECT_TRUE(diagnostics.lines().contains("File url = " + QUrl::fromLocalFile(image).toString()));
    EXPECT_EQ(firstLine->written.back(), QByteArray(1, '\x08'));
    expectStopped();
    expectEnd(RunEnd::Verified, RunCause::None);
    const RunOutcome &o = model->lastUpdate.get().outcome;
    EXPECT_EQ(o.target, "1.8");
    EXPECT_EQ(o.versionBefore, "1.7");
    EXPECT_EQ(o.versionBack, "1.8");
    EXPECT_EQ(o.line, "Verified: the Corvellian now runs firmware 1.8.");
}

TEST_F(Update, AStopBeforeFlashingLeavesTheDeviceAsItWas)
{
    ready();
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    // Asked while the image downloads: the run ends before the device is touched.
    store->getOverride = [this](const QString &) {
        model->requestStop();
        return std::optional<GetResult>();
    };
    model->startUpdate("1.8");
    settle();
    EXPECT_EQ(updateLog(), kToPrecheck + QStringList { "Update stopped. The device was not changed." });
    expectEnd(RunEnd::Stopped, RunCause::Stopped);
    // The successful run ends its writing on this port with the byte 0x08. Its absence here shows
    // that the run stopped before that step.
    EXPECT_FALSE(ports->line("/dev/ttyACM0")->written.back() == QByteArray(1, '\x08'));
    EXPECT_EQ(runner->calls().size(), 1u); // the pre-check only
    EXPECT_TRUE(downloadedFiles().isEmpty());
    expectStopped();

    // The next run is not stopped by the last one's request.
    logStart = log().size();
    // Without this the second run would ask for its own stop while downloading. The tool results
    // are queued afresh because the first run used up its only one.
    store->getOverride = nullptr;
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    runner->queue(kTool, FakeProcessRunner::output({}, 0));
    model->startUpdate("1.8");
    ASSERT_TRUE(QTest::qWaitFor([this] { return log().contains("Update successfully complete!"); }, 20000));
}

// One way for an update to go wrong. arrange runs after ready() and before startUpdate(), and tail
// is the complete log from there on. It takes an Update because UpdateFaults, which has this
// struct as its parameter type, can only be defined later.
struct FaultRow {
    const char *name;
    std::function<void(Update &)> arrange;
    QString version;
    QStringList tail; // the lines after the common start of this run
    RunEnd end = RunEnd::Failed; // how the run says it ended
    RunCause cause = RunCause::None;
};

// The public accessors let the lambdas in faultRows(), which are outside the class, reach the
// fixture's members. They return references so that a row can change the values the run will use.
class UpdateFaults : public Update, public ::testing::WithParamInterface<FaultRow> {
public:
    std::shared_ptr<FakeProcessRunner> &fakeRunner() { return runner; }
    std::shared_ptr<FakeObjectStore> &fakeStore() { return store; }
    bool &bootloader() { return bootloaderComes; }
    std::chrono::milliseconds &bound() { return flashBound; }
};

// Sets the flags apart from the exit code, so a row can pair a crash with code 0 and show that a
// zero code alone does not mean success.
ProcessResult flashEnded(int code, bool crashed = false, bool timedOut = false)
{
    ProcessResult r = FakeProcessRunner::output({}, code);
    r.crashed = crashed;
    r.timedOut = timedOut;
    return r;
}

std::vector<FaultRow> faultRows()
{
    // Returns an arrange step that queues the results in order. They are captured by copy because
    // the step runs long after faultRows() has returned. The cast holds because UpdateFaults is
    // the only fixture that runs these rows.
    auto tool = [](std::vector<ProcessResult> results) {
        return [results](Update &u) {
            for (const auto &r : results)
                static_cast<UpdateFaults &>(u).fakeRunner()->queue("/res/nrfutil", r);
        };
    };
    const ProcessResult help
        = FakeProcessRunner::output("This set of commands supports Device Firmware Upgrade");
    const QString again = " Reconnect your device and press Update again.";
    // The tails show how far each run got. An unlisted version is refused before the pre-checks,
    // download faults and a missing bootloader end before kFlashing, and tool faults come after
    // it. A tool that cannot start ends as InBootloader, since the device is already there; one
    // that started and failed ends as Failed.
    return {
        { "VersionNotListed", tool({}), "3.3", { "Error finding selected version" }, RunEnd::Failed,
            RunCause::NotListed },
        { "PrecheckFails", tool({ FakeProcessRunner::startFailure("Permission denied") }), "1.8",
            kPrecheckStart
                + QStringList { "Failed to run dfu: Permission denied", "--------------------",
                    "Nrfutil not found.", "Please reinstall this updater and try again.",
                    "If this issue persists please email corvellian.", "--------------------" },
            RunEnd::Failed, RunCause::ToolMissing },
        { "DownloadFails",
            [tool, help](Update &u) {
                tool({ help })(u);
                // ready() has already made some store calls, so the next one, the image download,
                // is the number made so far plus one.
                static_cast<UpdateFaults &>(u).fakeStore()->failCall.insert(
                    static_cast<UpdateFaults &>(u).fakeStore()->calls().size() + 1,
                    StoreError { "connection refused", 0 });
            },
            "1.8",
            kToPrecheck
                + QStringList { "Error downloading firmware image. Ensure you are connected to the internet "
                                "and try again." },
            RunEnd::Failed, RunCause::Download },
        { "TruncatedDownload",
            [tool, help](Update &u) {
                tool({ help })(u);
                static_cast<UpdateFaults &>(u).fakeStore()->getOverride = [](const QString &) {
                    GetResult r;
                    // A body of 4 bytes against an announced length of 9: the request itself
                    // succeeds, and only comparing the two reveals the fault.
                    r.hasBody = true;
                    r.body = "imag";
                    r.contentLength = 9;
                    return std::optional<GetResult>(r);
                };
            },
            "1.8",
            kToPrecheck
                + QStringList { "Error downloading firmware image: the download was corrupted (wrong "
                                "length). "
                                "Press Update to try again; if it persists, save the log and send it to "
                                "support." },
            RunEnd::Failed, RunCause::Download },
        { "BootloaderNeverComes",
            [tool, help](Update &u) {
                tool({ help })(u);
                static_cast<UpdateFaults &>(u).bootloader() = false;
            },
            "1.8",
            kToPrecheck + QStringList { "Timeout waiting for DFU boot.  Please reset device and try again." },
            RunEnd::Failed, RunCause::BootloaderTimeout },
        { "ToolFailsToStart", tool({ help, FakeProcessRunner::startFailure("Exec format error") }), "1.8",
            kToPrecheck + kFlashing
                + QStringList { "Failed to run the updater executable: Exec format error" },
            RunEnd::InBootloader, RunCause::ToolMissing },
        { "ToolExitsNonZero", tool({ help, flashEnded(2) }), "1.8",
            kToPrecheck + kFlashing + QStringList { "Update failed: nrfutil exited with status 2." + again },
            RunEnd::Failed, RunCause::ToolFailed },
        { "ToolCrashes", tool({ help, flashEnded(0, true) }), "1.8",
            kToPrecheck + kFlashing + QStringList { "Update failed: nrfutil crashed." + again },
            RunEnd::Failed, RunCause::ToolFailed },
        { "ToolHangs",
            [tool, help](Update &u) {
                // The timeout is part of the queued result, so the test does not wait ten minutes.
                // The bound is set because the message quotes it.
                tool({ help, flashEnded(-1, false, true) })(u);
                static_cast<UpdateFaults &>(u).bound() = std::chrono::minutes(10);
            },
            "1.8",
            kToPrecheck + kFlashing
                + QStringList { "Update failed: nrfutil did not finish within 10 minutes and was stopped."
                    + again },
            RunEnd::Failed, RunCause::ToolFailed },
    };
}

// Each row must leave the same state behind: no image on disk, both flags cleared and the update
// on offer again. arrange has to follow ready(), as some rows depend on the calls made there.
TEST_P(UpdateFaults, ReportsAndAlwaysStops)
{
    const FaultRow &row = GetParam();
    ready();
    row.arrange(*this);
    model->startUpdate(row.version);
    settle();
    EXPECT_EQ(updateLog(), row.tail);
    expectEnd(row.end, row.cause);
    // The end the notification and the command line read is the run's own last line.
    EXPECT_TRUE(row.tail.contains(model->lastUpdate.get().outcome.line))
        << model->lastUpdate.get().outcome.line.toStdString();
    EXPECT_TRUE(downloadedFiles().isEmpty()) << "the image is removed on every way out";
    expectStopped();
}

INSTANTIATE_TEST_SUITE_P(Matrix, UpdateFaults, ::testing::ValuesIn(faultRows()),
    [](const auto &info) { return std::string(info.param.name); });

// The offer is withdrawn as soon as startUpdate() returns and restored once the run has been
// refused. logStart is still 0 here, so the whole log is compared.
TEST_F(Update, WithoutADeviceSaysSo)
{
    start();
    settle();
    model->startUpdate("1.8");
    EXPECT_FALSE(model->offerUpdate.get());
    settle();
    EXPECT_EQ(log(),
        QStringList({ "----------------------------------", "No device plugged in!",
            "Ensure you are using a USB-A to USB-C cable to connect your device.",
            "If your Mac only has USB-C ports then a USB-C to USB-A adaptor is required.",
            "----------------------------------" }));
    expectStopped();
}

// Both refusals come before the pre-checks, so the tool is never run: first because the product is
// unknown, then because the known product does not match the type the list was made for.
TEST_F(Update, ABootloaderDeviceDoesNotTakeACorvellianImage)
{
    ready();
    // Left in its bootloader and recognised as DFU.
    ports->line("/dev/ttyACM0")->unplug();
    settle();
    auto boot = tree.usbSerial("/dev/ttyACM3", DeviceTypes::DFU);
    ports->add("/dev/ttyACM3");
    fake::Notifier::arrive(*script, { boot });
    settle();
    ASSERT_EQ(model->usb().device_type.load(), DeviceTypes::DFU);
    // A port with no record: the app does not know which product it is and asks.
    EXPECT_TRUE(model->bootloader.get().typeNeeded);
    model->startUpdate("1.8");
    settle();
    EXPECT_EQ(updateLog(),
        QStringList(
            { "Found a device in update mode. Choose which device it is (Corvellian or Tessaline), then "
              "press Update.",
                "Choose which device is in update mode (Corvellian or Tessaline), then press Update." }));
    expectStopped();

    // Known as a Tessaline, it still does not take an image from the Corvellian's list.
    logStart = log().size();
    // Sets by hand the state in which the product is known, so the second run gets past the
    // question and reaches the type comparison.
    model->bootloader = BootloaderState { false, DeviceTypes::Tessaline, std::nullopt };
    model->startUpdate("1.8");
    settle();
    EXPECT_EQ(updateLog(),
        QStringList({ "--------------------", "Selected firmware and plugged in device type do not match!",
            "Please press check for updates again.", "--------------------" }));
    expectStopped();
    EXPECT_TRUE(runner->calls().empty());
}

TEST_F(Update, ToolMissingGivesBothBlocks)
{
    script->present = { corvellian() };
    start(false);
    settle();
    // No delegate, so no check ran on its own: run one as a first connection would.
    model->handleListingVersions(DeviceTypes::Corvellian);
    settle();
    logStart = log().size();
    model->startUpdate("1.8");
    settle();
    const QStringList expected = kPrecheckStart
        + QStringList { "----------------------------------", "Error: nrfutil not found",
              "Please reinstall corvellian updater and try again",
              "If this error persists please contact corvellian", "----------------------------------",
              "--------------------", "Nrfutil not found.", "Please reinstall this updater and try again.",
              "If this issue persists please email corvellian.", "--------------------" };
    EXPECT_EQ(updateLog(), expected);
    EXPECT_TRUE(runner->calls().empty());
    expectStopped();
}

// 2.0 is still listed, so the run gets as far as the pre-checks. With no newest release it ends
// there, with no further log line and no image left on disk.
TEST_F(Update, NoReleaseKnownEndsAfterThePrechecks)
{
    store->objects.remove("corvellian_v1.8.zip");
    script->present = { corvellian() };
    start();
    settle();
    ASSERT_FALSE(model->check.get().newestRelease->loaded);
    logStart = log().size();
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    model->startUpdate("2.0");
    settle();
    EXPECT_EQ(updateLog(), kToPrecheck);
    EXPECT_TRUE(downloadedFiles().isEmpty());
    expectStopped();
}

TEST_F(Update, TheFirstEntryWithTheVersionIsUsed)
{
    store->add("corvellian_v1.8-second.zip", meta("corvellian", "release", "1.8"), "other");
    // Set before ready(), which starts the model.
    verifyBound = 0ms; // the device never comes back here: only the flash is looked at
    ready();
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    runner->queue(kTool, FakeProcessRunner::output({}, 0));
    model->startUpdate("1.8");
    settle();
    ASSERT_EQ(runner->calls().size(), 2u);
    // Two entries carry version 1.8, behind 2.0 at index 0. The image is compared with whatever
    // entry 1 holds, so the test does not depend on which of the two files is listed first.
    EXPECT_TRUE(runner->calls()[1].arguments[3].endsWith(model->check.get().entries()[1]->filename));
}

} // namespace
