// The info packet, its gathering from pieces, and SerialPortManager on the fake serial layer.
#include "DeviceTestSupport.h"
#include "FakeDevices.h"
#include "InfoPacket.h"
#include "SerialPortManager.h"

#include <QTest>
#include <gtest/gtest.h>
#include <optional>

namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(static_cast<char>(v));
    return b;
}

// The packet from the protocol description: version 1.7, serial 298.
const QByteArray kPacket = bytes({ 0, 0, 0, 0, 0, 0, 1, 0, 7, 0, 0x2A, 1, 0, 0 });

std::span<const std::uint8_t> span(const QByteArray &b)
{
    return { reinterpret_cast<const std::uint8_t *>(b.constData()), static_cast<std::size_t>(b.size()) };
}

} // namespace

// ---- decoding ----

struct DecodeCase {
    const char *name;
    QByteArray chunk;
    bool ok;
    std::uint16_t maj = 0, min = 0;
    std::uint32_t serial = 0;
};

class InfoPacketDecode : public ::testing::TestWithParam<DecodeCase> { };

TEST_P(InfoPacketDecode, FieldsAreLittleEndianAtTheirOffsets)
{
    const auto &c = GetParam();
    const auto p = InfoPacket::decode(span(c.chunk));
    ASSERT_EQ(p.has_value(), c.ok);
    if (!p)
        return;
    EXPECT_EQ(p->fw_ver_maj, c.maj);
    EXPECT_EQ(p->fw_ver_min, c.min);
    EXPECT_EQ(p->serial_no, c.serial);
}

INSTANTIATE_TEST_SUITE_P(Chunks, InfoPacketDecode,
    ::testing::Values(DecodeCase { "spec", kPacket, true, 1, 7, 298 },
        DecodeCase { "allHigh", bytes({ 0, 0, 9, 9, 9, 9, 0x34, 0x12, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12 }),
            true, 0x1234, 0xFFFF, 0x12345678 },
        DecodeCase { "maxSerial", bytes({ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF }), true, 0, 0,
            0xFFFFFFFFu },
        DecodeCase { "tailIgnored", kPacket + bytes({ 1, 2, 3, 4, 5, 6 }), true, 1, 7, 298 },
        DecodeCase { "thirteen", kPacket.left(13), false },
        DecodeCase { "firstByteSet", bytes({ 1 }) + kPacket.mid(1), false },
        DecodeCase { "secondByteSet", bytes({ 0, 1 }) + kPacket.mid(2), false },
        DecodeCase { "empty", QByteArray(), false }),
    [](const auto &info) { return std::string(info.param.name); });

// ---- gathering ----

using Outcome = InfoPacketAssembler::Outcome;

const QByteArray kOther = bytes({ 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0xCD, 0xAB, 0, 0 });
// As the devices send it: non-zero bytes 2..5, so a shifted read shows.
const QByteArray kDevice = bytes({ 0, 0, 0xC0, 0xFF, 0xEE, 0x01, 1, 0, 7, 0, 0x2A, 1, 0, 0 });
// A serial number whose top byte is set: nothing after the packet could still start another.
const QByteArray kHighSerial = bytes({ 0, 0, 0xC0, 0xFF, 0xEE, 0x01, 1, 0, 8, 0, 0x78, 0x56, 0x34, 0x12 });
const QByteArray kZero = bytes({ 0 });
const QByteArray kFF = bytes({ 0xFF });
const QByteArray kText = QByteArrayLiteral("AT\r\n");

// A read, or a pause long enough to end the burst (nullopt).
using Read = std::optional<QByteArray>;
const Read kPause = std::nullopt;

std::vector<Read> oneByteEach(const QByteArray &b)
{
    std::vector<Read> v;
    for (char c : b)
        v.emplace_back(QByteArray(1, c));
    return v;
}

// What the assembler reported for the reads and a final pause: "major.minor SERIAL" for a
// packet, "unexpected", "ambiguous".
QStringList outcomes(InfoPacketAssembler &a, const std::vector<Read> &reads)
{
    QStringList seen;
    auto note = [&seen](const InfoPacketAssembler::Result &r) {
        switch (r.outcome) {
        case Outcome::Incomplete:
            break;
        case Outcome::Unexpected:
            seen << QStringLiteral("unexpected");
            break;
        case Outcome::Ambiguous:
            seen << QStringLiteral("ambiguous");
            break;
        case Outcome::Packet:
            seen << QStringLiteral("%1.%2 %3")
                        .arg(r.packet.fw_ver_maj)
                        .arg(r.packet.fw_ver_min)
                        .arg(QString::number(r.packet.serial_no, 16).toUpper());
            break;
        }
    };
    for (const Read &r : reads) {
        note(r ? a.feed(span(*r)) : a.settle());
        EXPECT_LT(a.pending(), InfoPacket::kSize);
    }
    note(a.settle());
    return seen;
}

