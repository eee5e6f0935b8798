// The headless mode as a script runs it: the real program as a child process, on the benches
// (emulated devices, s3rver, the flashing-tool stand-in). The child inherits umockdev's preload
// and $UMOCKDEV_DIR, so it sees this process's testbed.
#include "DevModePassword.h"
#include "UpdateReports.h"
#include "UpdateRoadEnvironment.h"
#include "devicebench.h"
#include "standin_package.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

using namespace std::chrono_literals;
using devicebench::Kind;

namespace {

// Must never show up in any output; s3rver takes any secret with its own key id.
const QString kSecret = QStringLiteral("cllVinhbmLmw/Fa5eG4cS2dP5bP8iV9kK3pC1oV9wT1pL");
// Tests put a value derived from it into the settings file and send the text itself over the
// child's standard input. finish() then checks that neither output stream contains it.
const QString kPassword = QStringLiteral("open sesame, bench 7");

// What one run of the program left behind. The code stays at -1 for a crash or a kill, which no
// normal exit status can equal because those run from 0 to 255.
struct Outcome {
    int code = -1;
    QByteArray out, err;
    // Output ending in a newline splits into one empty element too many: "a\nb\n" gives "a", "b"
    // and "". That one is dropped, while a blank line printed before it is kept. Empty output
    // gives an empty list, so last() needs some output first.
    QStringList lines() const
    {
        QStringList l = QString::fromUtf8(out).split(u'\n');
        if (!l.isEmpty() && l.last().isEmpty())
            l.removeLast();
        return l;
    }
    // The whole of standard output must be one JSON document, so a stray line of text beside it
    // fails the test here. After such a failure the object is empty and lookups in it give
    // defaults such as 0 or an empty string.
    QJsonObject json() const
    {
        QJsonParseError e;
        const QJsonDocument d = QJsonDocument::fromJson(out, &e);
        EXPECT_EQ(e.error, QJsonParseError::NoError) << out.toStdString();
        return d.object();
    }
    // Both streams in one text, for the message of a failed check.
    std::string all() const { return (out + "\n--- stderr ---\n" + err).toStdString(); }
};

// A developer's build as the app checks it: a zip with a manifest and the files it names, and the
// stand-in's package stored uncompressed in it so that the stand-in can read what it flashes.
bool writeLocalImage(const QString &path, const nrfutil_standin::Package &package)
{
    // libzip does not copy the buffers it is given, so this array, the two below and the package
    // text must stay alive until zip_close() has read them.
    static const QByteArray manifest
        = R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat"}}})";
    const QByteArray text = QByteArray::fromStdString(nrfutil_standin::packageText(package));
    int error = 0;
    // ZIP_TRUNCATE empties a file that already stands at this path, so entries from an earlier
    // image cannot remain in the archive.
    zip_t *z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z)
        return false;
    // The image and init packet the manifest names: the app refuses a package without them.
    static const QByteArray bin(256, '\xA5');
    static const QByteArray dat(16, '\x01');
    // The pairs hold QByteArray copies that share their data with the variables above. The pairs
    // die with the loop, but the bytes they point to live on in those variables, which zip_close()
    // still needs.
    for (const auto &[name, data] : { std::pair { "manifest.json", manifest }, std::pair { "app.bin", bin },
             std::pair { "app.dat", dat }, std::pair { "package.txt", text } }) {
        // The last argument, 0, tells libzip not to free the buffer: it belongs to the QByteArray.
        zip_source_t *src = zip_source_buffer(z, data.constData(), zip_uint64_t(data.size()), 0);
        // A source that could not be made becomes index -1, so the one test below catches both
        // failures, and the index is cast to unsigned after it is known not to be negative.
        const zip_int64_t index = src ? zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0 || zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_STORE, 0) != 0) {
            // Drops the archive without writing anything, so a failure here leaves no half-built
            // image at the path.
            zip_discard(z);
            return false;
        }
    }
    // The archive is written here and not in the loop, so an unwritable path or a full disk shows
    // up as the result of this call.
    return zip_close(z) == 0;
}

// Listens on 127.0.0.1 and never accepts: the kernel completes a client's handshake and takes its
// request, and no answer ever comes.
struct SilentListener {
    // Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
    // getsockname(). If any step fails the port stays 0, so a test must check it before building
    // an address from it.
    SilentListener()
    {
        // Close-on-exec keeps the descriptor out of the child processes the tests start, so the
        // listener belongs to this process alone.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname() takes the buffer size in this variable and writes the real length back, so
        // it cannot be a constant.
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(fd, 16) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    // Also covers a constructor that stopped halfway: the socket may be open although the port is
    // still 0.
    ~SilentListener()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would hold the same descriptor number, and the second destructor would close it
    // again, perhaps after something else had been given that number.
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    // Whether anyone connected (a connection waits in the backlog).
    bool wasConnected() const
    {
        // A listening socket counts as readable while a connection waits to be accepted. The
        // timeout of 0 makes this a look and not a wait, and as nothing accepts, a connection made
        // during an earlier run can still be seen afterwards.
        pollfd p { fd, POLLIN, 0 };
        return ::poll(&p, 1, 0) > 0;
    }

    int fd = -1;
    int port = 0;
};

class CliRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP() in SetUp() also keeps the test body from running, so a machine without the
        // needed tools reports a skip and not a failure.
        if (const QString why = road::Environment::unavailableReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(home.isValid());
        // The versions are chosen so that the newest image is not the right answer: a Corvellian
        // on 1.7 must be offered release 1.8, although beta 2.0 and internal 1.9 are both higher.
        ASSERT_TRUE(env.start({
            road::image("corvellian_v1.8.zip", "Corvellian", "corvellian", "release", "1.8"),
            road::image("corvellian_v2.0.zip", "Corvellian", "corvellian", "beta", "2.0"),
            road::image("corvellian_v1.9.zip", "Corvellian", "corvellian", "internal", "1.9"),
            road::image("tessaline_update_V1.2.zip", "Tessaline", "tessaline", "release", "1.2"),
        })) << env.errorString().toStdString();
        // downloadsLeft() searches this directory, so it has to exist before the first run.
        QDir(home.path()).mkpath("tmp");
        resources = NRFUTIL_STANDIN_DIR;
    }

