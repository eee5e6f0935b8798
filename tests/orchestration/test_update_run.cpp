// One update, one owner: the run keeps the device events that come while it is busy, takes only
// the bootloader of the device it restarted, and leaves the choice and the records as they should.
#include "DeviceLock.h"
#include "ViewModelHarness.h"

namespace {

using namespace std::chrono_literals;

const ProcessResult kFlashed = FakeProcessRunner::output({}, 0);

// A Corvellian tty with no USB port location (as a backend without one reports it).
std::shared_ptr<fake::Node> portless(const QString &devnode, DeviceTypes type)
{
    auto usbDevice = fake::Node::make(nullptr, fake::Node::ids(fake::usbIdOf(type)));
    auto iface = fake::Node::make(usbDevice);
    auto tty = fake::Node::make(iface);
    tty->devnode = devnode;
    static std::uint64_t handle = 5000;
    tty->handle = handle++;
    return tty;
}

class Run : public ViewModelHarness {
protected:
    QStringList logFrom(qsizetype start) const { return log().mid(start); }
    const RunOutcome &outcome() const { return model->lastUpdate.get().outcome; }

    // The device restarts on `minor` at ACM0 on port 1-1 while the tool is still running: the
    // tool returns only once the monitor has seen it arrive (a real one takes a few seconds to exit).
    // `busyOpens`: that many opens of its port fail as another program's lock would make them.
    void toolOutlivesTheReboot(quint16 minor, int busyOpens = 0)
    {
        runner->queueUntilDone(kTool, kFlashed, [this, minor, busyOpens] { deviceBack(minor, busyOpens); });
    }

    // The tool has returned before the device's arrival is seen on the main thread.
    void toolEndsBeforeTheReboot(quint16 minor, int busyOpens)
    {
        runner->queueWith(kTool, kFlashed, [this, minor, busyOpens] {
            QMetaObject::invokeMethod(
                qApp, [this, minor, busyOpens] { deviceBack(minor, busyOpens); }, Qt::QueuedConnection);
        });
    }

    // The device comes back; its port's first `busyOpens` opens fail as another program's lock
    // would make them.
    void deviceBack(quint16 minor, int busyOpens)
    {
        deviceComesBack(minor, [this, busyOpens] {
            if (busyOpens <= 0)
                return;
            auto line = ports->line("/dev/ttyACM0");
            line->openError
                = SerialError { 2, "Permission error while locking the device", "/dev/ttyACM0", false, true };
            line->openErrorRepeats = busyOpens - 1;
        });
    }