struct GatherCase {
    const char *name;
    std::vector<Read> reads;
    QStringList expected;
};

void PrintTo(const GatherCase &c, std::ostream *os)
{
    *os << c.name;
}

class InfoPacketGathering : public ::testing::TestWithParam<GatherCase> { };

TEST_P(InfoPacketGathering, ReportsOnlyWhatTheBytesAllow)
{
    InfoPacketAssembler a;
    EXPECT_EQ(outcomes(a, GetParam().reads), GetParam().expected);
}

const QStringList k17 { QStringLiteral("1.7 12A") };
const QStringList kAmbiguous { QStringLiteral("ambiguous") };
const QStringList kNoiseThen17 { QStringLiteral("unexpected"), QStringLiteral("1.7 12A") };

// Stray 0x00, 0xFF and text before, after and around the answer, in its read and in reads of
// their own. A 0x00 before the packet makes "00 00 00 C0 FF EE 01 01 00 07 00 2A 01 00" a packet
// too (257.1792, serial 12A00): no identity rather than that one.
INSTANTIATE_TEST_SUITE_P(Noise, InfoPacketGathering,
    ::testing::Values(GatherCase { "alone", { kDevice }, k17 },
        GatherCase { "zeroBeforeSameRead", { kZero + kDevice }, kAmbiguous },
        GatherCase { "ffBeforeSameRead", { kFF + kDevice }, k17 },
        GatherCase { "textBeforeSameRead", { kText + kDevice }, k17 },
        GatherCase { "zeroAfterSameRead", { kDevice + kZero }, k17 },
        GatherCase { "ffAfterSameRead", { kDevice + kFF }, k17 },
        GatherCase { "textAfterSameRead", { kDevice + kText }, k17 },
        GatherCase { "zeroBothSameRead", { kZero + kDevice + kZero }, kAmbiguous },
        GatherCase { "ffBothSameRead", { kFF + kDevice + kFF }, k17 },
        GatherCase { "textBothSameRead", { kText + kDevice + kText }, k17 },
        GatherCase { "zeroBeforeOwnRead", { kZero, kDevice }, kAmbiguous },
        GatherCase { "ffBeforeOwnRead", { kFF, kDevice }, kNoiseThen17 },
        GatherCase { "textBeforeOwnRead", { kText, kDevice }, kNoiseThen17 },
        GatherCase { "zeroAfterOwnRead", { kDevice, kZero }, k17 },
        GatherCase { "ffAfterOwnRead", { kDevice, kFF }, k17 },
        GatherCase { "textAfterOwnRead", { kDevice, kText }, k17 },
        GatherCase { "zeroBothOwnReads", { kZero, kDevice, kZero }, kAmbiguous },
        GatherCase { "ffBothOwnReads", { kFF, kDevice, kFF }, kNoiseThen17 },
        // The first read is exactly a packet (257.1792) whose last byte is the answer's 13th.
        GatherCase { "zeroBeforeSplitAt13", { kZero + kDevice.left(13), kDevice.mid(13) }, kAmbiguous },
        GatherCase { "zeroBeforeSplitAt5", { kZero + kDevice.left(5), kDevice.mid(5) }, kAmbiguous },
        GatherCase { "ffBeforeSplitAt13", { kFF + kDevice.left(13), kDevice.mid(13) }, k17 },
        GatherCase { "textBothSplit", { kText + kDevice.left(9), kDevice.mid(9) + kText }, k17 },
        GatherCase { "zeroAfterSplit", { kDevice.left(10), kDevice.mid(10) + kZero }, k17 },
        GatherCase { "ffOneByteEach", oneByteEach(kFF + kDevice + kFF), kNoiseThen17 },
        // A lone 0x00 may be the first byte of a packet that pauses: it is kept.
        GatherCase { "zeroBeforePause", { kZero, kPause, kDevice }, kAmbiguous },
        GatherCase { "ffBeforePause", { kFF, kPause, kDevice }, kNoiseThen17 },
        GatherCase { "zeroAfterPause", { kDevice, kPause, kZero }, k17 }),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Pieces, InfoPacketGathering,
    ::testing::Values(GatherCase { "twoPieces", { kDevice.left(5), kDevice.mid(5) }, k17 },
        GatherCase { "oneByteEach", oneByteEach(kDevice), k17 },
        GatherCase { "pausedPieces", { kDevice.left(5), kPause, kDevice.mid(5) }, k17 },
        GatherCase { "twoAnswersPaused", { kDevice, kPause, kOther },
            { QStringLiteral("1.7 12A"), QStringLiteral("2.0 ABCD") } },
        // kDevice's trailing zeros and kOther's leading ones make more windows.
        GatherCase { "twoAnswersOneRead", { kDevice + kOther }, kAmbiguous },
        GatherCase {
            "sameAnswerTwiceOneRead", { kHighSerial + kHighSerial }, { QStringLiteral("1.8 12345678") } },
        GatherCase {
            "fourKiB", { kHighSerial + QByteArray(4096 - 14, '\x01') }, { QStringLiteral("1.8 12345678") } },
        // kOther's zero bytes 2..5 let the junk after it end other windows.
        GatherCase { "zerosInsideThenJunk", { kOther + QByteArray(20, '\x01') }, kAmbiguous },
        GatherCase {
            "textOnly", { QByteArrayLiteral("garbage!garbage!") }, { QStringLiteral("unexpected") } },
        GatherCase { "partialThenQuiet", { kDevice.left(6) }, {} },
        GatherCase { "empty", { QByteArray(), kDevice }, k17 }),
    [](const auto &info) { return std::string(info.param.name); });