    // Starts from this process's own environment, which is how the testbed variables reach the
    // child, and then overrides what the program must not take from the machine. It is built anew
    // for each start, so a change to endpoint, resources or awsConfig counts from the next run.
    QProcessEnvironment childEnvironment() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("CORVELLIAN_RESOURCES_DIR", resources);
        e.insert("CORVELLIAN_CONFIG", home.filePath("corvellian-updater.conf"));
        e.insert("CORVELLIAN_S3_ENDPOINT", endpoint.isEmpty() ? env.server->endpoint() : endpoint);
        e.insert("CORVELLIAN_BUCKET", env.server->bucket());
        e.insert("CORVELLIAN_REGION", env.server->region());
        e.insert("AWS_ACCESS_KEY_ID", env.server->accessKeyId());
        e.insert("AWS_SECRET_ACCESS_KEY", kSecret);
        road::ownDirectories(e, home.path());
        // Has to come after the inserts above, since it takes the two keys out again. Left in,
        // they would be found before the config file in the usual AWS order, and the test of the
        // credential process would prove nothing.
        if (!awsConfig.isEmpty()) {
            e.remove("AWS_ACCESS_KEY_ID");
            e.remove("AWS_SECRET_ACCESS_KEY");
            e.insert("AWS_CONFIG_FILE", awsConfig);
            // Names a file that is not created, so credentials in the real user's home directory
            // cannot stand in for the ones under test.
            e.insert("AWS_SHARED_CREDENTIALS_FILE", home.filePath("no-credentials-file"));
        }
        return e;
    }

    // Starts the program and returns while it runs. A failed ASSERT here leaves this function but
    // not the test that called it.
    void start(QProcess &p, const QStringList &args, const QByteArray &input = {})
    {
        p.setProcessEnvironment(childEnvironment());
        p.start(QStringLiteral(CLI_PATH), args);
        ASSERT_TRUE(p.waitForStarted(10000));
        if (!input.isEmpty())
            p.write(input);
        // Input still waiting is written first, then the child sees end of file. A program that
        // reads from standard input therefore gets an answer or an end, and does not hang on an
        // open pipe.
        p.closeWriteChannel();
    }

    // Waits for the end, collects what is left in both streams and checks it for secrets. Output
    // the test has already read from the process is not in the result, so such a test must put it
    // back in front.
    Outcome finish(QProcess &p, int timeoutMs = 180000)
    {
        Outcome r;
        EXPECT_TRUE(p.waitForFinished(timeoutMs)) << "still running";
        // A run past its time limit is killed so that it cannot disturb what follows. A killed
        // process does not count as a normal exit, so its code becomes -1.
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        // No credential or password, in any run, on either channel.
        const QByteArray both = r.out + r.err;
        EXPECT_FALSE(both.contains(kSecret.toUtf8())) << r.all();
        EXPECT_FALSE(both.contains(kPassword.toUtf8())) << r.all();
        EXPECT_FALSE(both.contains("pbkdf2")) << r.all();
        return r;
    }

    // One run from start to end. A test that has to act while the program works calls start() and
    // finish() itself.
    Outcome cli(const QStringList &args, const QByteArray &input = {})
    {
        QProcess p;
        start(p, args, input);
        return finish(p);
    }

    // Plugs a device into the named USB port, such as "1-1", and returns the bench's id for it.
    // The id stands for this appearance of the device: after a flash the device is found under
    // another one.
    int plug(Kind kind, devicebench::Firmware fw, const std::string &port)
    {
        devicebench::DeviceSpec spec = devicebench::deviceOf(kind, fw);
        spec.port = port;
        return bench.plug(spec);
    }

    // Replaces the whole settings file, so everything a test needs must be in one call.
    void writeSettings(const QByteArray &text)
    {
        QFile conf(home.filePath("corvellian-updater.conf"));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        conf.write(text);
    }

    void setTool(const QString &file, const QByteArray &content)
    {
        QFile f(env.state.filePath(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    // What the private download directories still hold.
    QStringList downloadsLeft() const
    {
        QStringList files;
        // Looks through subdirectories and counts hidden files too, so a leftover whose name
        // starts with a dot is found. Empty directories are not reported.
        QDirIterator it(home.filePath("tmp"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    }

    // Runs of the stand-in that flashed ("dfu usb-serial -pkg FILE -p PORT -b 115200").
    int flashes() const
    {
        int n = 0;
        // The command in the comment above has eight words: run[1] is "usb-serial", run[3] the
        // package file and run[5] the port. The size is tested first, so a shorter call of the
        // tool is passed over without reading beyond its end.
        for (const auto &run : env.toolRuns())
            n += run.size() == 8 && run[1] == "usb-serial" ? 1 : 0;
        return n;
    }

    // One field of every object, in array order. A missing field or one that is not text becomes
    // an empty string, so the list keeps the array's length and a gap shows up in the comparison.
    static QStringList column(const QJsonArray &a, const char *field)
    {
        QStringList l;
        for (const auto &v : a)
            l << v.toObject()[field].toString();
        return l;
    }

    // Shared by two tests that differ in the store the program is pointed at.
    void flashALocalImage();

    // Device nodes are numbered from 180: the first device plugged is /dev/ttyACM180, the second
    // /dev/ttyACM181, and tests rely on these names.
    devicebench::Bench bench { devicebench::BenchOptions { 180 } };
    road::Environment env;
    QTemporaryDir home;
    QString resources;
    QString endpoint; // empty: the s3rver
    QString awsConfig; // set: credentials come from this AWS config file only
};

TEST_F(CliRoad, ListShowsTwoDevicesAsTextAndAsJson)
{
    // The firmware is given as major, minor and serial number, and the program prints the serial
    // in hex without a prefix: { 1, 7, 0x12A } is shown as "1.7" and "12A".
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    plug(Kind::Tessaline, { 1, 1, 0x77 }, "1-2");

    const Outcome text = cli({ "list" });
    ASSERT_EQ(text.code, 0) << text.all();
    const QStringList lines = text.lines();
    // One heading line and one line for each of the two devices.
    ASSERT_EQ(lines.size(), 3) << text.all();
    EXPECT_TRUE(lines[0].startsWith("PORT")) << text.all();
    // simplified() reduces the column padding to single spaces, so the test fixes the content and
    // order of the columns but not their width.
    EXPECT_EQ(lines[1].simplified(), "1-1 /dev/ttyACM180 Corvellian 12A 1.7");
    EXPECT_EQ(lines[2].simplified(), "1-2 /dev/ttyACM181 Tessaline 77 1.1");

    const Outcome json = cli({ "list", "--json" });
    ASSERT_EQ(json.code, 0) << json.all();
    const QJsonObject doc = json.json();
    EXPECT_EQ(doc["command"].toString(), "list");
    EXPECT_EQ(doc["exitCode"].toInt(), 0);
    const QJsonArray devices = doc["devices"].toArray();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(column(devices, "type"), QStringList({ "Corvellian", "Tessaline" }));
    EXPECT_EQ(column(devices, "serial"), QStringList({ "12A", "77" }));
    EXPECT_EQ(column(devices, "firmware"), QStringList({ "1.7", "1.1" }));
    EXPECT_EQ(column(devices, "port"), QStringList({ "1-1", "1-2" }));
    // A device running its normal firmware has nothing remembered. The field is filled for one
    // found in its bootloader, as the failed-flash test shows.
    EXPECT_TRUE(devices[0].toObject()["remembered"].isNull());
}

TEST_F(CliRoad, NothingPluggedIsExitThree)
{
    const Outcome list = cli({ "list", "--json" });
    // Even with a failing status the program must print a full JSON document, here one with an
    // empty device list.
    EXPECT_EQ(list.code, 3) << list.all();
    EXPECT_TRUE(list.json()["devices"].toArray().isEmpty());
    EXPECT_EQ(cli({ "check" }).code, 3);
}

TEST_F(CliRoad, CheckTagsTheImagesOfTheChosenDevice)
{
    plug(Kind::Corvellian, { 1, 8, 0x12A }, "1-1");
    plug(Kind::Tessaline, { 1, 1, 0x77 }, "1-2");

    // With two devices plugged in, the program must not choose one itself: it exits with 2 and
    // names the option that settles it.
    const Outcome ambiguous = cli({ "check" });
    EXPECT_EQ(ambiguous.code, 2) << ambiguous.all();
    EXPECT_TRUE(ambiguous.err.contains("--port")) << ambiguous.all();

    const Outcome r = cli({ "check", "--port", "1-1", "--json" });
    ASSERT_EQ(r.code, 0) << r.all();
    const QJsonObject doc = r.json();
    EXPECT_EQ(doc["device"].toObject()["firmware"].toString(), "1.8");
    const QJsonArray images = doc["images"].toArray();
    EXPECT_EQ(column(images, "version"), QStringList({ "2.0", "1.8" })); // no internal build without --dev
    // Version 1.8 carries three tags at once: it is a release, it is the one recommended, and the
    // device already runs it.
    EXPECT_EQ(images[1].toObject()["tags"].toArray(), QJsonArray({ "release", "recommended", "current" }));
    EXPECT_EQ(images[0].toObject()["tags"].toArray(), QJsonArray({ "beta" }));
    EXPECT_EQ(doc["latestRelease"].toString(), "1.8");
    // Beta 2.0 is in the list and is newer, yet no update is offered, because the device is
    // compared with the latest release, 1.8.
    EXPECT_FALSE(doc["updateAvailable"].toBool());
    EXPECT_TRUE(doc["complete"].toBool());
    EXPECT_TRUE(doc["messages"].toArray().contains("\tDevice already up to date!")) << r.all();

    // By device node the Tessaline, whose release is newer.
    const Outcome t = cli({ "check", "--port", "/dev/ttyACM181" });
    // The same device can be named by its node instead of its USB port: ttyACM181 is the second
    // one plugged, the Tessaline on 1.1.
    ASSERT_EQ(t.code, 0) << t.all();
    EXPECT_TRUE(t.lines().contains("Latest release version = 1.2")) << t.all();
    EXPECT_TRUE(t.lines().contains("\tUpdate available!")) << t.all();
    EXPECT_TRUE(t.lines().contains("Update available: 1.2.")) << t.all();
}

TEST_F(CliRoad, UpdateFlashesVerifiesAndLeavesNoFile)
{
    const int id = plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");

    const Outcome r = cli({ "update", "--yes" });
    // The whole list is compared, so an extra line, a missing one or a changed order fails the
    // test, not just different wording.
    ASSERT_EQ(r.code, 0) << r.all();
    // The message log as it happened, in the window's words.
    EXPECT_EQ(r.lines(),
        QStringList({ "Fetching files.", "Latest release version = 1.8", "\tUpdate available!",
            "-------------------------", "Starting pre-checks. Please wait.",
            "Pre-checks passed! Continuing...", "Connection established. Device will show as DFU",
            "-------------------------", "Updating.", "This may take a minute.",
            "Please wait and do not unplug your device!", "-------------------------",
            "Update successfully complete!", "Device will automatically reconnect in a few seconds.",
            "Verified: the Corvellian now runs firmware 1.8." }))
        << r.all();
    EXPECT_EQ(flashes(), 1);
    const auto now = bench.plugged(Kind::Corvellian);
    ASSERT_TRUE(now.has_value());
    // The emulated device itself must have gone from minor version 7 to 8. This does not depend on
    // what the program claims.
    EXPECT_EQ(now->firmware.minor, 8);
    // Flashing makes the device leave the bus and come back, and the bench counts that as a new
    // device. An unchanged id would mean it was never restarted.
    EXPECT_NE(now->id, id);
    EXPECT_TRUE(downloadsLeft().isEmpty()) << downloadsLeft().join(' ').toStdString();

    // Now up to date: nothing is flashed again.
    const Outcome again = cli({ "update", "--yes", "--json" });
    ASSERT_EQ(again.code, 0) << again.all();
    const QJsonObject result = again.json()["results"].toArray()[0].toObject();
    EXPECT_EQ(result["result"].toString(), "up-to-date");
    // The count is still 1 from the first run, so the second one did not call the tool to flash.
    EXPECT_EQ(flashes(), 1);
}

TEST_F(CliRoad, UpdateAllTakesEveryDeviceInTurn)
{
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    plug(Kind::Tessaline, { 1, 1, 0x77 }, "1-2");

    const Outcome r = cli({ "update", "--all", "--yes", "--json" });
    ASSERT_EQ(r.code, 0) << r.all();
    const QJsonObject doc = r.json();
    EXPECT_EQ(doc["exitCode"].toInt(), 0);
    const QJsonArray results = doc["results"].toArray();
    ASSERT_EQ(results.size(), 2);
    // The results keep the order of the ports, so the first entry of each column is the Corvellian
    // on 1-1 and the second the Tessaline on 1-2.
    EXPECT_EQ(column(results, "result"), QStringList({ "verified", "verified" }));
    EXPECT_EQ(column(results, "from"), QStringList({ "1.7", "1.1" }));
    EXPECT_EQ(column(results, "to"), QStringList({ "1.8", "1.2" }));
    EXPECT_TRUE(results[1].toObject()["messages"].toArray().contains(
        "Verified: the Tessaline now runs firmware 1.2."));
    EXPECT_EQ(flashes(), 2);
    ASSERT_TRUE(bench.plugged(Kind::Tessaline).has_value());
    EXPECT_EQ(bench.plugged(Kind::Tessaline)->firmware.minor, 2);

    // The text form ends in a summary table.
    const Outcome text = cli({ "update", "--all", "--yes" });
    ASSERT_EQ(text.code, 0) << text.all();
    const QStringList lines = text.lines();
    const qsizetype summary = lines.indexOf("Summary:");
    ASSERT_GE(summary, 0) << text.all();
    // From the "Summary:" line on there are four lines: that one, the column headings and two
    // devices. The sum also proves that nothing is printed after the table.
    ASSERT_EQ(lines.size(), summary + 4) << text.all();
    // Both devices were updated by the run above, so the versions before and after are the same.
    EXPECT_EQ(lines[summary + 2].simplified(), "1-1 Corvellian 12A 1.8 1.8 up-to-date");
    EXPECT_EQ(lines[summary + 3].simplified(), "1-2 Tessaline 77 1.2 1.2 up-to-date");
}

TEST_F(CliRoad, AFailedFlashIsExitOneAndSaysWhatHappened)
{
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    setTool("behaviour", "fail");

    const Outcome r = cli({ "update", "--yes" });
    EXPECT_EQ(r.code, 1) << r.all();
    const QStringList lines = r.lines();
    EXPECT_TRUE(lines.last().startsWith("Update failed: nrfutil exited with status 1.")) << r.all();
    EXPECT_FALSE(r.out.contains("Verified")) << r.all();
    EXPECT_FALSE(r.out.contains("successfully")) << r.all();
    // The downloaded image has to be removed after a failure as well as after a success.
    EXPECT_TRUE(downloadsLeft().isEmpty());

    // The device sits in its bootloader; list says whose it is.
    const Outcome list = cli({ "list", "--json" });
    const QJsonObject boot = list.json()["devices"].toArray()[0].toObject();
    EXPECT_EQ(boot["type"].toString(), "bootloader");
    // What is remembered is the version the update was heading for, 1.8, and not the 1.7 the
    // device ran before. The next run needs it to finish the job.
    EXPECT_EQ(boot["remembered"].toObject()["version"].toString(), "1.8") << list.all();

    // Once the tool works, update finishes what was started.
    setTool("behaviour", "ok");
    // No device type or image is named here: the program has to find both from what it remembered
    // about the device in the bootloader.
    const Outcome again = cli({ "update", "--yes", "--json" });
    ASSERT_EQ(again.code, 0) << again.all();
    const QJsonObject run = again.json()["results"].toArray()[0].toObject();
    EXPECT_EQ(run["result"].toString(), "verified");
    EXPECT_EQ(run["to"].toString(), "1.8");
    // The run began with a device in its bootloader, so there is no running version to start from
    // and the field is null, not an empty text.
    EXPECT_TRUE(run["from"].isNull());
    // In the terminal's words: no button to press here.
    EXPECT_TRUE(run["messages"].toArray().contains(
        "Found the Corvellian 12A in update mode: its update to firmware 1.8 did not finish."))
        << again.all();
    // Goes through every message, because advice meant for the window could appear in any of them.
    for (const auto &line : run["messages"].toArray())
        EXPECT_FALSE(line.toString().contains("press Update", Qt::CaseInsensitive)) << again.all();
}

TEST_F(CliRoad, WithoutATerminalUpdateNeedsYes)
{
    const int id = plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    // The "y" comes through a pipe and not from a terminal, so it must not be taken as consent.
    const Outcome r = cli({ "update" }, "y\n");
    EXPECT_EQ(r.code, 2) << r.all();
    EXPECT_TRUE(r.err.contains("--yes")) << r.all();
    EXPECT_EQ(flashes(), 0);
    // The device is looked up by the id it was plugged in with, so this also shows that it did not
    // restart in between.
    const auto before = bench.device(id);
    ASSERT_TRUE(before && before->plugged);
    // The refusal must come before the program has sent this byte to the device.
    EXPECT_EQ(std::count(before->received.begin(), before->received.end(), 0x08), 0);
}

TEST_F(CliRoad, AnUnreachableStoreIsExitFour)
{
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    // Stopped before the program starts, so its first request to the store already fails.
    env.server->stopServer();
    const Outcome r = cli({ "check", "--json" });
    EXPECT_EQ(r.code, 4) << r.all();
    // The JSON document is still written: it marks itself as incomplete and gives the reason in
    // words.
    EXPECT_FALSE(r.json()["complete"].toBool());
    EXPECT_FALSE(r.json()["problem"].toString().isEmpty()) << r.all();
}

TEST_F(CliRoad, AMissingToolIsExitFive)
{
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    // Lives until the end of the test, since the second run below uses the same empty directory.
    QTemporaryDir empty;
    resources = empty.path();
    const Outcome r = cli({ "update", "--yes" });
    EXPECT_EQ(r.code, 5) << r.all();
    EXPECT_TRUE(r.err.contains("nrfutil")) << r.all();
    // Checking needs no tool.
    EXPECT_EQ(cli({ "check" }).code, 0);
}

TEST_F(CliRoad, DeveloperModeTakesThePasswordFromADescriptor)
{
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    QFile conf(home.filePath("corvellian-updater.conf"));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("devModePasswordHash=" + DevModePassword::makeSetting(kPassword, 1000).toUtf8() + "\n");
    // Closes the file so that the buffered text is on disk before the program reads it.
    conf.close();

    // Descriptor 0 is the child's standard input, which start() fills. The newline ends the
    // password and is not part of it.
    const Outcome r = cli({ "check", "--dev", "--password-fd", "0", "--json" }, kPassword.toUtf8() + "\n");
    ASSERT_EQ(r.code, 0) << r.all();
    const QJsonArray images = r.json()["images"].toArray();
    // Developer mode adds the internal build, and it is sorted in by version: 1.9 stands between
    // 2.0 and 1.8.
    EXPECT_EQ(column(images, "version"), QStringList({ "2.0", "1.9", "1.8" }));
    EXPECT_EQ(images[1].toObject()["tags"].toArray(), QJsonArray({ "internal" }));
    EXPECT_TRUE(r.json()["messages"].toArray().contains("Dev mode ON."));

    // This is the beginning of the real password, so a comparison that stops at the shorter text
    // would wrongly accept it.
    const Outcome wrong = cli({ "check", "--dev", "--password-fd", "0" }, "open sesame\n");
    EXPECT_EQ(wrong.code, 2) << wrong.all();
    EXPECT_TRUE(wrong.err.contains("Wrong Password")) << wrong.all();
    // Nothing to read from: no terminal, no descriptor.
    EXPECT_EQ(cli({ "check", "--dev" }).code, 2);
}

TEST_F(CliRoad, ALocalImageThatIsNoPackageIsRefusedBeforeTheDeviceIsTouched)
{
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    QFile conf(home.filePath("corvellian-updater.conf"));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("devModePasswordHash=" + DevModePassword::makeSetting(kPassword, 1000).toUtf8() + "\n");
    conf.close();
    // The file name has a meaning: the program reads type and version from it, which is why the
    // result below can say "1.9" although the content is no package.
    const QString image = home.filePath("corvellian_v1.9.zip");
    QFile f(image);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a zip at all\n");
    f.close();

    const Outcome r = cli({ "update", "--dev", "--password-fd", "0", "--image", image, "--yes", "--json" },
        kPassword.toUtf8() + "\n");
    // A refused image counts as a failed update, status 1, whereas a wrong command line gives 2.
    EXPECT_EQ(r.code, 1) << r.all();
    const QJsonObject result = r.json()["results"].toArray()[0].toObject();
    EXPECT_EQ(result["result"].toString(), "image-refused");
    EXPECT_EQ(result["to"].toString(), "1.9");
    EXPECT_TRUE(result["messages"].toArray().contains(
        "Image refused: corvellian_v1.9.zip is not a zip file, so it is not a firmware package. The device "
        "was not changed."))
        << r.all();
    EXPECT_EQ(flashes(), 0);
    const auto now = bench.plugged(Kind::Corvellian);
    ASSERT_TRUE(now.has_value());
    // Still on minor version 7, so the message that the device was not changed is checked against
    // the device itself.
    EXPECT_EQ(now->firmware.minor, 7);
    EXPECT_TRUE(downloadsLeft().isEmpty()) << downloadsLeft().join(' ').toStdString();

    // A name that does not say the type: nothing is guessed.
    const Outcome unnamed = cli({ "update", "--dev", "--image", home.filePath("build.zip"), "--yes" });
    // The file is never created and no password is supplied, so the name alone has to bring about
    // this message.
    EXPECT_EQ(unnamed.code, 2) << unnamed.all();
    EXPECT_TRUE(unnamed.err.contains("give --type")) << unnamed.all();
}

// A developer's image on the connected Corvellian: flashed from a copy and verified, its run in
// the history.
void CliRoad::flashALocalImage()
{
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    writeSettings("devModePasswordHash=" + DevModePassword::makeSetting(kPassword, 1000).toUtf8() + "\n");
    const QString image = home.filePath("corvellian_v1.9.zip");
    // The package inside says the same as the file name, Corvellian 1.9. The store also holds an
    // internal image with this very name, so the name alone would not show which of the two was
    // flashed.
    ASSERT_TRUE(writeLocalImage(image, { "Corvellian", 1, 9 }));
    QFile file(image);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Taken before the run, from the file the developer would have. The program must report the
    // same value in its messages and later in the history.
    const QString sha256 = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();

    const Outcome r = cli({ "update", "--dev", "--password-fd", "0", "--image", image, "--yes", "--json" },
        kPassword.toUtf8() + "\n");
    ASSERT_EQ(r.code, 0) << r.all();
    const QJsonObject result = r.json()["results"].toArray()[0].toObject();
    EXPECT_EQ(result["result"].toString(), "verified");
    EXPECT_EQ(result["from"].toString(), "1.7");
    EXPECT_EQ(result["to"].toString(), "1.9");
    const QJsonArray messages = result["messages"].toArray();
    EXPECT_TRUE(messages.contains("Local image corvellian_v1.9.zip, SHA-256 " + sha256 + ".")) << r.all();
    EXPECT_EQ(messages.last().toString(), "Verified: the Corvellian now runs firmware 1.9.") << r.all();

    // The tool flashed a copy, not the developer's file, and the copy went with the run.
    ASSERT_EQ(flashes(), 1);
    const std::vector<std::string> flash = env.toolRuns().back();
    // Word 3 of the tool's command is the package file, so this is the path the tool really read
    // from.
    EXPECT_NE(QString::fromStdString(flash[3]), image);
    EXPECT_TRUE(downloadsLeft().isEmpty()) << downloadsLeft().join(' ').toStdString();
    const auto now = bench.plugged(Kind::Corvellian);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->firmware.minor, 9);

    const Outcome history = cli({ "history", "--json" });
    ASSERT_EQ(history.code, 0) << history.all();
    const QJsonObject record = history.json()["records"].toArray()[0].toObject();
    // Together with the checksum this tells a local image from the store's image of the same name.
    EXPECT_TRUE(record["local"].toBool());
    EXPECT_EQ(record["image"].toString(), "corvellian_v1.9.zip");
    EXPECT_EQ(record["sha256"].toString(), sha256);
    EXPECT_EQ(record["outcome"].toString(), "verified");
}

TEST_F(CliRoad, ALocalImageIsFlashedFromItsCopyAndVerified)
{
    flashALocalImage();
}

// A local image needs no store: one that accepts connections and never answers changes nothing,
// and is never even connected to.
TEST_F(CliRoad, ALocalImageIsFlashedWhileTheStoreNeverAnswers)
{
    SilentListener silent;
    // The port is 0 if the listener could not be set up, and the address below would then lead
    // nowhere.
    ASSERT_GT(silent.port, 0);
    // childEnvironment() uses this in place of the s3rver's address, so both runs in the helper,
    // the update and the history, see the silent store.
    endpoint = QStringLiteral("http://127.0.0.1:%1").arg(silent.port);
    flashALocalImage();
    // Asked after the runs have ended: a connection made at any moment would still be waiting in
    // the backlog.
    EXPECT_FALSE(silent.wasConnected()) << "the store was asked something";
}

TEST_F(CliRoad, HistoryFromTheStoreSumsTheReportsOfEveryStation)
{
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    plug(Kind::Tessaline, { 1, 1, 0x77 }, "1-2");
    // Uploading is switched on for both updates below, so each leaves one report under the station
    // name bench-7.
    writeSettings("[reports]\nupload=true\nstation=bench-7\n");
    ASSERT_EQ(cli({ "update", "--port", "1-1", "--yes" }).code, 0);
    setTool("behaviour", "fail");
    // A failed update is reported too, and the sums below count on that.
    ASSERT_EQ(cli({ "update", "--port", "1-2", "--yes" }).code, 1);

    // Another station's report, and two that the sums must leave out.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The parts in single quotes are literal text, the rest is filled in from the clock: reports/,
    // then year, month and day, then /bench-9/. The date is in UTC, as is the end date checked
    // below.
    const QString day = now.toString("'reports/'yyyy/MM/dd'/bench-9/'");
    // Written by hand in the form the program uploads. The time is the present one, so that the
    // report falls within the period the history covers.
    const QByteArray other = R"({"v":1,"time":")" + now.toString(Qt::ISODateWithMs).toUtf8()
        + R"(","app":"1.0.0","station":"bench-9","type":"Tessaline","serial":"78","before":"1.1",)"
          R"("target":"1.2","back":"1.2","image":"tessaline_update_V1.2.zip","etag":"","sha256":"",)"
          R"("outcome":"verified","cause":"none","ms":41000})";
    env.server->putObject({ day + "20260101T000000.000Z-78.json", other, -1, {} });
    env.server->putObject({ day + "garbled.json", "not a report", -1, {} });
    // 17 * 1024 is 17408 bytes. Blanks are no valid report either, yet the object must be counted
    // as oversized and not as malformed, so the size decides before the content is looked at.
    env.server->putObject({ day + "huge.json", QByteArray(17 * 1024, ' '), -1, {} });

    const Outcome r = cli({ "history", "--store", "--json" });
    ASSERT_EQ(r.code, 0) << r.all();
    const QJsonObject doc = r.json();
    EXPECT_TRUE(doc["store"].toBool());
    EXPECT_TRUE(doc["complete"].toBool()) << r.all();
    EXPECT_TRUE(doc["problem"].isNull());
    EXPECT_EQ(doc["to"].toString(), now.date().toString(Qt::ISODate));
    // Two reports from bench-7 and the one from bench-9. The garbled and the huge object are not
    // part of the sum.
    EXPECT_EQ(doc["reports"].toInt(), 3) << r.all();
    const QJsonArray versions = doc["versions"].toArray();
    ASSERT_EQ(versions.size(), 2) << r.all();
    const QJsonObject newest = versions[0].toObject();
    EXPECT_EQ(newest["target"].toString(), "1.8");
    EXPECT_EQ(newest["runs"].toInt(), 1);
    EXPECT_EQ(newest["verified"].toInt(), 1);
    EXPECT_EQ(newest["stations"].toArray(), QJsonArray({ "bench-7" }));
    const QJsonObject tessaline = versions[1].toObject();
    EXPECT_EQ(tessaline["target"].toString(), "1.2");
    // The failed run at bench-7 and the verified one at bench-9 have the same type and target, so
    // they are added up in one entry.
    EXPECT_EQ(tessaline["runs"].toInt(), 2);
    EXPECT_EQ(tessaline["verified"].toInt(), 1);
    EXPECT_EQ(tessaline["failed"].toInt(), 1);
    EXPECT_EQ(tessaline["notVerified"].toInt(), 0);
    EXPECT_EQ(tessaline["stations"].toArray(), QJsonArray({ "bench-7", "bench-9" }));
    const QJsonObject skipped = doc["skipped"].toObject();
    EXPECT_EQ(skipped["malformed"].toInt(), 1);
    EXPECT_EQ(skipped["oversized"].toInt(), 1);
    EXPECT_EQ(skipped["unreadable"].toInt(), 0);
    EXPECT_GT(doc["requests"].toInt(), 0);
}

TEST_F(CliRoad, CtrlCWhileFlashingWaitsForTheToolUntilPressedTwice)
{
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    setTool("behaviour", "hang");

    QProcess p;
    // The tool's lines reach standard error as diagnostics.
    start(p, { "update", "--yes", "--verbose" });
    QByteArray out;
    // Waits while events are processed and gathers output piece by piece, since the text may
    // arrive in several parts. The wait also ends if the program dies, so that a crash is reported
    // at once and not after two minutes.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            out += p.readAllStandardOutput();
            return out.contains("Please wait and do not unplug your device!")
                || p.state() == QProcess::NotRunning;
        },
        120000))
        << out.toStdString();
    // The wait above succeeds in two cases, so this line rules out the one in which the program
    // has ended.
    ASSERT_EQ(p.state(), QProcess::Running) << out.toStdString();
    // The program prints its notice before the tool is seen to run. Interrupting earlier would
    // test a different moment.
    ASSERT_TRUE(QTest::qWaitFor([this] { return flashes() == 1; }, 30000)); // the stand-in is flashing

    ::kill(pid_t(p.processId()), SIGINT);
    // The first Ctrl+C is answered with a notice; once it is there, the press was handled.
    QByteArray err;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            err += p.readAllStandardError();
            return err.contains("Waiting for it to finish") || p.state() == QProcess::NotRunning;
        },
        60000))
        << err.toStdString();
    // The first press must lead to the notice alone. Stopping the tool is what the second press is
    // for.
    EXPECT_FALSE(err.contains("Stopping nrfutil")) << err.toStdString();
    // Asked after that, the tool still answers through the program: the first Ctrl+C left it running.
    setTool("ping", "");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            err += p.readAllStandardError();
            return err.contains("nrfutil: still flashing") || p.state() == QProcess::NotRunning;
        },
        60000))
        << err.toStdString();
    // Needed because the wait above also ends when the program has gone.
    ASSERT_EQ(p.state(), QProcess::Running) << "the first Ctrl+C must not end a flash";
    ::kill(pid_t(p.processId()), SIGINT);

    Outcome r = finish(p, 60000);
    // The loops above have already taken part of both streams, and finish() returned the rest.
    // Joined in this order they are the full output again.
    r.out = out + r.out;
    r.err = err + r.err;
    // Stopped with the device left in update mode: its own status, and a line saying how to finish.
    EXPECT_EQ(r.code, 7) << r.all();
    EXPECT_TRUE(r.err.contains("to finish the update")) << r.all();
    EXPECT_TRUE(r.err.contains("Waiting for it to finish")) << r.all();
    EXPECT_TRUE(r.err.contains("Stopping nrfutil")) << r.all();
    EXPECT_TRUE(r.lines().last().startsWith("Update failed: nrfutil was stopped before it finished."))
        << r.all();
    EXPECT_TRUE(downloadsLeft().isEmpty()) << downloadsLeft().join(' ').toStdString();
    // The stopped run is in the history, written before the process ended.
    const QJsonArray records = cli({ "history", "--json" }).json()["records"].toArray();
    ASSERT_EQ(records.size(), 1);
    // The outcome says where the device was left, the cause says why, and the history keeps the
    // two apart.
    EXPECT_EQ(records[0].toObject()["outcome"].toString(), "in-bootloader");
    EXPECT_EQ(records[0].toObject()["cause"].toString(), "stopped");
}

