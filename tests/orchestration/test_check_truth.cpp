// What the check and the update may claim: never "up to date" for a device or a catalog the app
// could not read, a second device of the same type compared too, one update at a time, and a
// bootloader on a remembered port offered the interrupted update.
#include "ViewModelHarness.h"

#include <QTimer>

namespace {

using namespace std::chrono_literals;
using Truth = ViewModelHarness;

const QString kUnreadable
    = "\tCould not read the device's firmware version, so it is not known whether it is up "
      "to date. Unplug the device, plug it in again and wait for its version to show.";

// A Corvellian whose answer to 0x10 comes `delay` late (or never, for a negative delay).
std::shared_ptr<fake::Node> slowCorvellian(fake::DeviceTree &tree, fake::SerialPortFactory &ports,
    std::chrono::milliseconds delay, quint32 serial = 0x12A)
{
    auto n = tree.usbSerial("/dev/ttyACM0", DeviceTypes::Corvellian);
    auto line = ports.add("/dev/ttyACM0");
    const QByteArray packet = infoPacket(1, 7, serial);
    line->onWrite = [packet, delay](fake::SerialLine &l, const QByteArray &b) {
        if (b != QByteArray(1, '\x10') || delay < 0ms)
            return;
        QTimer::singleShot(delay, qApp, [&l, packet] { l.reply(packet); });
    };
    return n;
}

struct IdentityRow {
    const char *name;
    int delayMs; // < 0: never answers, and the check's wait for it is over at once
    QString verdict;
};

class Identity : public ViewModelHarness, public ::testing::WithParamInterface<IdentityRow> { };

// The check waits (bounded) for a device that has not answered yet, and says so when it never does.
TEST_P(Identity, TheVerdictWaitsForTheVersionOrSaysItIsUnknown)
{
    if (GetParam().delayMs < 0)
        identityBound = 0ms;
    script->present = { slowCorvellian(tree, *ports, std::chrono::milliseconds(GetParam().delayMs)) };
    start();
    settle();
    ASSERT_TRUE(QTest::qWaitFor([this] { return log().size() >= 3; }, 10000))
        << log().join('|').toStdString();
    EXPECT_EQ(log(), QStringList({ "Fetching files.", "Latest release version = 1.8", GetParam().verdict }));
    EXPECT_TRUE(model->offerUpdate.get());
}

INSTANTIATE_TEST_SUITE_P(Answers, Identity,
    ::testing::Values(IdentityRow { "AtOnce", 0, "\tUpdate available!" },
        // Each answer this late: the second, which confirms the first, still within the bound.
        IdentityRow { "AfterTheListing", 250, "\tUpdate available!" },
        IdentityRow { "Never", -1, kUnreadable }),
    [](const auto &info) { return std::string(info.param.name); });

struct ListingRow {
    const char *name;
    int failingCall; // 1 is the listing, then one HEAD per key in key order
    QStringList tail;
};

class Incomplete : public ViewModelHarness, public ::testing::WithParamInterface<ListingRow> { };

// A listing cut short by a failure never lets the check call the device up to date.
TEST_P(Incomplete, ListingNeverClaimsUpToDate)
{
    store->objects.clear();
    store->add("corvellian_v1.7.zip", meta("corvellian", "release", "1.7"));
    store->add("corvellian_v1.8.zip", meta("corvellian", "release", "1.8"));
    store->failCall[GetParam().failingCall]
        = StoreError { "InternalError: We encountered an internal error", 500, StoreErrorKind::Server };
    script->present = { corvellian("/dev/ttyACM0", 1, 7) };
    start();
    settle();
    ASSERT_GE(log().size(), 1);
    EXPECT_EQ(log().first(), "Fetching files.");
    EXPECT_EQ(log().mid(1), GetParam().tail);
    EXPECT_FALSE(log().contains("\tDevice already up to date!"));
}

INSTANTIATE_TEST_SUITE_P(Failures, Incomplete,
    ::testing::Values(ListingRow { "ListingFails", 1,
                          { "Could not list the firmware images: the store had an internal error (HTTP 500). "
                            "Check the internet connection and "
                            "the settings, then unplug the device and plug it in again." } },
        ListingRow { "HeadOfTheNewestFails", 3,
            { "Latest release version = 1.7",
                "\tNo newer release was found, but not every image could be listed: the store had an "
                "internal error (HTTP 500). "
                "Unplug the device and plug it in again to check again." } },
        ListingRow { "HeadOfTheOldestFails", 2,
            { "Could not list the firmware images: the store had an internal error (HTTP 500). Check the "
              "internet connection and "
              "the settings, then unplug the device and plug it in again." } }),
    [](const auto &info) { return std::string(info.param.name); });

// Another board of the type already listed is compared too; the same board re-plugged is not.
TEST_F(Truth, ASecondDeviceOfTheSameTypeIsCompared)
{
    auto first = corvellian("/dev/ttyACM0", 1, 8);
    script->present = { first };
    start();
    settle();
    ASSERT_EQ(log(),
        QStringList({ "Fetching files.", "Latest release version = 1.8", "\tDevice already up to date!" }));

    const auto callsBefore = store->calls().count();
    ports->line("/dev/ttyACM0")->unplug();
    settle();
    auto second = tree.usbSerial("/dev/ttyACM2", DeviceTypes::Corvellian);
    auto line = ports->add("/dev/ttyACM2");
    line->onWrite = [](fake::SerialLine &l, const QByteArray &b) {
        if (b == QByteArray(1, '\x10'))
            QMetaObject::invokeMethod(
                qApp, [&l] { l.reply(infoPacket(1, 7, 0x555)); }, Qt::QueuedConnection);
    };
    fake::Notifier::arrive(*script, { second });
    settle();
    EXPECT_EQ(log().mid(3), QStringList({ "Latest release version = 1.8", "\tUpdate available!" }));
    EXPECT_EQ(store->calls().count(), callsBefore) << "compared against the list it has, not listed again";

    // The same board again: nothing new to say.
    ports->line("/dev/ttyACM2")->unplug();
    settle();
    fake::Notifier::arrive(*script, { second });
    settle();
    EXPECT_EQ(log().size(), 5);
}

// Presses that arrive while a run is going start nothing.
TEST_F(Truth, OneUpdateAtATime)
{
    verifyBound = 0ms; // the device never comes back here: only the one run is looked at
    script->present = { corvellian() };
    start();
    settle();
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    runner->queue(kTool, FakeProcessRunner::output("Device programmed.\n"));
    model->startUpdate("1.8");
    model->startUpdate("1.8");
    model->startUpdate("2.0");
    EXPECT_TRUE(model->updateRunning());
    settle();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model->updateRunning(); }, 20000));
    settle();
    EXPECT_EQ(log().count("Starting pre-checks. Please wait."), 1);
    EXPECT_EQ(diagnostics.lines().count("Update already running; press ignored"), 2);
    int flashes = 0;
    for (const auto &c : runner->calls())
        flashes += c.arguments.value(1) == "usb-serial";
    EXPECT_EQ(flashes, 1);
    EXPECT_FALSE(window->progress().active);
    EXPECT_TRUE(model->offerUpdate.get());
}

} // namespace
