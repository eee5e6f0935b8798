/*
 * Checks the user interface's building blocks that need no window: parsing hex colours, the
 * critically damped spring, the rounded-rectangle path, the developer-mode password with its hash
 * script, and the saved support log. Table-driven suites feed one struct per row through a single
 * test body, while hand-written tests follow one object through a sequence of calls. Password
 * settings travel from makeSetting or the Python script, through fromSetting or an ini file, to
 * matches. Diagnostics, registered secrets and environment variables belong to the whole process,
 * so the tests that depend on them reset, capture or restore what they touch.
 */
#include "ColorFromHex.h"
#include "DevModePassword.h"
#include "Diag.h"
#include "Shapes.h"
#include "Spring.h"
#include "SupportLog.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <random>

// ---------------------------------------------------------------------------------------------
// colorFromHex

struct HexCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    QString text;
    // Expected channels, each 0 to 255. The text form puts alpha first in eight-digit colours,
    // while here it comes last.
    int r, g, b, a;
};

class ColorFromHexTest : public testing::TestWithParam<HexCase> { };

TEST_P(ColorFromHexTest, GivesChannels)
{
    const HexCase &c = GetParam();
    const QColor color = colorFromHex(c.text);
    // An invalid QColor also reports 0, 0, 0 with alpha 255, so the rows for unusable text would
    // pass without this. Even then the function has to return a real RGB colour.
    EXPECT_EQ(color.spec(), QColor::Rgb);
    EXPECT_EQ(color.red(), c.r);
    EXPECT_EQ(color.green(), c.g);
    EXPECT_EQ(color.blue(), c.b);
    EXPECT_EQ(color.alpha(), c.a);
}

