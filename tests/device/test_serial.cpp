// The info packet, its gathering from pieces, and SerialPortManager on the fake serial layer.
#include "DeviceTestSupport.h"
#include "FakeDevices.h"
#include "InfoPacket.h"
#include "SerialPortManager.h"

#include <QTest>
#include <QTimer>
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
// certain packet, the same with "?" for a doubtful one, "unexpected", "ambiguous".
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
        case Outcome::Doubtful:
            seen << QStringLiteral("%1.%2 %3%4")
                        .arg(r.packet.fw_ver_maj)
                        .arg(r.packet.fw_ver_min)
                        .arg(QString::number(r.packet.serial_no, 16).toUpper())
                        .arg(QLatin1StringView(r.outcome == Outcome::Doubtful ? "?" : ""));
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

// kDevice ends in 00 00, which may start the real packet, what came before being noise: doubtful
// when its read ends (the read that completes it) and again when the line goes quiet.
const QStringList k17 { QStringLiteral("1.7 12A?"), QStringLiteral("1.7 12A?") };
const QStringList kAmbiguous { QStringLiteral("ambiguous") };
const QStringList kNoiseThen17 { QStringLiteral("unexpected"), QStringLiteral("1.7 12A?"),
    QStringLiteral("1.7 12A?") };
// "00" + kDevice's first 13 bytes is a packet of its own.
const QString kShifted = QStringLiteral("257.1792 12A00?");