TEST_F(CliRoad, CtrlCOutsideAnUpdateEndsAtOnce)
{
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    // A store that takes the connection and never answers: the check waits on it.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port 0, so the kernel picks a free one and getsockname() below reads it
    // back.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    endpoint = QStringLiteral("http://127.0.0.1:%1").arg(ntohs(addr.sin_port));
    // True once a connection waits to be accepted, which shows that the check has reached the
    // point of talking to the store.
    const auto connected = [silent] {
        pollfd p { silent, POLLIN, 0 };
        return ::poll(&p, 1, 0) == 1;
    };

    QProcess p;
    start(p, { "check", "--json" });
    // An interrupt sent before the connection could hit the program while it is starting up, so
    // the test waits for this sign first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected() || p.state() == QProcess::NotRunning; }, 60000));
    ASSERT_EQ(p.state(), QProcess::Running);
    ::kill(pid_t(p.processId()), SIGINT);
    const Outcome r = finish(p, 30000);
    // 130 is 128 plus 2, the number of SIGINT, as shells report it. finish() gives -1 for a
    // process killed by a signal, so the program must have caught the interrupt and left with this
    // status itself.
    EXPECT_EQ(r.code, 130) << r.all();
    // Even when interrupted, the program has to write a complete document before it ends.
    EXPECT_TRUE(r.json()["interrupted"].toBool()) << r.all();
    EXPECT_EQ(r.json()["exitCode"].toInt(), 130);
    ::close(silent);
}

} // namespace

