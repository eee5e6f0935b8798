// A desktop user who may not open the device's tty: the emulated Corvellian's node has no
// permission bits, the app runs on the real adapters (libudev, QSerialPort) as an ordinary user,
// and must say so once, then work normally once the device is replugged with access.
#include "ViewModelHarness.h"
#include "devicebench.h"

#include <QCoreApplication>
#include <QTest>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kToldOnce = "Found a Corvellian on ttyACM110 but cannot open it: permission denied. Install "
                          "Corvellian Updater's udev rule (70-corvellian-updater.rules) or add your user to "
                          "the dialout group and log in again, then unplug the device and plug it in again.";

// Root opens any node whatever its mode: run the test as the unprivileged "nobody" instead.
// Done before any thread starts; everything the test writes lives under /tmp.
std::string becomeOrdinaryUser()
{
    if (geteuid() != 0)
        return {};
    const passwd *nobody = getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return std::string("cannot drop root: ") + std::strerror(errno);
    setenv("TMPDIR", "/tmp", 1);
    setenv("HOME", "/tmp", 1);
    return {};
}

std::string g_userProblem;

// True when this process, like an ordinary user, is refused a file without permission bits.
bool permissionsApply()
{
    char path[] = "/tmp/corvellian-access-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    fchmod(fd, 0);
    close(fd);
    const int again = open(path, O_RDWR);
    const bool refused = again < 0 && errno == EACCES;
    if (again >= 0)
        close(again);
    unlink(path);
    return refused;
}

class DeviceAccess : public ViewModelHarness {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_userProblem.empty()) << g_userProblem;
        if (const std::string why = devicebench::Bench::unavailableReason(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(permissionsApply()) << "this process ignores file permissions; it must not run with "
                                           "CAP_DAC_OVERRIDE";
        ViewModelHarness::SetUp();
        bench = std::make_unique<devicebench::Bench>(devicebench::BenchOptions { 110 });
    }

    // The real device link (libudev, QSerialPort) over the bench.
    void startModel() { startWith(environment(), std::make_unique<USBManager>()); }

    std::unique_ptr<devicebench::Bench> bench;
};

TEST_F(DeviceAccess, UnopenableTtyIsToldOnceAndAReplugWithAccessWorks)
{
    auto locked = devicebench::deviceOf(devicebench::Kind::Corvellian, { 1, 7, 0x12A });
    locked.nodeMode = 0;
    const int first = bench->plug(locked);
    startModel();

    ASSERT_TRUE(QTest::qWaitFor([this] { return log().contains(kToldOnce); }, 10000))
        << log().join('|').toStdString();
    settle();
    EXPECT_FALSE(model->usb().spm->isOpen.get());
    EXPECT_FALSE(model->usb().spm->device_info.get()->got_info);

    // Every event of the locked device comes before its removal and the next device's arrival:
    // once that one is read, anything the locked one could still cause has shown up.
    bench->unplug(first);
    bench->plug(devicebench::deviceOf(devicebench::Kind::Corvellian, { 1, 7, 0x12A }));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return model->usb().spm->device_info.get()->strFw_ver.get() == "1.7"; }, 10000));
    EXPECT_EQ(log().count(kToldOnce), 1) << log().join('|').toStdString();
    // The diagnostic line for the failed open is kept as it is, and said once: no retries.
    EXPECT_EQ(diagnostics.lines().count("SerialPort ttyACM110 encountered an error: Permission denied"), 1)
        << diagnostics.lines().join('|').toStdString();
    EXPECT_TRUE(model->usb().spm->isOpen.get());
    EXPECT_EQ(model->usb().spm->device_info.get()->strSerial.get(), "12A");

    // And the check compares against the device it can now read.
    const qsizetype before = log().size();
    model->handleListingVersions(DeviceTypes::Corvellian);
    ASSERT_TRUE(QTest::qWaitFor([&] { return log().mid(before).contains("\tUpdate available!"); }, 30000))
        << log().join('|').toStdString();
    settle();
    EXPECT_EQ(log().count(kToldOnce), 1);
}

} // namespace

int main(int argc, char **argv)
{
    g_userProblem = becomeOrdinaryUser();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