// A packet is taken from the read itself only when no byte after its start could begin another
// window; otherwise only once the line is quiet (settle).
TEST(InfoPacketGathering, TakenAtOnceOnlyWhenNothingCanFollow)
{
    InfoPacketAssembler a;
    const auto atOnce = a.feed(span(kHighSerial));
    EXPECT_EQ(atOnce.outcome, Outcome::Packet);
    EXPECT_EQ(atOnce.packet.serial_no, 0x12345678u);
    EXPECT_FALSE(a.waiting());

    // kDevice ends in 00 00: those may start the real packet, what came before being noise.
    EXPECT_EQ(a.feed(span(kDevice)).outcome, Outcome::Incomplete);
    EXPECT_TRUE(a.waiting());
    const auto settled = a.settle();
    EXPECT_EQ(settled.outcome, Outcome::Packet);
    EXPECT_EQ(settled.packet.serial_no, 298u);
    EXPECT_FALSE(a.waiting());
    EXPECT_EQ(a.pending(), 0u);
}

TEST(InfoPacketGathering, ResetDropsAPartialPacket)
{
    InfoPacketAssembler a;
    a.feed(span(kPacket.left(6)));
    a.reset();
    // In pieces, so the dropped bytes would have been glued to it.
    EXPECT_EQ(outcomes(a, { kOther.left(5), kOther.mid(5) }), QStringList { QStringLiteral("2.0 ABCD") });
}

// ---- SerialPortManager ----

class SerialManager : public ::testing::Test {
protected:
    SerialManager()
    {
        line = ports->add(QStringLiteral("/dev/ttyACM0"));
        spm = std::make_unique<SerialPortManager>(ports);
        openCount = spm->isOpen.sink([this](bool) { ++isOpenValues; });
    }

    void openAndDrain()
    {
        spm->preparePort(line->path);
        spm->openPort();
        drain();
    }

    // Lets the line go quiet, so the manager decides on what it received.
    void quiet()
    {
        ASSERT_TRUE(QTest::qWaitFor([this] { return !spm->settling(); }, 10000));
    }

    std::shared_ptr<fake::SerialPortFactory> ports = std::make_shared<fake::SerialPortFactory>();
    std::shared_ptr<fake::SerialLine> line;
    std::unique_ptr<SerialPortManager> spm;
    observable::Subscription openCount;
    int isOpenValues = 0;
    diag::Capture log;
};

TEST_F(SerialManager, PreparesWithTheDeviceSettingsAndOpensQueued)
{
    spm->preparePort(line->path);
    spm->openPort();
    EXPECT_FALSE(spm->isOpen.get()) << "the opened event must arrive after openPort returns";
    EXPECT_EQ(log.take(), QStringList { QStringLiteral("Serial port opened, port = /dev/ttyACM0") });
    drain();
    EXPECT_TRUE(spm->isOpen.get());
    EXPECT_EQ(log.take(), QStringList { QStringLiteral("Opened") });
    EXPECT_EQ(line->baudRate, 115200);
    EXPECT_TRUE(line->dtr);
}