// ---- one engine for the whole command ----

class CliEngineRoad : public CliRoad {
protected:
    // Adds the section at the end of the settings file and leaves what is already there, unlike
    // writeSettings(). The file is created if it does not exist.
    void reportsOn()
    {
        QFile conf(home.filePath("corvellian-updater.conf"));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly | QIODevice::Append));
        conf.write("[reports]\nupload=true\nstation=bench-3\n");
    }
    // The keys under reports/ in the store, read with a client of our own.
    QStringList reportKeys() const
    {
        awsManager reader(env.storeSettings());
        QStringList keys;
        if (!reader.client())
            return keys;
        // Reads a single page, which is enough for the three reports at most that these tests
        // upload.
        const auto page
            = reader.client()->listObjects(env.server->bucket(), QStringLiteral("reports/"), QString());
        if (!page.ok())
            return keys;
        for (const ListedObject &o : page.value->objects)
            keys << o.key.value_or(QString());
        return keys;
    }
    QList<QueuedReport> queued() const
    {
        // Opens the queue in the child's own state directory, so the test sees what the program
        // left on disk after it ended.
        return ReportQueue(home.filePath("state/corvellian-updater")).pending();
    }
    // Lines of `stream` that start with `prefix`.
    static QStringList linesStarting(const QByteArray &stream, const QString &prefix)
    {
        // Whole lines are returned, so a test can check both their exact wording and how often
        // they occur.
        QStringList found;
        for (const QString &line : QString::fromUtf8(stream).split(u'\n'))
            if (line.startsWith(prefix))
                found << line;
        return found;
    }
};

