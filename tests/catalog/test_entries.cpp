/*
 * Pins down how one stored object becomes a catalog entry: the prefix and tag each device type
 * maps to, the metadata admitted for it, the keys that are folder markers, and the fields a built
 * entry ends up with. Layout and admission run as value-parameterized tables, where one row is one
 * test; the rest are plain tests. The tests share no state, so they can run in any order, and the
 * one that reads log lines holds its own capture.
 */
#include "AppState.h"
#include "Diag.h"
#include "StoreLayout.h"

#include <gtest/gtest.h>

namespace {

TEST(AwsObject, FreshEntryStandsForNoImage)
{
    // A default-made holder must already own an entry, because the lines below dereference it with
    // no null check.
    const aws_object e;
    EXPECT_FALSE(e->loaded);
    EXPECT_EQ(e->type, DeviceTypes::None);
    EXPECT_TRUE(e->version.isEmpty());
    EXPECT_TRUE(e->filename.isEmpty());
    EXPECT_TRUE(e->releaseType.isEmpty());
}

TEST(AwsObject, CopiesShareOneEntry)
{
    aws_object listed;
    const aws_object selected = listed; // as the view model's holders do
    // The writes come after the copy was taken. A holder that copied deeply would still show an
    // empty version and loaded == false through selected.
    listed->version = QStringLiteral("1.8");
    listed->loaded = true;
    EXPECT_EQ(selected->version, QStringLiteral("1.8"));
    EXPECT_TRUE(selected->loaded);
    EXPECT_TRUE(selected.sameEntry(listed));
    EXPECT_FALSE(aws_object().sameEntry(aws_object())); // fresh entries are distinct
}

struct LayoutCase {
    DeviceTypes type;
    bool listed;
    const char *prefix;
    const char *tag;
};

class Layout : public ::testing::TestWithParam<LayoutCase> { };

TEST_P(Layout, GivesPrefixAndTag)
{
    const auto &c = GetParam();
    const auto layout = storeLayout(c.type);
    // Presence must match before anything is dereferenced. Past this line an absent layout is the
    // expected result, so the early return is a pass, and prefix and tag of such a row are not
    // compared.
    ASSERT_EQ(layout.has_value(), c.listed);
    if (!layout)
        return;
    EXPECT_EQ(layout->prefix, QString::fromLatin1(c.prefix));
    EXPECT_EQ(layout->deviceTag, QString::fromLatin1(c.tag));
}

// An empty prefix is not the same as no layout: DFU has a layout whose prefix is empty, while None
// has no layout at all.
INSTANTIATE_TEST_SUITE_P(Table, Layout,
    ::testing::Values(LayoutCase { DeviceTypes::None, false, "", "" },
        LayoutCase { DeviceTypes::Corvellian, true, "corvellian_v", "corvellian" },
        LayoutCase { DeviceTypes::Tessaline, true, "tessaline_update_V", "tessaline" },
        LayoutCase { DeviceTypes::DFU, true, "", "dfu" }));

struct AdmitCase {
    const char *name;
    DeviceTypes type;
    ObjectMetadata metadata;
    bool devMode;
    bool admitted;
};

class Admission : public ::testing::TestWithParam<AdmitCase> { };

TEST_P(Admission, FollowsTheRule)
{
    const auto &c = GetParam();
    EXPECT_EQ(admits(c.metadata, c.type, c.devMode), c.admitted);
}

// Passing nullptr leaves the key out, while "" inserts it with an empty value. So meta(nullptr,
// "release") has no device tag, but meta("", "release") has an empty one, which None must still
// refuse.
ObjectMetadata meta(const char *device, const char *release, const char *version = "1.0")
{
    ObjectMetadata m;
    if (device)
        m.insert(QStringLiteral("corvellian_device"), QString::fromUtf8(device));
    if (release)
        m.insert(QStringLiteral("release_type"), QString::fromUtf8(release));
    if (version)
        m.insert(QStringLiteral("version"), QString::fromUtf8(version));
    return m;
}

// Rows that expect a refusal for their release type have devMode on, except InternalDevModeOff, so
// they show that developer mode lifts the bar for "internal" alone. Names become test name
// suffixes and must stay unique, made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, Admission,
    ::testing::Values(
        AdmitCase { "Release", DeviceTypes::Corvellian, meta("corvellian", "release"), false, true },
        AdmitCase { "BetaWithDevModeOff", DeviceTypes::Corvellian, meta("corvellian", "beta"), false, true },
        AdmitCase {
            "InternalDevModeOff", DeviceTypes::Corvellian, meta("corvellian", "internal"), false, false },
        AdmitCase {
            "InternalDevModeOn", DeviceTypes::Corvellian, meta("corvellian", "internal"), true, true },
        AdmitCase { "OtherReleaseType", DeviceTypes::Corvellian, meta("corvellian", "nightly"), true, false },
        AdmitCase { "ReleaseTypeCase", DeviceTypes::Corvellian, meta("corvellian", "Release"), true, false },
        AdmitCase { "NoReleaseType", DeviceTypes::Corvellian, meta("corvellian", nullptr), true, false },
        AdmitCase { "TagCaseDiffers", DeviceTypes::Corvellian, meta("Corvellian", "release"), false, false },
        AdmitCase { "OtherDevice", DeviceTypes::Corvellian, meta("tessaline", "release"), false, false },
        AdmitCase { "NoTag", DeviceTypes::Tessaline, meta(nullptr, "release"), false, false },
        AdmitCase { "EmptyMetadata", DeviceTypes::DFU, ObjectMetadata {}, true, false },
        AdmitCase {
            "NoVersionStillAdmitted", DeviceTypes::DFU, meta("dfu", "release", nullptr), false, true },
        AdmitCase { "Tessaline", DeviceTypes::Tessaline, meta("tessaline", "beta"), false, true },
        AdmitCase { "NoneAdmitsNothing", DeviceTypes::None, meta("", "release"), true, false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FolderMarker, OnlyKeysEndingInSlash)
{
    EXPECT_TRUE(isFolderMarker(QStringLiteral("corvellian_v/")));
    EXPECT_TRUE(isFolderMarker(QStringLiteral("/")));
    EXPECT_FALSE(isFolderMarker(QStringLiteral("a/b.zip")));
    // A null string has no last character to look at and must simply give false.
    EXPECT_FALSE(isFolderMarker(QString()));
}

TEST(BuildEntry, FillsFieldsAndWritesReleaseTypeLine)
{
    // The capture has to exist before buildEntry runs, or its line would be missed. The whole list
    // is compared at the end, so an additional line fails the test too.
    diag::Capture capture;
    const aws_object e = buildEntry(QStringLiteral("tessaline_update_V2.1.zip"),
        meta("tessaline", "beta", "2.1"), DeviceTypes::Tessaline);
    EXPECT_TRUE(e->loaded);
    EXPECT_EQ(e->type, DeviceTypes::Tessaline);
    EXPECT_EQ(e->version, QStringLiteral("2.1"));
    EXPECT_EQ(e->filename, QStringLiteral("tessaline_update_V2.1.zip"));
    EXPECT_EQ(e->releaseType, QStringLiteral("beta"));
    EXPECT_EQ(capture.lines(), QStringList { QStringLiteral("Release Type: beta") });
}

} // namespace
