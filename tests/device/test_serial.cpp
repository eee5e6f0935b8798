// The info packet, its gathering from pieces, and SerialPortManager on the fake serial layer.
#include "DeviceTestSupport.h"
#include "FakeDevices.h"
#include "InfoPacket.h"
#include "SerialPortManager.h"

#include <gtest/gtest.h>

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

struct GatherCase {
    const char *name;
    std::vector<QByteArray> chunks;
    std::vector<Outcome> outcomes; // one per chunk
    QString lastFw = {}; // "major.minor" of the last Packet outcome, empty: none
    std::uint32_t lastSerial = 0;
};

void PrintTo(const GatherCase &c, std::ostream *os)
{
    *os << c.name;
}

class InfoPacketGathering : public ::testing::TestWithParam<GatherCase> { };

TEST_P(InfoPacketGathering, OutcomePerChunk)
{
    const auto &c = GetParam();
    InfoPacketAssembler a;
    ASSERT_EQ(c.chunks.size(), c.outcomes.size());
    QString lastFw;
    std::uint32_t lastSerial = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        const auto r = a.feed(span(c.chunks[i]));
        EXPECT_EQ(r.outcome, c.outcomes[i]) << "chunk " << i;
        if (r.outcome == Outcome::Packet) {
            lastFw = QStringLiteral("%1.%2").arg(r.packet.fw_ver_maj).arg(r.packet.fw_ver_min);
            lastSerial = r.packet.serial_no;
        }
        EXPECT_LE(a.pending(), InfoPacket::kSize - 1);
        if (r.outcome != Outcome::Incomplete) {
            EXPECT_EQ(a.pending(), 0u) << "chunk " << i;
        }
    }
    EXPECT_EQ(lastFw, c.lastFw);
    EXPECT_EQ(lastSerial, c.lastSerial);
}

const QByteArray kOther = bytes({ 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0xCD, 0xAB, 0, 0 });
// As the devices send it: non-zero bytes 2..5, so a shifted read shows.
const QByteArray kDevice = bytes({ 0, 0, 0xC0, 0xFF, 0xEE, 0x01, 1, 0, 7, 0, 0x2A, 1, 0, 0 });
const QByteArray kJunk = bytes({ 0x55, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });

std::vector<QByteArray> oneByteEach(const QByteArray &packet)
{
    std::vector<QByteArray> v;
    for (char b : packet)
        v.emplace_back(1, b);
    return v;
}

std::vector<Outcome> incompleteThen(std::size_t incomplete, Outcome last)
{
    std::vector<Outcome> v(incomplete, Outcome::Incomplete);
    v.push_back(last);
    return v;
}

using O = Outcome;