    void remember(DeviceTypes type, const QString &port, const QString &version, QDateTime when)
    {
        ASSERT_TRUE(RecoveryStore(state.path()).remember({ type, QString(), port, version, when }));
    }
};

TEST_F(Run, ADeviceBackBeforeTheToolExitsIsVerified)
{
    script->present = { corvellian() };
    start();
    settle();
    const qsizetype start = log().size();
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    toolOutlivesTheReboot(8);
    model->startUpdate("1.8");
    settle();
    EXPECT_EQ(logFrom(start).mid(logFrom(start).size() - 3),
        QStringList(
            { "Update successfully complete!", "Device will automatically reconnect in a few seconds.",
                "Verified: the Corvellian now runs firmware 1.8." }));
    EXPECT_EQ(outcome().end, RunEnd::Verified);
    EXPECT_EQ(outcome().versionBack, "1.8");
    EXPECT_TRUE(model->usb().spm->isOpen.get());
    // The returning device is the run's to report: no check of its own.
    EXPECT_FALSE(logFrom(start).contains("Fetching files."));
    EXPECT_TRUE(RecoveryStore(state.path()).records().isEmpty());
}

// The port of the device coming back is held by someone else for a moment (a lock of another
// program, a modem manager probing it): the run still sees its device back, whether the tool was
// done by then or not.
struct BusyReturnRow {
    const char *name;
    bool toolStillRunning;
    int busyOpens;
};

class BusyReturn : public Run, public ::testing::WithParamInterface<BusyReturnRow> { };

TEST_P(BusyReturn, TheDeviceIsStillVerified)
{
    script->present = { corvellian() };
    start();
    settle();
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    if (GetParam().toolStillRunning)
        toolOutlivesTheReboot(8, GetParam().busyOpens);
    else
        toolEndsBeforeTheReboot(8, GetParam().busyOpens);
    model->startUpdate("1.8");
    settle();
    EXPECT_EQ(outcome().end, RunEnd::Verified) << log().join(u'\n').toStdString();
    EXPECT_EQ(outcome().versionBack, "1.8");
}

INSTANTIATE_TEST_SUITE_P(Returns, BusyReturn,
    ::testing::Values(
        BusyReturnRow { "toolDoneFirst", false, 3 }, BusyReturnRow { "toolStillRunning", true, 3 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Run, ARememberedBootloaderKeepsItsVersionAndItsUpdateStartsNoCheck)
{
    remember(DeviceTypes::Corvellian, "1-1", "2.0", QDateTime::currentDateTimeUtc());
    auto boot = tree.usbSerial(bootNode, DeviceTypes::DFU, QStringLiteral("1-1"));
    ports->add(bootNode);
    script->present = { boot };
    start();
    settle();
    const auto picked = [this] {
        const auto files = model->check.get().entries();
        const int i = window->selectedVersionIndex.get();
        return i >= 0 && i < files.size() ? files[i]->version : QString();
    };
    EXPECT_EQ(picked(), "2.0");
    EXPECT_TRUE(window->selectionMade.get());
    // A second listing (developer mode switched) does not move it to the newest release.
    model->recheck();
    settle();
    EXPECT_EQ(picked(), "2.0");
    EXPECT_TRUE(window->selectionMade.get());

    const qsizetype start = log().size();
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    runner->queueUntilDone(kTool, kFlashed, [this] {
        ports->line(bootNode)->unplug();
        fake::Notifier::arrive(*script, { corvellian("/dev/ttyACM0", 2, 0, "1-1") });
    });
    model->startUpdate("2.0");
    settle();
    const QStringList after = logFrom(start);
    EXPECT_EQ(after.last(), "Verified: the Corvellian now runs firmware 2.0.");
    EXPECT_FALSE(after.contains("Fetching files.")) << after.join('\n').toStdString();
    EXPECT_FALSE(after.contains("\tDevice already up to date!"));
    EXPECT_TRUE(RecoveryStore(state.path()).records().isEmpty());
}

struct RecordRow {
    const char *name;
    DeviceTypes recorded;
    qint64 ageSeconds;
    bool normalDeviceBetween; // a device in normal mode appeared on the port since
    bool trusted;
    const char *version = "1.2"; // empty for a local image's run
};

class Records : public Run, public ::testing::WithParamInterface<RecordRow> { };

TEST_P(Records, OnlyAFreshRecordNamesTheBootloader)
{
    const RecordRow &row = GetParam();
    remember(row.recorded, "1-1", row.version, QDateTime::currentDateTimeUtc().addSecs(-row.ageSeconds));
    start();
    settle();
    if (row.normalDeviceBetween) {
        auto normal = corvellian("/dev/ttyACM0", 1, 7, "1-1");
        fake::Notifier::arrive(*script, { normal });
        settle();
        ports->line("/dev/ttyACM0")->unplug();
        settle();
    }
    const qsizetype start = log().size();
    auto boot = tree.usbSerial(bootNode, DeviceTypes::DFU, QStringLiteral("1-1"));
    ports->add(bootNode);
    fake::Notifier::arrive(*script, { boot });
    settle();
    const QStringList said = logFrom(start);
    ASSERT_FALSE(said.isEmpty());
    if (row.trusted) {
        EXPECT_EQ(said.first(),
            *row.version
                ? "Found the Tessaline in update mode: its update to firmware 1.2 did not finish. Press "
                  "Update to finish it."
                : "Found the Tessaline in update mode: its update did not finish. Choose the firmware "
                  "and press Update to finish it.");
        EXPECT_EQ(model->bootloader.get().type, row.recorded);
    } else {
        EXPECT_EQ(said.first(),
            "Found a device in update mode. Choose which device it is (Corvellian or Tessaline), then press "
            "Update.");
        EXPECT_TRUE(model->bootloader.get().typeNeeded);
    }
}

INSTANTIATE_TEST_SUITE_P(Ages, Records,
    ::testing::Values(RecordRow { "fresh", DeviceTypes::Tessaline, 60, false, true },
        RecordRow { "eight_days_old", DeviceTypes::Tessaline, 8 * 24 * 3600, false, false },
        RecordRow { "normal_device_since", DeviceTypes::Tessaline, 60, true, false },
        RecordRow { "without_version", DeviceTypes::Tessaline, 60, false, true, "" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Run, ARecordIsWrittenOnlyOnceTheBootloaderIsThere)
{
    bootloaderComes = false;
    script->present = { corvellian() };
    start();
    settle();
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    model->startUpdate("1.8");
    settle();
    EXPECT_EQ(outcome().cause, RunCause::BootloaderTimeout);
    EXPECT_TRUE(RecoveryStore(state.path()).records().isEmpty());
}

struct PortlessRow {
    const char *name;
    bool answer;
    RunEnd end;
    size_t toolRuns; // pre-check included
};

class Portless : public Run, public ::testing::WithParamInterface<PortlessRow> { };

// Without a port the only bootloader taken is a new one, and only once the user says it is theirs.
TEST_P(Portless, ANewBootloaderIsFlashedOnlyWhenConfirmed)
{
    const PortlessRow &row = GetParam();
    verifyBound = 0ms; // nothing comes back in this fake
    auto device = portless("/dev/ttyACM0", DeviceTypes::Corvellian);
    auto line = ports->add("/dev/ttyACM0");
    auto old = portless("/dev/ttyACM3", DeviceTypes::DFU); // another board's, there all along
    ports->add("/dev/ttyACM3");
    line->onWrite = [this, old](fake::SerialLine &l, const QByteArray &b) {
        if (b == QByteArray(1, '\x10')) {
            QMetaObject::invokeMethod(
                qApp, [&l] { l.reply(infoPacket(1, 7, 0x12A)); }, Qt::QueuedConnection);
        } else if (b == QByteArray(1, '\x08')) {
            QMetaObject::invokeMethod(
                qApp,
                [this, old] {
                    // The old one is reported again first (a poller sees it once the port closes).
                    fake::Notifier::arrive(*script, { old });
                    auto boot = portless(bootNode, DeviceTypes::DFU);
                    ports->add(bootNode);
                    fake::Notifier::arrive(*script, { boot });
                },
                Qt::QueuedConnection);
        }
    };
    script->present = { device };
    start();
    settle();
    fake::Notifier::arrive(*script, { old });
    settle();

    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    runner->queue(kTool, kFlashed);
    model->startUpdate("1.8");
    ASSERT_TRUE(QTest::qWaitFor([this] { return model->bootloader.get().question.has_value(); }, 10000));
    EXPECT_EQ(model->bootloader.get().question->node, bootNode);
    EXPECT_EQ(model->bootloader.get().question->type, DeviceTypes::Corvellian);
    model->answerBootloaderQuestion(row.answer);
    settle();
    EXPECT_EQ(outcome().end, row.end);
    ASSERT_EQ(runner->calls().size(), row.toolRuns);
    if (row.toolRuns == 2) {
        EXPECT_EQ(runner->calls()[1].arguments.value(5), bootNode);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, Portless,
    // Confirmed, it is flashed; nothing comes back, so it ends not verified.
    ::testing::Values(PortlessRow { "confirmed", true, RunEnd::NotBack, 2 },
        PortlessRow { "refused", false, RunEnd::InBootloader, 1 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Run, ADeviceRepluggedDuringTheBootloaderWaitIsShownAgain)
{
    bootloaderComes = false;
    auto device = corvellian();
    ports->line("/dev/ttyACM0")->onWrite = [this](fake::SerialLine &l, const QByteArray &b) {
        if (b == QByteArray(1, '\x10')) {
            QMetaObject::invokeMethod(
                qApp, [&l] { l.reply(infoPacket(1, 7, 0x12A)); }, Qt::QueuedConnection);
        } else if (b == QByteArray(1, '\x08')) {
            // The user pulls the cable and plugs it in again instead of waiting.
            QMetaObject::invokeMethod(
                qApp,
                [this] { fake::Notifier::arrive(*script, { corvellian("/dev/ttyACM0", 1, 7, "1-1") }); },
                Qt::QueuedConnection);
        }
    };
    script->present = { device };
    start();
    settle();
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    model->startUpdate("1.8");
    settle();
    EXPECT_EQ(log().last(), "Timeout waiting for DFU boot.  Please reset device and try again.");
    ASSERT_TRUE(QTest::qWaitFor([this] { return model->usb().spm->device_info.get()->got_info; }, 5000));
    EXPECT_TRUE(model->usb().spm->isOpen.get());
    EXPECT_EQ(model->usb().spm->device_info.get()->strFw_ver.get(), "1.7");
    EXPECT_TRUE(model->offerUpdate.get());
}

// A Tessaline plugged in while the Corvellian's listing runs gets the Tessaline's list, never the
// Corvellian's (nor a verdict from it).
TEST_F(Run, ADeviceSwappedDuringTheCheckIsListedForWhatIsConnected)
{
    store->callDelay = 150ms;
    auto device = corvellian();
    script->present = { device };
    start();
    ASSERT_TRUE(QTest::qWaitFor([this] { return log().contains("Fetching files."); }, 5000));
    ports->line("/dev/ttyACM0")->unplug();
    auto tessaline = tree.usbSerial("/dev/ttyACM2", DeviceTypes::Tessaline, QStringLiteral("1-2"));
    auto line = ports->add("/dev/ttyACM2");
    line->onWrite = [](fake::SerialLine &l, const QByteArray &b) {
        if (b == QByteArray(1, '\x10'))
            QMetaObject::invokeMethod(
                qApp, [&l] { l.reply(infoPacket(1, 1, 0x77)); }, Qt::QueuedConnection);
    };
    QCoreApplication::processEvents();
    fake::Notifier::arrive(*script, { tessaline });
    settle();
    ASSERT_FALSE(model->check.get().entries().isEmpty());
    for (const aws_object &e : model->check.get().entries())
        EXPECT_EQ(e->type, DeviceTypes::Tessaline) << e->version.toStdString();
    EXPECT_EQ(model->check.get().newestRelease->type, DeviceTypes::Tessaline);
    EXPECT_EQ(log().last(), "\tUpdate available!");
    EXPECT_FALSE(log().contains("\tThe device was changed during the check; this result is not for it."));
}

TEST_F(Run, AnotherUpdaterHoldingTheDeviceIsLeftAlone)
{
    script->present = { corvellian() };
    start();
    settle();
    const DeviceLock other = DeviceLock::tryLock(DeviceLock::portKey("1-1"), state.path() + "/locks");
    ASSERT_TRUE(other.isHeld());
    model->startUpdate("1.8");
    settle();
    EXPECT_EQ(outcome().cause, RunCause::Busy);
    EXPECT_TRUE(log().last().startsWith("Another Corvellian Updater (process "))
        << log().last().toStdString();
    EXPECT_TRUE(runner->calls().empty()); // not even the pre-checks
    EXPECT_NE(ports->line("/dev/ttyACM0")->written.back(), QByteArray(1, '\x08'));
}

struct VerifyRow {
    const char *name;
    QString image; // the version published (and flashed)
    quint16 backMinor; // the device comes back on 1.<backMinor>
    RunEnd end;
    QString line;
};

class Verify : public Run, public ::testing::WithParamInterface<VerifyRow> { };

// The verdict never claims more than the device read back.
TEST_P(Verify, SaysWhatTheDeviceReadBack)
{
    const VerifyRow &row = GetParam();
    store->add("corvellian_v" + row.image + ".zip", meta("corvellian", "release", row.image), "image");
    script->present = { corvellian() };
    start();
    settle();
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    toolOutlivesTheReboot(row.backMinor);
    model->startUpdate(row.image);
    settle();
    EXPECT_EQ(outcome().end, row.end);
    EXPECT_EQ(log().last(), row.line);
    EXPECT_EQ(outcome().line, row.line);
}

INSTANTIATE_TEST_SUITE_P(Lines, Verify,
    ::testing::Values(VerifyRow { "whole_version", "1.8", 8, RunEnd::Verified,
                          "Verified: the Corvellian now runs firmware 1.8." },
        VerifyRow { "only_major_minor_read", "1.8.1", 8, RunEnd::Verified,
            "Verified as far as the device tells: the Corvellian now runs firmware 1.8 (it reports no more "
            "than "
            "that of 1.8.1)." },
        VerifyRow { "another_version", "1.8.1", 7, RunEnd::OtherVersion,
            "Warning: the device came back with firmware 1.7, not 1.8.1. Press Update to try again; if it "
            "persists, save the log and send it to support." }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