// Stray 0x00, 0xFF and text before, after and around the answer, in its read and in reads of
// their own. A 0x00 before the packet makes "00 00 00 C0 FF EE 01 01 00 07 00 2A 01 00" a packet
// too (257.1792, serial 12A00): never a certain one.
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
        GatherCase { "zeroBeforeSplitAt13", { kZero + kDevice.left(13), kDevice.mid(13) },
            { kShifted, QStringLiteral("ambiguous") } },
        // The same with the answer's last byte later than the quiet time: the line's pause does
        // not make the shifted reading certain.
        GatherCase { "zeroBeforeLastByteLate", { kZero + kDevice.left(13), kPause, kDevice.mid(13) },
            { kShifted, kShifted, QStringLiteral("ambiguous") } },
        GatherCase { "zeroBeforeSplitAt5", { kZero + kDevice.left(5), kDevice.mid(5) }, kAmbiguous },
        GatherCase { "ffBeforeSplitAt13", { kFF + kDevice.left(13), kDevice.mid(13) }, k17 },
        GatherCase { "textBothSplit", { kText + kDevice.left(9), kDevice.mid(9) + kText }, k17 },
        GatherCase { "zeroAfterSplit", { kDevice.left(10), kDevice.mid(10) + kZero }, k17 },
        GatherCase { "ffOneByteEach", oneByteEach(kFF + kDevice + kFF), kNoiseThen17 },
        // A lone 0x00 may be the first byte of a packet that pauses: it is kept.
        GatherCase { "zeroBeforePause", { kZero, kPause, kDevice }, kAmbiguous },
        GatherCase { "ffBeforePause", { kFF, kPause, kDevice }, kNoiseThen17 },
        // The quiet line leaves kDevice doubtful: the burst goes on.
        GatherCase {
            "zeroAfterPause", { kDevice, kPause, kZero }, k17 + QStringList { QStringLiteral("1.7 12A?") } },
        GatherCase {
            "ffAfterPause", { kDevice, kPause, kFF }, k17 + QStringList { QStringLiteral("1.7 12A?") } }),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Pieces, InfoPacketGathering,
    ::testing::Values(GatherCase { "twoPieces", { kDevice.left(5), kDevice.mid(5) }, k17 },
        GatherCase { "oneByteEach", oneByteEach(kDevice), k17 },
        GatherCase { "pausedPieces", { kDevice.left(5), kPause, kDevice.mid(5) }, k17 },
        // A doubtful burst goes on over the pause, so an answer after it is glued to it; the
        // manager starts afresh when it asks again.
        GatherCase { "twoAnswersPaused", { kDevice, kPause, kOther }, k17 + kAmbiguous },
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

// A packet is certain from the read itself only when no byte after its start could begin another
// window; otherwise it stays doubtful, also once the line is quiet (settle).
TEST(InfoPacketGathering, CertainOnlyWhenNothingCanFollow)
{
    InfoPacketAssembler a;
    const auto atOnce = a.feed(span(kHighSerial));
    EXPECT_EQ(atOnce.outcome, Outcome::Packet);
    EXPECT_EQ(atOnce.packet.serial_no, 0x12345678u);
    EXPECT_FALSE(a.waiting());

    // kDevice ends in 00 00: those may start the real packet, what came before being noise.
    const auto fed = a.feed(span(kDevice));
    EXPECT_EQ(fed.outcome, Outcome::Doubtful);
    EXPECT_EQ(fed.packet.serial_no, 298u);
    EXPECT_TRUE(a.waiting());
    // Said once per burst, not at every read that leaves it open.
    EXPECT_EQ(a.feed(span(kFF)).outcome, Outcome::Incomplete);
    const auto settled = a.settle();
    EXPECT_EQ(settled.outcome, Outcome::Doubtful);
    EXPECT_EQ(settled.packet.serial_no, 298u);
    // However quiet the line, the open window may still complete.
    EXPECT_TRUE(a.waiting());
    EXPECT_GT(a.pending(), 0u);
    a.reset();
    EXPECT_FALSE(a.waiting());
    EXPECT_EQ(a.pending(), 0u);
}

TEST(InfoPacketGathering, ResetDropsAPartialPacket)
{
    InfoPacketAssembler a;
    a.feed(span(kPacket.left(6)));
    a.reset();
    // In pieces, so the dropped bytes would have been glued to it.
    EXPECT_EQ(outcomes(a, { kOther.left(5), kOther.mid(5) }),
        (QStringList { QStringLiteral("2.0 ABCD?"), QStringLiteral("2.0 ABCD?") }));
}

// ---- SerialPortManager ----

class SerialManager : public ::testing::Test {
public:
    // The device answers the n-th info request with answers[n], then with the last one; each
    // answer's pieces arrive `afterMs` after the request.
    struct Piece {
        int afterMs;
        QByteArray bytes;
    };
    using Answer = std::vector<Piece>;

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

    void answerWith(std::vector<Answer> answers)
    {
        line->onWrite = [this, answers = std::move(answers)](fake::SerialLine &l, const QByteArray &b) {
            if (b != QByteArray(1, '\x10') || answers.empty())
                return;
            const Answer &answer = answers[std::min(requests++, answers.size() - 1)];
            // Queued, as a real port's reads are: never inside the request's write.
            for (const Piece &piece : answer) {
                ++piecesDue;
                QTimer::singleShot(piece.afterMs, &timers, [this, &l, piece] {
                    --piecesDue;
                    l.reply(piece.bytes);
                });
            }
        };
    }
    void ask() { spm->send(QByteArray(1, '\x10')); }
    // Every piece delivered and the line quiet: nothing more will happen by itself.
    void answered()
    {
        ASSERT_TRUE(QTest::qWaitFor([this] { return piecesDue == 0 && !spm->settling(); }, 10000));
    }

    std::size_t requests = 0;
    int piecesDue = 0;
    QObject timers; // pieces still due are dropped with the test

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
    answerWith({ { { 0, kPacket } } });
    openAndDrain();
    auto info = spm->device_info.get();
    QStringList serials;
    auto sub = info->strSerial.sink([&](const QString &s) { serials << s; });
    log.take();
    ask();
    answered();
    EXPECT_EQ(info->fw_ver_maj, 1);
    EXPECT_EQ(info->fw_ver_min, 7);
    EXPECT_EQ(info->serial_no, 298u);
    EXPECT_EQ(info->strSerial.get(), QStringLiteral("12A"));
    EXPECT_EQ(info->strFw_ver.get(), QStringLiteral("1.7"));
    EXPECT_TRUE(info->got_info);
    EXPECT_EQ(serials, (QStringList { QString(), QStringLiteral("12A") }));
    // kPacket ends in 00 00: the second answer confirms it.
    const QStringList sent { QStringLiteral("Send 16"), QStringLiteral("Serial port is open"),
        QStringLiteral("Sent") };
    const QStringList expected = sent
        + QStringList { QStringLiteral("DidReceive"),
              QStringLiteral("Info packet not certain: asking again to confirm it") }
        + sent
        + QStringList { QStringLiteral("DidReceive"), QStringLiteral("fw_version = 1.7"),
              QStringLiteral("Serial number = 298") };
    EXPECT_EQ(log.lines(), expected);

    // A second identity overwrites the same DeviceInfo.
    requests = 0;
    answerWith({ { { 0, kOther } } });
    ask();
    answered();
    EXPECT_EQ(spm->device_info.get(), info);
    EXPECT_EQ(info->strSerial.get(), QStringLiteral("ABCD"));
    EXPECT_EQ(info->strFw_ver.get(), QStringLiteral("2.0"));
}

TEST_F(SerialManager, GarbageLeavesTheIdentityAlone)
{
    answerWith({ { { 0, kPacket } } });
    openAndDrain();
    ask();
    answered();
    log.take();
    line->reply(bytes({ 1, 0x55 }) + kHighSerial.mid(2));
    quiet();
    EXPECT_EQ(log.lines(),
        (QStringList { QStringLiteral("DidReceive"), QStringLiteral("Unexpected packet received") }));
    // Garbage that ends like a packet's start is kept, and changes nothing either.
    line->reply(bytes({ 1, 0 }) + kOther.mid(2));
    quiet();
    EXPECT_EQ(spm->device_info.get()->strSerial.get(), QStringLiteral("12A"));
    // Nor does a doubtful packet nobody asked for: it is not asked about again.
    line->reply(kOther);
    quiet();
    EXPECT_EQ(spm->device_info.get()->strSerial.get(), QStringLiteral("12A"));
    EXPECT_EQ(requests, 2u);
}

// How the device answers, and what identity the manager takes from it after how many requests.
struct AnswerCase {
    const char *name;
    std::vector<SerialManager::Answer> answers; // to the first, second, ... 0x10; then the last again
    QString fw; // empty: no identity
    std::size_t requests;
};

void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class SerialManagerAnswers : public SerialManager, public ::testing::WithParamInterface<AnswerCase> { };

TEST_P(SerialManagerAnswers, TakesOnlyTheDevicesIdentity)
{
    const auto &c = GetParam();
    answerWith(c.answers);
    openAndDrain();
    QStringList shown;
    auto sub = spm->device_info.get()->strFw_ver.sink([&](const QString &v) { shown << v; });
    ask();
    answered();
    EXPECT_EQ(spm->device_info.get()->strFw_ver.get(), c.fw);
    EXPECT_EQ(spm->device_info.get()->got_info, !c.fw.isEmpty());
    // Only ever the device's own version, never a shifted reading (257.1792, 513.0, ...).
    shown.removeAll(QString());
    EXPECT_TRUE(shown.isEmpty() || shown == QStringList { c.fw }) << shown.join(u' ').toStdString();
    EXPECT_EQ(requests, c.requests);
}

const SerialManager::Answer kClean { { 0, kPacket } };
const SerialManager::Answer kStrayZero { { 0, kZero + kPacket } };
// The stray 0x00 before an answer whose last byte comes after the quiet time.
const SerialManager::Answer kStrayZeroLate { { 0, kZero + kDevice.left(13) }, { 60, kDevice.mid(13) } };

INSTANTIATE_TEST_SUITE_P(Answers, SerialManagerAnswers,
    ::testing::Values(AnswerCase { "certainAtOnce", { { { 0, kHighSerial } } }, "1.8", 1 },
        AnswerCase { "doubtfulConfirmed", { kClean }, "1.7", 2 },
        AnswerCase { "inPieces",
            { { { 0, kPacket.left(1) }, { 0, kPacket.mid(1, 8) }, { 0, kPacket.mid(9) } } }, "1.7", 2 },
        AnswerCase { "ffBefore", { { { 0, kFF }, { 0, kDevice } } }, "1.7", 2 },
        AnswerCase { "late", { { { 40, kDevice } } }, "1.7", 2 },
        // Ambiguous: asked again once the line is quiet, and that answer confirmed by one more.
        AnswerCase { "strayZeroThenClean", { kStrayZero, kClean }, "1.7", 3 },
        AnswerCase {
            "zerosAroundThenClean", { { { 0, kZero + kDevice + kZero } }, { { 0, kDevice } } }, "1.7", 3 },
        AnswerCase { "alwaysStrayZero", { kStrayZero }, {}, 1 + SerialPortManager::kMaxAsksAgain },
        // The shifted reading is doubtful; the next answers read 1.7 twice.
        AnswerCase { "strayZeroLastByteLate", { kStrayZeroLate, { { 0, kDevice } } }, "1.7", 3 },
        // The late byte arrives before the next answer, which it makes ambiguous.
        AnswerCase { "lateByteBeforeNextAnswer", { kStrayZeroLate, { { 100, kDevice } } }, "1.7", 4 },
        // Two answers that disagree, then none that settles it: nothing is taken.
        AnswerCase { "neverTheSameTwice",
            { { { 0, kDevice } }, { { 0, kOther } }, { { 0, kDevice } }, { { 0, kOther } } }, {},
            1 + SerialPortManager::kMaxAsksAgain },
        AnswerCase { "silentAfterDoubt", { { { 0, kDevice } }, {} }, {}, 2 }),
    [](const auto &info) { return std::string(info.param.name); });

// Only the info request is repeated: a doubtful or ambiguous burst after another command sends
// nothing and sets no identity.
TEST_F(SerialManager, OnlyTheInfoRequestIsAskedAgain)
{
    openAndDrain();
    spm->send(QByteArray(1, '\x08'));
    for (const QByteArray &answer : { kZero + kPacket, kPacket }) {
        line->reply(answer);
        quiet();
    }
    EXPECT_EQ(line->written, std::vector<QByteArray> { QByteArray(1, '\x08') });
    EXPECT_FALSE(spm->device_info.get()->got_info);
}

// The bound on asking again is per request of the caller: a replugged device, or a new request,
// is asked again.
TEST_F(SerialManager, AskingAgainIsBoundedPerRequest)
{
    answerWith({ kStrayZero });
    openAndDrain();
    ask();
    answered();
    EXPECT_EQ(requests, 1u + SerialPortManager::kMaxAsksAgain);
    spm->serialPort->close();
    drain();
    spm->openPort();
    drain();
    ask();
    answered();
    EXPECT_EQ(requests, 2u * (1 + SerialPortManager::kMaxAsksAgain));
    EXPECT_FALSE(spm->device_info.get()->got_info);
    EXPECT_TRUE(log.lines().contains(
        QStringLiteral("Info packet ambiguous: stray bytes around it allow more than one reading")));
}

// A port someone else holds for a moment (its lock, a program probing it) is opened again, and
// the info request that went nowhere is sent once it opens; a port this user may not open, or one
// that is gone, is not tried again.
struct BusyCase {
    const char *name;
    SerialError error;
    int failingOpens;
    bool opens;
};

void PrintTo(const BusyCase &c, std::ostream *os)
{
    *os << c.name;
}

class SerialManagerBusy : public SerialManager, public ::testing::WithParamInterface<BusyCase> { };

TEST_P(SerialManagerBusy, IsOpenedAgainWhileItMayWork)
{
    const BusyCase &c = GetParam();
    answerWith({ { { 0, kHighSerial } } });
    line->openError = c.error;
    line->openErrorRepeats = c.failingOpens - 1;
    spm->preparePort(line->path);
    spm->openPort();
    ask();
    const QString failed = QStringLiteral("SerialPort ttyACM0 encountered an error: ") + c.error.description;
    // Every attempt ends in an opened port or a failure, and none is left to come.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !spm->reopening() && (spm->isOpen.get() || log.lines().count(failed) == c.failingOpens);
        },
        10000));
    drain();
    EXPECT_EQ(spm->isOpen.get(), c.opens);
    EXPECT_EQ(line->opens, c.opens ? 1 : 0);
    if (c.opens) {
        answered();
        EXPECT_EQ(spm->device_info.get()->strFw_ver.get(), QStringLiteral("1.8"));
        EXPECT_EQ(requests, 1u);
    }
    EXPECT_EQ(log.lines().count(QStringLiteral("Opening the port again: /dev/ttyACM0")),
        c.error.busy ? std::min(c.failingOpens, SerialPortManager::kOpenRetries) : 0);
}

const SerialError kLocked { 2, QStringLiteral("Permission error while locking the device"),
    QStringLiteral("/dev/ttyACM0"), false, true };

INSTANTIATE_TEST_SUITE_P(Opens, SerialManagerBusy,
    ::testing::Values(BusyCase { "lockedOnce", kLocked, 1, true },
        BusyCase { "lockedAWhile", kLocked, 6, true },
        BusyCase { "lockedLongerThanTried", kLocked, SerialPortManager::kOpenRetries + 1, false },
        BusyCase { "accessDenied",
            { 13, QStringLiteral("Permission denied"), QStringLiteral("/dev/ttyACM0"), true, false }, 1,
            false },
        BusyCase { "gone",
            { 1, QStringLiteral("No such file or directory"), QStringLiteral("/dev/ttyACM0"), false, false },
            1, false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SerialManager, UnplugMidPacketGivesErrorRemovedClosedAndDropsThePiece)
{
    answerWith({ { { 0, kPacket } } });
    openAndDrain();
    ask();
    answered();
    ASSERT_EQ(spm->device_info.get()->serial_no, 298u);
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
    ask();
    answered();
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