TEST_F(CliEngineRoad, UpdateSendsItsOwnReportBeforeItExits)
{
    reportsOn();
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    // The line about sent reports is read from the diagnostics on standard error, hence --verbose.
    const Outcome r = cli({ "update", "--yes", "--verbose" });
    ASSERT_EQ(r.code, 0) << r.all();
    // Gone from the queue and in the store by the time the process has exited.
    EXPECT_TRUE(queued().isEmpty());
    const QStringList keys = reportKeys();
    ASSERT_EQ(keys.size(), 1) << keys.join(' ').toStdString();
    // The key holds the station from the settings in its path and ends in the device's serial
    // number.
    EXPECT_TRUE(keys[0].contains("/bench-3/") && keys[0].endsWith("-12A.json")) << keys[0].toStdString();
    EXPECT_EQ(linesStarting(r.err, "Update reports sent: 1 "),
        QStringList({ "Update reports sent: 1 (0 still queued)" }))
        << r.all();
    // And the run is in this computer's history.
    const Outcome history = cli({ "history", "--json" });
    const QJsonArray records = history.json()["records"].toArray();
    ASSERT_EQ(records.size(), 1) << history.all();
    EXPECT_EQ(records[0].toObject()["outcome"].toString(), "verified");
}

TEST_F(CliEngineRoad, AReportTheStoreRefusesStaysQueuedAndTheTerminalSaysSo)
{
    reportsOn();
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    QProcess p;
    start(p, { "update", "--yes" });
    // The store goes away once the image is flashed: the report cannot go.
    QByteArray out;
    // The moment matters: the image must already have been fetched, and the report must not have
    // been sent yet.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            out += p.readAllStandardOutput();
            return out.contains("Update successfully complete!") || p.state() == QProcess::NotRunning;
        },
        120000));
    env.server->stopServer();
    Outcome r = finish(p, 120000);
    r.out = out + r.out;
    // The store has to answer again so that reportKeys() can look into it and show that nothing
    // arrived.
    env.server->startServer();
    // The device was updated, so a report that could not be sent does not turn the run into a
    // failure.
    EXPECT_EQ(r.code, 0) << r.all();
    EXPECT_TRUE(r.err.contains("1 update report(s) could not be sent to the store now; they stay queued"))
        << r.all();
    EXPECT_EQ(queued().size(), 1);
    EXPECT_TRUE(reportKeys().isEmpty());
}