INSTANTIATE_TEST_SUITE_P(Pieces, InfoPacketGathering,
    ::testing::Values(GatherCase { "whole", { kDevice }, { O::Packet }, QStringLiteral("1.7"), 298 },
        GatherCase { "twoPieces", { kDevice.left(5), kDevice.mid(5) }, { O::Incomplete, O::Packet },
            QStringLiteral("1.7"), 298 },
        GatherCase {
            "oneByteEach", oneByteEach(kDevice), incompleteThen(13, O::Packet), QStringLiteral("1.7"), 298 },
        // A stray byte before the answer used to shift the packet by one (fw_version = 257.1792).
        GatherCase { "strayZeroThenPacket", { bytes({ 0 }), kDevice }, { O::Incomplete, O::Packet },
            QStringLiteral("1.7"), 298 },
        GatherCase { "strayNonZeroThenPacket", { bytes({ 9 }), kDevice }, { O::Unexpected, O::Packet },
            QStringLiteral("1.7"), 298 },
        GatherCase { "pieceThenWholePacket", { kDevice.left(3), kOther }, { O::Incomplete, O::Packet },
            QStringLiteral("2.0"), 0xABCD },
        GatherCase { "piecesWithATail", { kDevice.left(10), kDevice.mid(10) + bytes({ 1, 2, 3 }) },
            { O::Incomplete, O::Packet }, QStringLiteral("1.7"), 298 },
        GatherCase { "pieceThenLongJunk", { kDevice.left(3), kJunk, kDevice },
            { O::Incomplete, O::Unexpected, O::Packet }, QStringLiteral("1.7"), 298 },
        GatherCase { "shortJunk", { bytes({ 0x55, 0xAA, 0, 0 }) }, { O::Unexpected } },
        GatherCase { "longJunk", { kJunk }, { O::Unexpected } },
        GatherCase { "junkThenPacket", { bytes({ 1, 0 }), kDevice }, { O::Unexpected, O::Packet },
            QStringLiteral("1.7"), 298 },
        GatherCase {
            "zeroThenNonZero", { bytes({ 0 }), bytes({ 7, 0, 0 }) }, { O::Incomplete, O::Unexpected } },
        GatherCase {
            "twoPacketsInOneChunk", { kDevice + kOther }, { O::Packet }, QStringLiteral("1.7"), 298 },
        GatherCase { "fourKiB", { kOther + QByteArray(4096 - 14, '\x01') }, { O::Packet },
            QStringLiteral("2.0"), 0xABCD },
        GatherCase { "twoPacketsInARow", { kDevice, kOther }, { O::Packet, O::Packet }, QStringLiteral("2.0"),
            0xABCD },
        GatherCase {
            "empty", { QByteArray(), kDevice }, { O::Incomplete, O::Packet }, QStringLiteral("1.7"), 298 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(InfoPacketGathering, ResetDropsAPartialPacket)
{
    InfoPacketAssembler a;
    a.feed(span(kPacket.left(6)));
    a.reset();
    // In pieces, so the dropped bytes would have been glued to it.
    EXPECT_EQ(a.feed(span(kOther.left(5))).outcome, Outcome::Incomplete);
    EXPECT_EQ(a.feed(span(kOther.mid(5))).packet.serial_no, 0xABCDu);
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
    EXPECT_EQ(spm->device_info.get(), info);
    EXPECT_EQ(info->strSerial.get(), QStringLiteral("ABCD"));
    EXPECT_EQ(info->strFw_ver.get(), QStringLiteral("2.0"));
}

TEST_F(SerialManager, GarbageLeavesTheIdentityAlone)
{
    openAndDrain();
    line->reply(kPacket);
    log.take();
    line->reply(bytes({ 1, 0 }) + kOther.mid(2));
    EXPECT_EQ(log.lines(),
        (QStringList { QStringLiteral("DidReceive"), QStringLiteral("Unexpected packet received") }));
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
    line->reply(bytes({ 0 }));
    line->reply(kDevice);
    EXPECT_EQ(spm->device_info.get()->strFw_ver.get(), QStringLiteral("1.7"));
    EXPECT_EQ(spm->device_info.get()->strSerial.get(), QStringLiteral("12A"));
    EXPECT_EQ(log.lines(),
        (QStringList { QStringLiteral("DidReceive"), QStringLiteral("DidReceive"),
            QStringLiteral("fw_version = 1.7"), QStringLiteral("Serial number = 298") }));
}

TEST_F(SerialManager, UnplugMidPacketGivesErrorRemovedClosedAndDropsThePiece)
{
    openAndDrain();
    line->reply(kPacket);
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
    EXPECT_EQ(spm->device_info.get()->serial_no, 298u);
}

TEST_F(SerialManager, OpeningReplacesTheIdentity)
{
    openAndDrain();
    line->reply(kPacket);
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
    line->reply(kOther + QByteArray(4096 - kOther.size(), '\x01'));
    EXPECT_EQ(log.lines().count(QStringLiteral("DidReceive")), 4);
    // The first chunk is the packet; the other three do not start with two zero bytes.
    EXPECT_EQ(log.lines().count(QStringLiteral("Unexpected packet received")), 3);
    EXPECT_EQ(spm->device_info.get()->strSerial.get(), QStringLiteral("ABCD"));
}