TEST_F(SerialManager, SendOnOpenPortLogsThreeLines)
{
    openAndDrain();
    log.take();
    spm->send(QByteArray(1, '\x10'));
    EXPECT_EQ(log.lines(),
        (QStringList {
            QStringLiteral("Send 16"), QStringLiteral("Serial port is open"), QStringLiteral("Sent") }));
    ASSERT_EQ(line->written.size(), 1u);
    EXPECT_EQ(line->written[0], QByteArray(1, '\x10'));
}

TEST_F(SerialManager, SendOnClosedAndOnMissingPort)
{
    spm->preparePort(line->path);
    spm->send(QByteArray(1, '\x08'));
    EXPECT_EQ(log.take(),
        (QStringList {
            QStringLiteral("Send 8"), QStringLiteral("Serial port is closed"), QStringLiteral("Sent") }));
    EXPECT_TRUE(line->written.empty());

    spm->preparePort(QStringLiteral("/dev/notaserialdevice"));
    EXPECT_EQ(spm->serialPort, nullptr);
    spm->openPort();
    spm->send(QByteArray(1, '\x10'));
    EXPECT_EQ(log.take(), (QStringList { QStringLiteral("Send 16"), QStringLiteral("Sent") }));
}

TEST_F(SerialManager, OpenTwiceSaysAlreadyOpen)
{
    openAndDrain();
    log.take();
    spm->openPort();
    EXPECT_EQ(log.take(), QStringList { QStringLiteral("Serial port already open") });
}

TEST_F(SerialManager, FailedOpenLogsTheOpenedLineThenTheError)
{
    line->openError = SerialError { 2, QStringLiteral("No such file or directory"), line->path };
    openAndDrain();
    EXPECT_EQ(log.lines(),
        (QStringList { QStringLiteral("Serial port opened, port = /dev/ttyACM0"),
            QStringLiteral("SerialPort ttyACM0 encountered an error: No such file or directory") }));
    EXPECT_FALSE(spm->isOpen.get());
}

// Only a denied access is announced, once per preparePort however often opening is tried;
// other failures (a busy port, a vanished node) stay diagnostics.
TEST_F(SerialManager, AccessDeniedIsAnnouncedOncePerArrival)
{
    QStringList announced;
    auto sub = spm->accessDenied.connect([&](const QString &port) { announced << port; });
    const SerialError denied { 13, QStringLiteral("Permission denied"), line->path, true };

    line->openError = SerialError { 16, QStringLiteral("Device or resource busy"), line->path };
    openAndDrain();
    EXPECT_TRUE(announced.isEmpty());

    for (int attempt = 0; attempt < 3; ++attempt) {
        line->openError = denied;
        spm->openPort();
        drain();
    }
    EXPECT_EQ(announced, QStringList { QStringLiteral("ttyACM0") });
    EXPECT_FALSE(spm->isOpen.get());

    // Replugged: a new arrival is announced again, and a port that opens is not.
    spm->preparePort(line->path);
    line->openError = denied;
    spm->openPort();
    drain();
    spm->openPort();
    drain();
    EXPECT_EQ(announced, (QStringList { QStringLiteral("ttyACM0"), QStringLiteral("ttyACM0") }));
    EXPECT_TRUE(spm->isOpen.get());
}

TEST_F(SerialManager, InfoPacketFillsTheIdentity)
{
    openAndDrain();
    auto info = spm->device_info.get();
    QStringList serials;
    auto sub = info->strSerial.sink([&](const QString &s) { serials << s; });
    log.take();
    line->reply(kPacket);
    quiet();
    EXPECT_EQ(info->fw_ver_maj, 1);
    EXPECT_EQ(info->fw_ver_min, 7);
    EXPECT_EQ(info->serial_no, 298u);
    EXPECT_EQ(info->strSerial.get(), QStringLiteral("12A"));
    EXPECT_EQ(info->strFw_ver.get(), QStringLiteral("1.7"));
    EXPECT_TRUE(info->got_info);
    EXPECT_EQ(serials, (QStringList { QString(), QStringLiteral("12A") }));
    EXPECT_EQ(log.lines(),
        (QStringList { QStringLiteral("DidReceive"), QStringLiteral("fw_version = 1.7"),
            QStringLiteral("Serial number = 298") }));

    // A second packet overwrites the same DeviceInfo.
    line->reply(kOther);
    quiet();
    EXPECT_EQ(spm->device_info.get(), info);
    EXPECT_EQ(info->strSerial.get(), QStringLiteral("ABCD"));
    EXPECT_EQ(info->strFw_ver.get(), QStringLiteral("2.0"));
}