TEST_F(CliEngineRoad, UpdateAllFetchesCredentialsOnceAndSendsTheReportsOnce)
{
    reportsOn();
    // Credentials only from a credential_process that counts its runs.
    const QString counter = home.filePath("credential-runs");
    const QString script = home.filePath("creds.sh");
    QFile s(script);
    ASSERT_TRUE(s.open(QIODevice::WriteOnly));
    // Each call adds one line to the counter file and then prints the keys in the JSON form that
    // credential_process requires.
    s.write(QStringLiteral("echo run >> '%1'\nprintf '{\"Version\": 1, \"AccessKeyId\": \"%2\", "
                           "\"SecretAccessKey\": \"%3\"}'\n")
                .arg(counter, env.server->accessKeyId(), kSecret)
                .toUtf8());
    s.close();
    QFile config(home.filePath("aws-config"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    // The script is handed to /bin/sh, so it needs no execute permission.
    config.write(QStringLiteral("[default]\ncredential_process = /bin/sh %1\n").arg(script).toUtf8());
    config.close();
    // From here on childEnvironment() leaves out the key variables, and the config file is the way
    // to get credentials.
    awsConfig = config.fileName();

    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    plug(Kind::Tessaline, { 1, 1, 0x77 }, "1-2");
    // A second Corvellian, on 1.6, so the run covers three devices but two types.
    plug(Kind::Corvellian, { 1, 6, 0x12B }, "1-3");
    const Outcome r = cli({ "update", "--all", "--yes", "--json", "--verbose" });
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_EQ(
        column(r.json()["results"].toArray(), "result"), QStringList({ "verified", "verified", "verified" }));
    QFile runs(counter);
    ASSERT_TRUE(runs.open(QIODevice::ReadOnly));
    // One line per call of the script: three devices, yet the credentials were fetched once.
    EXPECT_EQ(runs.readAll().count('\n'), 1) << "one credential chain for every device";
    // A single line that names three reports shows that they were sent together after the updates,
    // and not one by one.
    EXPECT_EQ(linesStarting(r.err, "Update reports sent:"),
        QStringList({ "Update reports sent: 3 (0 still queued)" }))
        << r.all();
    EXPECT_EQ(reportKeys().size(), 3);
    EXPECT_TRUE(queued().isEmpty());
}

// Two updaters started on one device: the one holding the device's lock is the one that opens its
// port; the other opens nothing and says so at once.
TEST_F(CliEngineRoad, TwoUpdatesOnOneDeviceHaveOneWinner)
{
    plug(Kind::Corvellian, { 1, 7, 0x12A }, "1-1");
    QProcess first;
    start(first, { "update", "--yes", "--json", "--verbose" });
    // Its check has begun: it holds the lock and the port.
    QByteArray firstErr;
    // The diagnostic line is the sign that the first updater is past taking the device. Starting
    // the second one earlier would leave open which of them wins.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            firstErr += first.readAllStandardError();
            return firstErr.contains("handleListingVersions called") || first.state() == QProcess::NotRunning;
        },
        120000));
    ASSERT_EQ(first.state(), QProcess::Running);

    QElapsedTimer clock;
    clock.start();
    QProcess second;
    start(second, { "update", "--yes", "--json" });
    // Gets a much shorter limit than a normal run, because the second updater is expected to give
    // up and not to queue behind the first.
    const Outcome loser = finish(second, 60000);
    const qint64 loserMs = clock.elapsed();
    // Ended while the winner still works, having touched nothing.
    EXPECT_EQ(first.state(), QProcess::Running) << "the second updater waited for the first";
    std::printf("second updater ended after %lld ms\n", static_cast<long long>(loserMs));
    // Being turned away counts as an update that did not succeed, so the status is 1, and the
    // result "busy" gives the reason.
    EXPECT_EQ(loser.code, 1) << loser.all();
    const QJsonObject lost = loser.json()["results"].toArray()[0].toObject();
    EXPECT_EQ(lost["result"].toString(), "busy") << loser.all();
    EXPECT_TRUE(loser.err.contains("is updating this device")) << loser.all();
    EXPECT_FALSE(loser.err.contains("Pre-checks passed")) << loser.all();

    // Just the first process's standard error has been read so far, so its JSON on standard output
    // is still complete here.
    const Outcome winner = finish(first, 180000);
    EXPECT_EQ(winner.code, 0) << winner.all();
    EXPECT_EQ(winner.json()["results"].toArray()[0].toObject()["result"].toString(), "verified");
    // Two updaters ran, but the tool flashed once.
    EXPECT_EQ(flashes(), 1);
    const auto now = bench.plugged(Kind::Corvellian);
    ASSERT_TRUE(now.has_value()) << "the device is back in its normal mode";
    EXPECT_EQ(now->firmware.minor, 8);
}