// The length picks the layout before digits are read: three characters are doubled digits (a is
// 10, times 17 gives 170), six are RGB and eight are ARGB. Digits read before a stop fill the
// number from its low end, so "12G456" is RGB with the value 0x12, which lands in blue. "1F 49 7D"
// has eight characters, so it is ARGB with the value 0x1F and its alpha is 0. Other lengths give
// opaque black.
INSTANTIATE_TEST_SUITE_P(Table, ColorFromHexTest,
    testing::Values(HexCase { "hash6", QStringLiteral("#1F497D"), 31, 73, 125, 255 },
        HexCase { "plain6", QStringLiteral("1F497D"), 31, 73, 125, 255 },
        HexCase { "lower6", QStringLiteral("1f497d"), 31, 73, 125, 255 },
        HexCase { "connected", QStringLiteral("#80FF80"), 128, 255, 128, 255 },
        HexCase { "disconnected", QStringLiteral("#FF8080"), 255, 128, 128, 255 },
        HexCase { "short3", QStringLiteral("abc"), 170, 187, 204, 255 },
        HexCase { "short3upper", QStringLiteral("#ABC"), 170, 187, 204, 255 },
        HexCase { "argb8", QStringLiteral("80FF8080"), 255, 128, 128, 128 },
        HexCase { "argb8all", QStringLiteral("#ABCDEF12"), 0xCD, 0xEF, 0x12, 0xAB },
        HexCase { "length5", QStringLiteral("12345"), 0, 0, 0, 255 },
        HexCase { "length7", QStringLiteral("1234567"), 0, 0, 0, 255 },
        HexCase { "empty", QString(), 0, 0, 0, 255 },
        HexCase { "loneHash", QStringLiteral("#"), 0, 0, 0, 255 },
        // 8 characters with the prefix: ARGB with alpha 0.
        HexCase { "prefix8", QStringLiteral("0x1F497D"), 31, 73, 125, 0 },
        HexCase { "prefix8upper", QStringLiteral("0X1F497D"), 31, 73, 125, 0 },
        HexCase { "prefix6", QStringLiteral("0xABCD"), 0, 0xAB, 0xCD, 255 },
        // Punctuation and spaces go at both ends only.
        HexCase { "trimmedEnds", QStringLiteral("  #abc!! "), 170, 187, 204, 255 },
        // Inner characters count towards the length; scanning stops at them.
        HexCase { "innerSpaces", QStringLiteral("1F 49 7D"), 0, 0, 0x1F, 0 },
        HexCase { "stopsAtNonHex", QStringLiteral("12G456"), 0, 0, 0x12, 255 },
        HexCase { "notHex6", QStringLiteral("GGGGGG"), 0, 0, 0, 255 },
        HexCase { "notHex8", QStringLiteral("zzzzzzzz"), 0, 0, 0, 0 },
        HexCase { "prefixOnly", QStringLiteral("0xZ"), 0, 0, 0, 255 },
        // Length is in characters as seen: e + combining acute is one.
        HexCase { "combiningMark", QStringLiteral("e\u0301bc"), 0, 0, 238, 255 }),
    [](const testing::TestParamInfo<HexCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Critically damped spring

TEST(CriticallyDampedSpring, RespondsInHalfASecondWithoutOvershoot)
{
    // The first argument is the response in seconds, the second the position at rest. Times passed
    // to the other methods are absolute seconds on one clock, not time since the last retarget.
    CriticallyDampedSpring spring(0.5, 0.0);
    spring.retarget(1.0, 0.0);
    double previous = 0.0;
    // Each sample is compared with the one before, so the position must never step back on its way
    // to 1. The upper limit has no tolerance: even a rounding error past the target fails.
    for (int ms = 1; ms <= 2000; ++ms) {
        const double x = spring.valueAt(ms / 1000.0);
        ASSERT_GE(x, previous) << "at " << ms << " ms";
        ASSERT_LE(x, 1.0) << "at " << ms << " ms";
        previous = x;
    }
    // 1 - (1 + pi) e^-pi at a quarter second: the response is 0.5 s, not faster or slower.
    EXPECT_NEAR(spring.valueAt(0.25), 1.0 - (1.0 + M_PI) * std::exp(-M_PI), 1e-9);
    // About 18% of the distance is still left at a quarter second. After a full second it is
    // roughly 0.00005, which has to count as settled.
    EXPECT_FALSE(spring.isSettledAt(0.25));
    EXPECT_TRUE(spring.isSettledAt(1.0));
}

TEST(CriticallyDampedSpring, KeepsPositionAndVelocityWhenRetargeted)
{
    CriticallyDampedSpring spring(0.5, 0.0);
    spring.retarget(1.0, 0.0);
    // Both are read before the retarget, as they describe the old curve. With this response the
    // position is about 0.36 and the velocity about 4.5 per second.
    const double x = spring.valueAt(0.1);
    const double v = spring.velocityAt(0.1);
    // The turn happens at the very time just sampled, so old and new curve can be compared at one
    // instant without any motion in between.
    spring.retarget(0.0, 0.1);
    EXPECT_DOUBLE_EQ(spring.valueAt(0.1), x);
    // Moving away from the new target: the velocity carries over unchanged.
    EXPECT_DOUBLE_EQ(spring.velocityAt(0.1), v);
    EXPECT_GT(spring.valueAt(0.12), x); // still coasting outwards before it turns
}

TEST(CriticallyDampedSpring, NewTargetJustAheadIsApproachedNotPassed)
{
    // Mid-way from 0 to 1 and fast, then asked to stop at 0.6: the carried velocity alone
    // would take it past 0.6.
    CriticallyDampedSpring spring(0.5, 0.0);
    spring.retarget(1.0, 0.0);
    // Guards the premise: the position is about 0.56 here, still short of 0.6. Were it already
    // past, the new target would lie behind and the test would check something else.
    ASSERT_LT(spring.valueAt(0.15), 0.6);
    // A critically damped curve avoids crossing only if its speed is at most 4 pi times the
    // distance left, about 0.5 per second here. The spring is moving at about 3.6, so carrying the
    // velocity over unchanged, as the previous test demands for a target behind, would overshoot.
    // This case needs the speed limited.
    spring.retarget(0.6, 0.15);
    // Read after the retarget, so the loop starts from the new curve's own first position.
    double previous = spring.valueAt(0.15);
    for (int ms = 151; ms <= 2000; ++ms) {
        const double x = spring.valueAt(ms / 1000.0);
        ASSERT_LE(x, 0.6) << "at " << ms << " ms";
        ASSERT_GE(x, previous) << "at " << ms << " ms";
        previous = x;
    }
    // The time is absolute, so this is 1.85 seconds after the retarget.
    EXPECT_TRUE(spring.isSettledAt(2.0));
}

TEST(CriticallyDampedSpring, RandomPressesNeverLeaveTheRangeAndSettle)
{
    // The fixed seed gives the same presses on each run with the same standard library, so a
    // failure can be repeated from the run number it prints.
    std::mt19937 random(20261215);
    // Up to half the response time, so presses arrive while the spring is still moving, and
    // velocities from several earlier moves are carried along.
    std::uniform_real_distribution<double> gap(0.0, 0.25);
    for (int run = 0; run < 300; ++run) {
        CriticallyDampedSpring spring(0.5, 0.0);
        double t = 0.0;
        double target = 0.0;
        double previous = 0.0;
        // The samples before the first retarget check a spring that has never been given a target:
        // it must simply stay at 0.
        for (int toggle = 0; toggle < 12; ++toggle) {
            const double next = t + gap(random);
            // Half-millisecond steps. A full move from 0 to 1 peaks near 4.6 per second, or about
            // 0.0023 per step, so the 0.05 allowed below is far above ordinary motion but still
            // catches a jump.
            for (double s = t; s < next; s += 0.0005) {
                const double x = spring.valueAt(s);
                // The tiny margin takes up rounding after many retargets. It is far too small to
                // hide a visible overshoot.
                ASSERT_GE(x, -1e-12) << "run " << run << " t " << s;
                ASSERT_LE(x, 1.0 + 1e-12) << "run " << run << " t " << s;
                ASSERT_NEAR(x, previous, 0.05) << "jump at run " << run << " t " << s;
                // Carried over into the next toggle, so a discontinuity at the retarget itself is
                // caught by the next interval's first sample.
                previous = x;
            }
            t = next;
            // Flips between 0 and 1. The flip comes after the interval was sampled, and the
            // retarget uses the interval's end, so the clock never runs backwards.
            target = 1.0 - target;
            spring.retarget(target, t);
        }
        // Uses EXPECT, unlike the sampling loop, so one unsettled run is reported and the others
        // still go ahead.
        EXPECT_TRUE(spring.isSettledAt(t + 1.5)) << "run " << run;
        EXPECT_NEAR(spring.valueAt(t + 1.5), target, 1e-4);
    }
}

// ---------------------------------------------------------------------------------------------
// Continuous rounded rectangle

TEST(ContinuousRoundedRect, StaysInsideAndRoundsTheCorners)
{
    const QRectF box(0, 0, 120, 40);
    const QPainterPath path = continuousRoundedRect(box, 10);
    // The path must reach all four edges of the box and cross none, so the rounding may only take
    // area away from the corners.
    EXPECT_EQ(path.boundingRect(), box);
    EXPECT_TRUE(path.contains(box.center()));
    EXPECT_TRUE(path.contains(QPointF(60, 0.5)));
    EXPECT_TRUE(path.contains(QPointF(0.5, 20)));
    for (const QPointF corner :
        { QPointF(0.5, 0.5), QPointF(119.5, 0.5), QPointF(0.5, 39.5), QPointF(119.5, 39.5) })
        EXPECT_FALSE(path.contains(corner)) << corner.x() << "," << corner.y();
    // Through where a circular corner of radius 10 passes at 45 degrees (2.93 from each edge).
    EXPECT_TRUE(path.contains(QPointF(3.4, 3.4)));
    // With the point above, this brackets the curve on the diagonal. A circle of radius 10 crosses
    // at 10 - 10 / sqrt(2), about 2.93, so 2.5 must be outside and 3.4 inside.
    EXPECT_FALSE(path.contains(QPointF(2.5, 2.5)));
    // Eases in: a point just inside where the circular arc would start is already curved off.
    EXPECT_FALSE(path.contains(QPointF(10.0, 0.05)));
}

TEST(ContinuousRoundedRect, ShrinksForSmallBoxes)
{
    // Two plain corners of radius 10 would fit in 23, but the eased curve starts further out than
    // the radius and each corner has only 11.5 along a side. The offset origin also shows that the
    // path follows the box's position.
    const QRectF box(5, 5, 23, 23);
    const QPainterPath path = continuousRoundedRect(box, 10);
    EXPECT_EQ(path.boundingRect(), box);
    EXPECT_TRUE(path.contains(box.center()));
    // A null rectangle gives an empty path rather than a degenerate outline.
    EXPECT_TRUE(continuousRoundedRect(QRectF(), 10).isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Developer-mode password

namespace {

// The salt is fixed, so the same password always gives the same setting. PBKDF2's cost grows with
// the iteration count, and 1000 keeps the many derivations in these tests quick.
QString settingFor(const QString &password)
{
    return DevModePassword::makeSetting(password, 1000, QByteArrayLiteral("fixed-test-salt!"));
}

} // namespace

TEST(DevModePassword, SettingFormatRoundTrips)
{
    // Without a salt argument makeSetting picks its own, which the last check of this test relies
    // on.
    const QString setting = DevModePassword::makeSetting(QStringLiteral("lanternfox"), 1234);
    // Four parts separated by dollar signs: scheme, iterations, salt and digest. The iteration
    // count has to be the one passed in, and the two captures are the base64 parts.
    static const QRegularExpression format(
        QStringLiteral("^pbkdf2-sha256\\$1234\\$([A-Za-z0-9+/]+=*)\\$([A-Za-z0-9+/]+=*)$"));
    const auto m = format.match(setting);
    ASSERT_TRUE(m.hasMatch()) << setting.toStdString();
    // Sizes are checked after decoding: 16 bytes of salt and 32 of digest, the output length of
    // SHA-256.
    EXPECT_EQ(QByteArray::fromBase64(m.captured(1).toLatin1()).size(), 16);
    EXPECT_EQ(QByteArray::fromBase64(m.captured(2).toLatin1()).size(), 32);
    EXPECT_FALSE(setting.contains(QStringLiteral("lanternfox")));

    const DevModePassword password = DevModePassword::fromSetting(setting);
    EXPECT_EQ(password.state(), DevModePassword::State::Configured);
    EXPECT_TRUE(password.matches(QStringLiteral("lanternfox")));
    // A fresh salt each time: the same password never gives the same setting twice.
    EXPECT_NE(DevModePassword::makeSetting(QStringLiteral("lanternfox"), 1234), setting);
}

TEST(DevModePassword, AcceptsAStandardPbkdf2Sha256Digest)
{
    // RFC 7914, section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1, 64).
    const QByteArray expected
        = QByteArray::fromHex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // The setting is put together by hand, so a mistake shared by makeSetting and matches cannot
    // hide here. It also fixes what the parser must accept: one iteration, a four-byte salt and a
    // 64-byte digest, twice the length makeSetting writes.
    const DevModePassword password = DevModePassword::fromSetting(QStringLiteral("pbkdf2-sha256$1$")
        + QString::fromLatin1(QByteArray("salt").toBase64()) + QLatin1Char('$')
        + QString::fromLatin1(expected.toBase64()));
    ASSERT_TRUE(password.isConfigured());
    EXPECT_TRUE(password.matches(QStringLiteral("passwd")));
    // Guards against a comparison that accepts anything once the setting has been parsed.
    EXPECT_FALSE(password.matches(QStringLiteral("passwd2")));
}

struct TypedCase {
    const char *name;
    // Goes through makeSetting, so it is only ever compared as a digest.
    QString configured;
    // Goes to matches exactly as written, spaces and accents included.
    QString typed;
    bool matches;
};

class DevModePasswordCompare : public testing::TestWithParam<TypedCase> { };

// Normalisation has to happen on both paths, when the setting is made and when text is typed. One
// row with a decomposed accent on each side proves the two separately.
TEST_P(DevModePasswordCompare, ComparesWholeTextAfterNfc)
{
    const TypedCase &c = GetParam();
    const DevModePassword password = DevModePassword::fromSetting(settingFor(c.configured));
    ASSERT_TRUE(password.isConfigured());
    EXPECT_EQ(password.matches(c.typed), c.matches);
}

// NFC composes "e" with U+0301 into U+00E9, and turns the angstrom sign U+212B into U+00C5, so
// those rows match. It leaves the ligature U+FB01 alone, where NFKC would turn it into "fi". No
// trimming or case folding takes place, so a single extra space is a different password.
INSTANTIATE_TEST_SUITE_P(Table, DevModePasswordCompare,
    testing::Values(TypedCase { "exact", QStringLiteral("lanternfox"), QStringLiteral("lanternfox"), true },
        TypedCase { "empty", QStringLiteral("lanternfox"), QString(), false },
        TypedCase { "trailingSpace", QStringLiteral("lanternfox"), QStringLiteral("lanternfox "), false },
        TypedCase { "leadingSpace", QStringLiteral("lanternfox"), QStringLiteral(" lanternfox"), false },
        TypedCase { "upperCase", QStringLiteral("lanternfox"), QStringLiteral("LANTERNFOX"), false },
        TypedCase { "prefix", QStringLiteral("lanternfox"), QStringLiteral("lanternfo"), false },
        TypedCase { "longer", QStringLiteral("lanternfox"), QStringLiteral("lanternfoxx"), false },
        TypedCase { "decomposedTyped", QStringLiteral("caf\u00e9"), QStringLiteral("cafe\u0301"), true },
        TypedCase { "decomposedStored", QStringLiteral("cafe\u0301"), QStringLiteral("caf\u00e9"), true },
        TypedCase { "angstromSign", QStringLiteral("\u00c5ngstr\u00f6m"),
            QStringLiteral("\u212bngstro\u0308m"), true },
        // Compatibility forms are different text: NFC, not NFKC.
        TypedCase { "ligatureIsNotEqual", QStringLiteral("fish"), QStringLiteral("\ufb01sh"), false },
        TypedCase { "otherAccent", QStringLiteral("caf\u00e9"), QStringLiteral("caf\u00e8"), false }),
    [](const testing::TestParamInfo<TypedCase> &info) { return std::string(info.param.name); });

struct MalformedCase {
    const char *name;
    QString setting;
};

// A setting that is present but unreadable has a state of its own, apart from one that is absent.
// Both refuse each password tried.
class DevModePasswordMalformed : public testing::TestWithParam<MalformedCase> { };

TEST_P(DevModePasswordMalformed, RefusesEverything)
{
    const DevModePassword password = DevModePassword::fromSetting(GetParam().setting);
    EXPECT_EQ(password.state(), DevModePassword::State::Malformed);
    // The empty text is tried too, so a failed parse that left an empty digest could not be
    // matched by typing nothing.
    EXPECT_FALSE(password.matches(QString()));
    EXPECT_FALSE(password.matches(QStringLiteral("lanternfox")));
}

namespace {
const QString salt = QStringLiteral("Zml4ZWQtdGVzdC1zYWx0IQ==");
// Has the length of a real SHA-256 digest, so the rows that use it are refused for another part
// and not for this one.
const QString digest = QString::fromLatin1(QByteArray(32, 'x').toBase64());
} // namespace

// Most rows damage one part of an otherwise complete setting. The trailing dollar sign in
// "fiveParts" opens a fifth, empty part. The digest in "shortDigest" is valid base64, but its
// eight characters with two of padding hold only 4 bytes.
INSTANTIATE_TEST_SUITE_P(Table, DevModePasswordMalformed,
    testing::Values(MalformedCase { "plainPassword", QStringLiteral("lanternfox") },
        MalformedCase { "threeParts", QStringLiteral("pbkdf2-sha256$1000$") + salt },
        MalformedCase { "fiveParts", QStringLiteral("pbkdf2-sha256$1000$") + salt + '$' + digest + '$' },
        MalformedCase { "otherScheme", QStringLiteral("pbkdf2-sha1$1000$") + salt + '$' + digest },
        MalformedCase { "zeroIterations", QStringLiteral("pbkdf2-sha256$0$") + salt + '$' + digest },
        MalformedCase { "negativeIterations", QStringLiteral("pbkdf2-sha256$-5$") + salt + '$' + digest },
        MalformedCase { "textIterations", QStringLiteral("pbkdf2-sha256$many$") + salt + '$' + digest },
        MalformedCase { "badBase64", QStringLiteral("pbkdf2-sha256$1000$!!!!$") + digest },
        MalformedCase { "emptySalt", QStringLiteral("pbkdf2-sha256$1000$$") + digest },
        MalformedCase {
            "shortDigest", QStringLiteral("pbkdf2-sha256$1000$") + salt + QStringLiteral("$eHh4eA==") }),
    [](const testing::TestParamInfo<MalformedCase> &info) { return std::string(info.param.name); });

TEST(DevModePassword, UnconfiguredRefusesAndSaysSoOnce)
{
    // The flag is shared by the whole process, and a test that ran earlier may have set it.
    // Without the reset no line would be written and the count below would fail.
    devmode::detail::unconfiguredReported() = false;
    // Has to exist before the first refusal, as it is that call's line the test looks for.
    diag::Capture capture;
    const DevModePassword password;
    EXPECT_EQ(password.state(), DevModePassword::State::NotConfigured);
    EXPECT_FALSE(password.matches(QString()));
    EXPECT_FALSE(password.matches(QStringLiteral("lanternfox")));
    // A second object, so three refusals across two objects still give one line: the report is
    // made once per process, not once per object.
    EXPECT_FALSE(DevModePassword::fromSetting(QString()).matches(QStringLiteral("lanternfox")));
    const QStringList lines = capture.lines();
    ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("not configured")));
    EXPECT_FALSE(lines[0].contains(QStringLiteral("lanternfox")));
}

class DevModePasswordFile : public testing::Test {
protected:
    // Writes the same path each time and truncates it, so a test can call this repeatedly and only
    // the latest content counts.
    QString write(const QByteArray &content)
    {
        const QString path = dir.filePath(QStringLiteral("corvellian-updater.ini"));
        QFile file(path);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        // The file object is destroyed on return, which flushes and closes it, so the caller can
        // read the full content straight away.
        return path;
    }
    // Removed with its files when the fixture is destroyed. Each test gets a new fixture and so a
    // new directory.
    QTemporaryDir dir;
};

TEST_F(DevModePasswordFile, ReadsTheLineAsTheScriptPrintsIt)
{
    const QByteArray line
        = "devModePasswordHash=" + settingFor(QStringLiteral("lanternfox")).toLatin1() + '\n';
    // The key counts when it stands before any section, or under [General] whether that section
    // comes first or last. A user can therefore paste the line at the top of an existing file.
    for (const QByteArray &content : { line, "[General]\n" + line + "[store]\nbucket=corvellian\n",
             "[store]\nbucket=corvellian\n[General]\n" + line }) {
        const DevModePassword password = DevModePassword::fromSettingsFile(write(content));
        EXPECT_TRUE(password.isConfigured()) << content.toStdString();
        EXPECT_TRUE(password.matches(QStringLiteral("lanternfox")));
    }
}

TEST_F(DevModePasswordFile, MissingFileOrKeyIsNotConfigured)
{
    // Nothing has been written at this path, so this covers the missing file; the next check
    // covers a file that lacks the key.
    EXPECT_EQ(DevModePassword::fromSettingsFile(dir.filePath(QStringLiteral("absent.ini"))).state(),
        DevModePassword::State::NotConfigured);
    EXPECT_EQ(DevModePassword::fromSettingsFile(write("[General]\nother=1\n")).state(),
        DevModePassword::State::NotConfigured);
    // A key in a group is not the setting.
    const QByteArray grouped
        = "[devmode]\ndevModePasswordHash=" + settingFor(QStringLiteral("x")).toLatin1() + '\n';
    // The setting itself is well formed, so the section it stands in is the only reason for it to
    // be ignored.
    EXPECT_EQ(
        DevModePassword::fromSettingsFile(write(grouped)).state(), DevModePassword::State::NotConfigured);
}

TEST_F(DevModePasswordFile, MalformedSettingIsReportedWithoutItsValue)
{
    // Reading the file is what reports the problem, without waiting for a password to be tried, so
    // the capture starts first.
    diag::Capture capture;
    const DevModePassword password
        = DevModePassword::fromSettingsFile(write("devModePasswordHash=secretplaintextpassword\n"));
    EXPECT_EQ(password.state(), DevModePassword::State::Malformed);
    const QStringList lines = capture.lines();
    ASSERT_EQ(lines.size(), 1);
    // The value may be a real password somebody entered in plain text, so the diagnostic must not
    // repeat it.
    EXPECT_FALSE(lines[0].contains(QStringLiteral("secretplaintextpassword")));
}

TEST(DevModePasswordSettingsFile, EnvironmentOverridesTheUserFile)
{
    const QByteArray saved = qgetenv("CORVELLIAN_CONFIG");
    // qgetenv returns an empty array both for an unset variable and for one set to nothing. The
    // separate flag lets the end of the test restore the right one.
    const bool wasSet = qEnvironmentVariableIsSet("CORVELLIAN_CONFIG");
    qunsetenv("CORVELLIAN_CONFIG");
    // Only the end of the path is compared, since the part before it depends on the user running
    // the test. The checks use EXPECT so that a failure still reaches the restore below.
    EXPECT_TRUE(DevModePassword::settingsFile().endsWith(
        QStringLiteral("/corvellian-updater/corvellian-updater.conf")))
        << DevModePassword::settingsFile().toStdString();
    // The variable's value is returned as the complete path, with no directory or file name added.
    qputenv("CORVELLIAN_CONFIG", "/tmp/some/other.ini");
    EXPECT_EQ(DevModePassword::settingsFile(), QStringLiteral("/tmp/some/other.ini"));
    if (wasSet)
        qputenv("CORVELLIAN_CONFIG", saved);
    else
        qunsetenv("CORVELLIAN_CONFIG");
}

// ---------------------------------------------------------------------------------------------
// scripts/hash-dev-password.py

class HashScript : public testing::Test {
protected:
    // Runs before each test body, and a skip here keeps the body from running. The interpreter's
    // path is fixed when the build is configured, so installing Python later has no effect until
    // then.
    void SetUp() override
    {
        if (QStringLiteral(CORVELLIAN_PYTHON3).isEmpty())
            GTEST_SKIP() << "python3 not found at configure time; install python3 and re-run cmake";
    }
    // Runs the script once with `input` as its standard input. Returns its exit code, or -1 if it
    // crashed, so a crash cannot pass for success.
    int run(const QByteArray &input, QByteArray &out, QByteArray &err)
    {
        QProcess process;
        // Arguments go as a list with no shell between, so paths with spaces need no quoting.
        process.start(QStringLiteral(CORVELLIAN_PYTHON3),
            { QStringLiteral(CORVELLIAN_HASH_SCRIPT), QStringLiteral("--iterations"),
                QStringLiteral("1000") });
        process.write(input);
        // Gives the script its end of input. A script that reads to the end would otherwise wait
        // until the timeout.
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(30000));
        out = process.readAllStandardOutput();
        err = process.readAllStandardError();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
};

TEST_F(HashScript, PrintsASettingTheAppAccepts)
{
    QByteArray out, err;
    // Decomposed on the way in, precomposed when typed: still the same password.
    ASSERT_EQ(run(QStringLiteral("e\u0301te\u0301 fox\n").toUtf8(), out, err), 0) << err.toStdString();
    ASSERT_TRUE(out.startsWith("devModePasswordHash=pbkdf2-sha256$1000$")) << out.toStdString();
    // Exactly one line, so the output can be appended to a settings file as it stands.
    ASSERT_EQ(out.count('\n'), 1);
    EXPECT_FALSE(out.contains("fox"));
    // sizeof counts the literal's terminating zero, so subtracting 1 gives the length of the
    // prefix. What follows it is the bare setting that fromSetting expects.
    const DevModePassword password = DevModePassword::fromSetting(
        QString::fromLatin1(out.trimmed().mid(int(sizeof("devModePasswordHash=")) - 1)));
    ASSERT_TRUE(password.isConfigured());
    EXPECT_TRUE(password.matches(QStringLiteral("\u00e9t\u00e9 fox")));
    EXPECT_FALSE(password.matches(QStringLiteral("\u00e9t\u00e9 fox ")));
    // The script drops the line end before hashing, but the app does not trim what is typed.
    EXPECT_FALSE(password.matches(QStringLiteral("\u00e9t\u00e9 fox\n")));
}

TEST_F(HashScript, KeepsSpacesButNotTheLineEnd)
{
    QByteArray out, err;
    // Both characters of a CRLF line end are dropped, while the spaces around the password are
    // kept.
    ASSERT_EQ(run(" pass word \r\n", out, err), 0) << err.toStdString();
    const DevModePassword password = DevModePassword::fromSetting(
        QString::fromLatin1(out.trimmed().mid(int(sizeof("devModePasswordHash=")) - 1)));
    EXPECT_TRUE(password.matches(QStringLiteral(" pass word ")));
    EXPECT_FALSE(password.matches(QStringLiteral("pass word")));
}

TEST_F(HashScript, RefusesEmptyAndMultiLinePasswords)
{
    // No input at all, an empty line, and two lines. A non-zero exit alone is not enough: standard
    // output must stay empty, so that redirecting it never stores half a setting.
    for (const QByteArray &input : { QByteArray(), QByteArray("\n"), QByteArray("one\ntwo\n") }) {
        QByteArray out, err;
        EXPECT_NE(run(input, out, err), 0) << input.toStdString();
        EXPECT_TRUE(out.isEmpty());
    }
}

// ---------------------------------------------------------------------------------------------
// The saved log

TEST(SupportLogName, LocalTimeStamp)
{
    // Single digits are padded, so 9:03:07 becomes 090307 and names sort by time.
    EXPECT_EQ(defaultSupportLogName(QDateTime(QDate(2026, 12, 5), QTime(9, 3, 7))),
        "corvellian-updater-20261205-090307.log");
    EXPECT_EQ(defaultSupportLogName(QDateTime(QDate(2027, 1, 31), QTime(23, 59, 59))),
        "corvellian-updater-20270131-235959.log");
}

TEST(SupportLog, SectionsInOrderWithNoneForMissingFields)
{
    // The firmware version is never assigned and the serial number is a single space. Both have to
    // read "none", so blank counts as missing.
    SupportLogInputs in;
    in.savedAt = QDateTime(QDate(2026, 12, 5), QTime(9, 3, 7));
    in.appVersion = "1.2.3";
    in.os = "Debian GNU/Linux 12 (bookworm)";
    in.kernel = "linux 6.1.0";
    in.qtVersion = "6.4.2";
    in.deviceType = "DFU (Tessaline)";
    in.serial = " ";
    // The tab and the inner line break are kept as they are, and the missing line feed is added so
    // the next heading starts on its own line.
    in.messages = "first\n\tUpdate available!"; // no final line feed
    in.history = QStringList { "Time\tOutcome", "2026-12-05T08:00:00Z\tverified" };
    in.diagnostics = QStringList { "diag one", "diag two" };
    EXPECT_EQ(composeSupportLog(in),
        "Corvellian Updater log\n"
        "Saved: 2026-12-05T09:03:07\n"
        "Version: 1.2.3\n"
        "OS: Debian GNU/Linux 12 (bookworm)\n"
        "Kernel: linux 6.1.0\n"
        "Qt: 6.4.2\n"
        "Device: DFU (Tessaline)\n"
        "Serial number: none\n"
        "Firmware version: none\n"
        "\n--- Messages ---\n"
        "first\n\tUpdate available!\n"
        "\n--- Update history (this device, newest first) ---\n"
        "Time\tOutcome\n2026-12-05T08:00:00Z\tverified\n"
        "\n--- Diagnostics (this run) ---\n"
        "diag one\ndiag two\n");
}

TEST(SupportLog, SecretRegisteredAfterTheLinesIsStillScrubbed)
{
    SupportLogInputs in;
    in.messages = "token tok-3f1c9a77e2 in a message\n";
    in.diagnostics = QStringList { "sent tok-3f1c9a77e2", "url ?t=tok%2F3f1c9a77e2" };
    // Registered after the inputs are filled, so the scrubbing has to happen while the log is
    // composed and not when each line is recorded.
    diag::registerSecret("tok-3f1c9a77e2");
    // Registering the plain form must also cover its percent-encoded form: the slash appears as
    // %2F in the URL line above.
    diag::registerSecret("tok/3f1c9a77e2");
    const QString text = composeSupportLog(in);
    EXPECT_FALSE(text.contains("3f1c9a77e2")) << text.toStdString();
    EXPECT_TRUE(text.contains("token [redacted] in a message\n"));
    EXPECT_TRUE(text.contains("url ?t=[redacted]\n"));
}

TEST(SupportLog, WriteReplacesAtomicallyOrSaysWhy)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("s.log");
    QString error;
    ASSERT_TRUE(writeSupportLog(path, "one\n", &error)) << error.toStdString();
    // The second write must replace the first one's content, neither appending to it nor refusing
    // because the file exists.
    ASSERT_TRUE(writeSupportLog(path, "two\n", &error)) << error.toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "two\n");
    // No temporary files left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({ "s.log" }));

    // Missing directories are not created; the write fails and explains itself.
    EXPECT_FALSE(writeSupportLog(dir.filePath("no/such/dir/s.log"), "x", &error));
    EXPECT_FALSE(error.isEmpty());
    // A directory where the file should go.
    QDir(dir.path()).mkdir("taken.log");
    // Cleared so that the message from the failure before cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(writeSupportLog(dir.filePath("taken.log"), "x", &error));
    EXPECT_FALSE(error.isEmpty());
}