TEST_F(SerialManager, GarbageLeavesTheIdentityAlone)
{
    openAndDrain();
    line->reply(kPacket);
    quiet();
    log.take();
    line->reply(bytes({ 1, 0x55 }) + kHighSerial.mid(2));
    quiet();
    EXPECT_EQ(log.lines(),
        (QStringList { QStringLiteral("DidReceive"), QStringLiteral("Unexpected packet received") }));
    // Garbage that ends like a packet's start is kept, and changes nothing either.
    line->reply(bytes({ 1, 0 }) + kOther.mid(2));
    quiet();
    EXPECT_EQ(spm->device_info.get()->strSerial.get(), QStringLiteral("12A"));
}

TEST_F(SerialManager, PacketInPiecesIsGathered)
{
    openAndDrain();
    log.take();
    line->reply(kPacket.left(1));
    line->reply(kPacket.mid(1, 8));
    EXPECT_FALSE(spm->device_info.get()->got_info);
    line->reply(kPacket.mid(9));
    quiet();
    EXPECT_EQ(spm->device_info.get()->strFw_ver.get(), QStringLiteral("1.7"));
    EXPECT_EQ(log.lines(),
        (QStringList { QStringLiteral("DidReceive"), QStringLiteral("DidReceive"),
            QStringLiteral("DidReceive"), QStringLiteral("fw_version = 1.7"),
            QStringLiteral("Serial number = 298") }));
}

TEST_F(SerialManager, StrayByteBeforeTheAnswerDoesNotShiftIt)
{
    openAndDrain();
    log.take();
    line->reply(bytes({ 0xFF }));
    line->reply(kDevice);
    quiet();
    EXPECT_EQ(spm->device_info.get()->strFw_ver.get(), QStringLiteral("1.7"));
    EXPECT_EQ(spm->device_info.get()->strSerial.get(), QStringLiteral("12A"));
    EXPECT_EQ(log.lines(),
        (QStringList { QStringLiteral("DidReceive"), QStringLiteral("Unexpected packet received"),
            QStringLiteral("DidReceive"), QStringLiteral("fw_version = 1.7"),
            QStringLiteral("Serial number = 298") }));
}

// A stray 0x00 in the answer's read allows two readings (1.7 and 257.1792): no identity is
// guessed, the request goes out once more, and the clean answer to it is taken.
struct AskAgainCase {
    const char *name;
    std::vector<QByteArray> answers; // to the first, second, ... 0x10
    QString fw; // empty: no identity
    int requests;
};

void PrintTo(const AskAgainCase &c, std::ostream *os)
{
    *os << c.name;
}

class SerialManagerAmbiguous : public SerialManager, public ::testing::WithParamInterface<AskAgainCase> { };

TEST_P(SerialManagerAmbiguous, AsksOnceMoreInsteadOfGuessing)
{
    const auto &c = GetParam();
    std::size_t asked = 0;
    line->onWrite = [&](fake::SerialLine &l, const QByteArray &b) {
        if (b == QByteArray(1, '\x10') && asked < c.answers.size())
            l.reply(c.answers[asked++]);
    };
    openAndDrain();
    QStringList shown;
    auto sub = spm->device_info.get()->strFw_ver.sink([&](const QString &v) { shown << v; });
    spm->send(QByteArray(1, '\x10'));
    quiet();
    EXPECT_EQ(spm->device_info.get()->strFw_ver.get(), c.fw);
    EXPECT_EQ(spm->device_info.get()->got_info, !c.fw.isEmpty());
    EXPECT_FALSE(shown.contains(QStringLiteral("257.1792")));
    EXPECT_EQ(static_cast<int>(line->written.size()), c.requests);
    EXPECT_TRUE(log.lines().contains(
        QStringLiteral("Info packet ambiguous: stray bytes around it allow more than one reading")));
}

INSTANTIATE_TEST_SUITE_P(Answers, SerialManagerAmbiguous,
    ::testing::Values(AskAgainCase { "cleanSecondAnswer", { kZero + kPacket, kPacket }, "1.7", 2 },
        AskAgainCase { "noisySecondAnswer", { kZero + kPacket, kZero + kPacket, kPacket }, {}, 2 },
        AskAgainCase { "zerosAround", { kZero + kDevice + kZero, kDevice }, "1.7", 2 }),
    [](const auto &info) { return std::string(info.param.name); });

