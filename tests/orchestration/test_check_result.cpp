// The check's typed answer: verdict, tags and offer decided in one place, and the log lines said
// of it, in the window's words and the terminal's.
#include "CheckResult.h"
#include "LogLine.h"

#include <gtest/gtest.h>

namespace {

// Builds a loaded listing entry. The type is always Corvellian and the file name follows from the
// version, so entry("1.8", "release") is named corvellian_v1.8.zip; only version and release type
// vary.
aws_object entry(const QString &version, const QString &release)
{
    aws_object e;
    e->loaded = true;
    e->type = DeviceTypes::Corvellian;
    e->version = version;
    e->releaseType = release;
    e->filename = "corvellian_v" + version + ".zip";
    return e;
}

// googletest accepts only ASCII letters, digits and underscores in a parameter name and wants each
// name unique in its suite. Other characters become underscores, and the index keeps two rows
// apart whose words come out alike: "1.8 release latest 1.8 on 1.7" at index 0 gives
// 1_8_release_latest_1_8_on_1_7_0.
std::string rowName(QString words, size_t index)
{
    for (QChar &c : words) {
        if (!c.isLetterOrNumber())
            c = u'_';
    }
    return words.toStdString() + "_" + std::to_string(index);
}

// An empty latest means that no release is known, an empty firmware that there is no device
// version to compare with. The tags are compared as a list, so their order counts: the type first,
// then recommended, then current.
struct TagRow {
    QString version, release, latest, firmware;
    QStringList tags;
};

class Tags : public ::testing::TestWithParam<TagRow> { };

TEST_P(Tags, OfAnImage)
{
    const TagRow &r = GetParam();
    const aws_object latest = r.latest.isEmpty() ? aws_object() : entry(r.latest, "release");
    EXPECT_EQ(imageTags(entry(r.version, r.release), latest, r.firmware), r.tags);
}

// recommended is expected where a release's version is spelled just like the latest one, current
// where it agrees with the firmware. The fourth row shows the difference: 1.8.0 counts as the
// running 1.8, yet is not recommended against a latest of 1.8.
INSTANTIATE_TEST_SUITE_P(Check, Tags,
    ::testing::Values(TagRow { "1.8", "release", "1.8", "1.7", { "release", "recommended" } },
        TagRow { "1.7", "release", "1.8", "1.7", { "release", "current" } },
        TagRow { "1.8", "release", "1.8", "1.8", { "release", "recommended", "current" } },
        // the device reports major.minor: "1.8.0" is the version it runs too
        TagRow { "1.8.0", "release", "1.8", "1.8", { "release", "current" } },
        TagRow { "2.0", "beta", "1.8", "", { "beta" } },
        TagRow { "1.9", "internal", "1.8", "", { "internal" } },
        // a beta with the newest release's version is not the recommended image
        TagRow { "1.8", "beta", "1.8", "", { "beta" } },
        // no release known: nothing is recommended
        TagRow { "1.8", "release", "", "", { "release" } }),
    [](const auto &info) {
        const TagRow &r = info.param;
        return rowName(r.version + " " + r.release + " latest " + r.latest + " on " + r.firmware, info.index);
    });

// offered is an index into releases, with -1 for no offer, so reordering a row's list changes what
// its number means. offeredToFinish is true where the offer is the version in toFinish rather than
// the newest release.
struct VerdictRow {
    const char *name;
    QStringList releases; // "version/type", newest first
    DeviceTypes connected;
    QString firmware; // empty: the identity was not read
    bool complete;
    QString toFinish;
    CheckVerdict verdict;
    int offered;
    bool offeredToFinish;
};

class Verdicts : public ::testing::TestWithParam<VerdictRow> { };

TEST_P(Verdicts, ComeFromTheListingAndTheDevice)
{
    const VerdictRow &row = GetParam();
    CheckInput in;
    in.listed = DeviceTypes::Corvellian;
    for (const QString &r : row.releases)
        in.entries << entry(r.section(u'/', 0, 0), r.section(u'/', 1, 1));
    in.complete = row.complete;
    in.connected = row.connected;
    in.identityRead = !row.firmware.isEmpty();
    in.firmware = row.firmware;
    in.serial = in.identityRead ? QStringLiteral("12A") : QString();
    in.toFinish = row.toFinish;
    const CheckResult r = evaluateCheck(in, 7);
    EXPECT_EQ(r.run, 7);
    EXPECT_EQ(toString(r.verdict), std::string(toString(row.verdict)));
    EXPECT_EQ(r.offered, row.offered);
    EXPECT_EQ(r.offeredToFinish, row.offeredToFinish);
    EXPECT_EQ(r.images.size(), in.entries.size());
    EXPECT_EQ(r.updateAvailable(),
        row.verdict == CheckVerdict::UpdateAvailable || row.verdict == CheckVerdict::InUpdateMode);
}

const DeviceTypes kC = DeviceTypes::Corvellian;
// The newest entry is a beta, so the newest release sits at index 1. An expected offer of 1 thus
// also shows that 2.0 was passed over.
const QStringList kList = { "2.0/beta", "1.8/release", "1.7/release" };

// The two Finish rows differ only in toFinish. 1.7 is in the list, so its index 2 is offered and
// flagged; 1.5 is not, so the offer falls back to the newest release at 1 without the flag.
// Swapped lists Corvellian images while a Tessaline is connected, and that decides the verdict
// although the list is complete.
INSTANTIATE_TEST_SUITE_P(Check, Verdicts,
    ::testing::Values(
        VerdictRow { "Newer", kList, kC, "1.7", true, {}, CheckVerdict::UpdateAvailable, 1, false },
        VerdictRow { "Same", kList, kC, "1.8", true, {}, CheckVerdict::UpToDate, 1, false },
        VerdictRow { "DeviceNewer", kList, kC, "1.9", true, {}, CheckVerdict::UpToDate, 1, false },
        // an incomplete listing proves nothing is newer only for what it saw
        VerdictRow { "Incomplete", kList, kC, "1.8", false, {}, CheckVerdict::NothingNewerSeen, 1, false },
        VerdictRow {
            "IncompleteButNewer", kList, kC, "1.7", false, {}, CheckVerdict::UpdateAvailable, 1, false },
        VerdictRow { "NotRead", kList, kC, "", true, {}, CheckVerdict::VersionUnknown, 1, false },
        VerdictRow { "BetaOnly", { "2.0/beta" }, kC, "1.7", true, {}, CheckVerdict::NoRelease, -1, false },
        VerdictRow {
            "Bootloader", kList, DeviceTypes::DFU, "", true, {}, CheckVerdict::InUpdateMode, 1, false },
        // an interrupted update is finished on its own version, even an older one
        VerdictRow { "FinishInterrupted", kList, DeviceTypes::DFU, "", true, "1.7",
            CheckVerdict::InUpdateMode, 2, true },
        VerdictRow { "FinishUnlisted", kList, DeviceTypes::DFU, "", true, "1.5", CheckVerdict::InUpdateMode,
            1, false },
        VerdictRow { "Swapped", kList, DeviceTypes::Tessaline, "1.2", true, {}, CheckVerdict::DeviceChanged,
            1, false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Check, NothingListedForNoDevice)
{
    // An untouched CheckInput must give NoDevice, not NoRelease or NothingNewerSeen, and must add
    // nothing to the log, not even a line about the latest release.
    const CheckResult r = evaluateCheck(CheckInput {}, 1);
    EXPECT_EQ(r.verdict, CheckVerdict::NoDevice);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(checkLines(r).isEmpty());
}

// CAUSE in either text stands for the wording of plainCause, filled in when the test runs so that
// the rows do not depend on it.
struct LinesRow {
    const char *name;
    DeviceTypes connected;
    QString firmware;
    bool complete;
    QString window; // the verdict's line as the log (and the window) says it
    QString terminal; // as the command line prints it
};

class VerdictLines : public ::testing::TestWithParam<LinesRow> { };

// The window's instructions never reach the terminal; the facts do, in the same words.
TEST_P(VerdictLines, SayTheVerdictToEachFrontEnd)
{
    const LinesRow &row = GetParam();
    CheckInput in;
    in.listed = DeviceTypes::Corvellian;
    // One release is enough to fix the first line as "Latest release version = 1.8", which leaves
    // the verdict as the second.
    in.entries = { entry("1.8", "release") };
    in.complete = row.complete;
    // The error is set for complete listings too. Their expected lines hold no CAUSE, so these
    // rows also show that the error is not mentioned when the listing is whole.
    in.error = StoreError { "x", 503, StoreErrorKind::Server };
    in.connected = row.connected;
    in.identityRead = !row.firmware.isEmpty();
    in.firmware = row.firmware;
    const QList<LogLine> lines = checkLines(evaluateCheck(in, 1));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].english(), "Latest release version = 1.8");
    EXPECT_EQ(lines[0].terminalText(), "Latest release version = 1.8");
    const QString cause = plainCause(in.error);
    EXPECT_EQ(lines[1].english(), QString(row.window).replace("CAUSE", cause));
    EXPECT_EQ(lines[1].terminalText(), QString(row.terminal).replace("CAUSE", cause));
    // These two hold for each row whatever its texts say, so an instruction copied into a terminal
    // column by mistake still fails.
    EXPECT_FALSE(lines[1].terminalText().contains("press", Qt::CaseInsensitive));
    EXPECT_FALSE(lines[1].terminalText().contains("plug", Qt::CaseInsensitive));
}

INSTANTIATE_TEST_SUITE_P(Check, VerdictLines,
    ::testing::Values(LinesRow { "Available", DeviceTypes::Corvellian, "1.7", true, "\tUpdate available!",
                          "\tUpdate available!" },
        LinesRow { "UpToDate", DeviceTypes::Corvellian, "1.8", true, "\tDevice already up to date!",
            "\tDevice already up to date!" },
        LinesRow { "Bootloader", DeviceTypes::DFU, "", true,
            "\tThe device is in update mode. Choose the firmware and press Update.",
            "\tThe device is in update mode." },
        LinesRow { "NotRead", DeviceTypes::Corvellian, "", true,
            "\tCould not read the device's firmware version, so it is not known whether it is up to date. "
            "Unplug the device, plug it in again and wait for its version to show.",
            "\tCould not read the device's firmware version, so it is not known whether it is up to date." },
        LinesRow { "Incomplete", DeviceTypes::Corvellian, "1.8", false,
            "\tNo newer release was found, but not every image could be listed: CAUSE. Unplug the device and "
            "plug "
            "it in again to check again.",
            "\tNo newer release was found, but not every image could be listed: CAUSE." }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LogLines, AWindowOnlyPartIsLeftOutOnTheTerminal)
{
    const LogLine advice = LogLine(QT_TRANSLATE_NOOP("Messages", "Press Update now.")).onTerminal(nullptr);
    EXPECT_EQ(advice.english(), "Press Update now.");
    EXPECT_FALSE(advice.shownOnTerminal());
    EXPECT_TRUE(advice.terminalText().isEmpty());

    // Each part keeps its own terminal wording through the +. The first has none set, so it reads
    // the same in both; the second swaps " Press Update again." for " Run it again.".
    const LogLine joined = LogLine(QT_TRANSLATE_NOOP("Messages", "Update failed: %1."), { "crash" })
        + LogLine(QT_TRANSLATE_NOOP("Messages", " Press Update again.")).onTerminal(" Run it again.");
    EXPECT_EQ(joined.english(), "Update failed: crash. Press Update again.");
    EXPECT_EQ(joined.terminalText(), "Update failed: crash. Run it again.");
    EXPECT_TRUE(joined.shownOnTerminal());

    const LogLine plain = LogLine::verbatim(QStringLiteral("nrfutil says %1"));
    EXPECT_EQ(plain.terminalText(), plain.english());
}

} // namespace