// Only the info request is repeated: an ambiguous burst after another command sends nothing.
TEST_F(SerialManager, OnlyTheInfoRequestIsAskedAgain)
{
    openAndDrain();
    spm->send(QByteArray(1, '\x08'));
    line->reply(kZero + kPacket);
    quiet();
    EXPECT_EQ(line->written, std::vector<QByteArray> { QByteArray(1, '\x08') });
    EXPECT_FALSE(spm->device_info.get()->got_info);
}

// Asking again is per opening: a replugged device may be asked again.
TEST_F(SerialManager, AskingAgainIsOncePerOpening)
{
    line->onWrite = [](fake::SerialLine &l, const QByteArray &) { l.reply(kZero + kPacket); };
    openAndDrain();
    spm->send(QByteArray(1, '\x10'));
    quiet();
    EXPECT_EQ(line->written.size(), 2u);
    spm->serialPort->close();
    drain();
    spm->openPort();
    drain();
    spm->send(QByteArray(1, '\x10'));
    quiet();
    EXPECT_EQ(line->written.size(), 4u);
    EXPECT_FALSE(spm->device_info.get()->got_info);
}

TEST_F(SerialManager, UnplugMidPacketGivesErrorRemovedClosedAndDropsThePiece)
{
    openAndDrain();
    line->reply(kPacket);
    quiet();
    line->reply(kOther.left(7));
    log.take();
    const int before = isOpenValues;
    line->unplug();
    drain();
    EXPECT_EQ(log.take(),
        (QStringList { QStringLiteral("SerialPort ttyACM0 encountered an error: Input/output error"),
            QStringLiteral("Serial port removed from system"), QStringLiteral("closed") }));
    EXPECT_EQ(spm->serialPort, nullptr);
    EXPECT_FALSE(spm->isOpen.get());
    EXPECT_EQ(isOpenValues, before + 1);
    const auto info = spm->device_info.get();
    EXPECT_FALSE(info->got_info);
    EXPECT_TRUE(info->strSerial.get().isEmpty());
    EXPECT_TRUE(info->strFw_ver.get().isEmpty());

    // The next device's first packet is not glued to the dropped piece.
    openAndDrain();
    line->reply(kPacket);
    quiet();
    EXPECT_EQ(spm->device_info.get()->serial_no, 298u);
}

TEST_F(SerialManager, OpeningReplacesTheIdentity)
{
    openAndDrain();
    line->reply(kPacket);
    quiet();
    auto first = spm->device_info.get();
    spm->serialPort->close();
    drain();
    EXPECT_NE(spm->device_info.get(), first);
    auto closedInfo = spm->device_info.get();
    spm->openPort();
    EXPECT_NE(spm->device_info.get(), closedInfo);
    EXPECT_FALSE(spm->device_info.get()->got_info);
}

TEST_F(SerialManager, WriteErrorIsLoggedAndNothingElseChanges)
{
    openAndDrain();
    log.take();
    line->writeError = SerialError { 5, QStringLiteral("Input/output error"), line->path };
    spm->send(QByteArray(1, '\x10'));
    drain();
    EXPECT_EQ(
        log.lines().last(), QStringLiteral("SerialPort ttyACM0 encountered an error: Input/output error"));
    EXPECT_TRUE(spm->isOpen.get());
    EXPECT_NE(spm->serialPort, nullptr);
}

TEST_F(SerialManager, ObserversHearBeforeTheChange)
{
    bool valueWhenTold = true;
    auto sub = spm->objectWillChange.connect([&] { valueWhenTold = spm->isOpen.get(); });
    openAndDrain();
    EXPECT_FALSE(valueWhenTold);
    EXPECT_TRUE(spm->isOpen.get());
}

TEST_F(SerialManager, FourKiBReadArrivesInChunksOfAtMost1024)
{
    openAndDrain();
    log.take();
    line->reply(kHighSerial + QByteArray(4096 - kHighSerial.size(), '\x01'));
    EXPECT_EQ(log.lines().count(QStringLiteral("DidReceive")), 4);
    // The first chunk holds the packet; the other three hold no zero byte.
    EXPECT_EQ(log.lines().count(QStringLiteral("Unexpected packet received")), 3);
    EXPECT_EQ(spm->device_info.get()->strSerial.get(), QStringLiteral("12345678"));
}
