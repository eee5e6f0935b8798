// Where the app looks for its resources on each platform, from the executable's directory.
#include "DirectoryResources.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <ostream>

// gtest finds PrintTo by argument-dependent lookup, so this overload has to stand in QString's own
// global namespace; inside the unnamed namespace below it would not be found. The quotes keep an
// empty path visible in a failure message.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

struct LayoutCase {
    const char *name;
    // Passed in as data, not taken from the build, so the rules of the three platforms are checked
    // on whichever one runs the tests.
    ResourceLayout layout;
    QString executableDir;
    // Empty when executableDir is empty: an unknown executable must not yield a path relative to
    // nowhere.
    QString resources;
};

class ResourceLocation : public ::testing::TestWithParam<LayoutCase> { };

} // namespace

TEST_P(ResourceLocation, UsualPlaceBesideTheExecutable)
{
    EXPECT_EQ(resourceDirectoryFor(GetParam().layout, GetParam().executableDir), GetParam().resources);
}

// The Linux rule steps from the bin directory to its sibling lib, so /opt/corvellian/bin/ gives
// /opt/corvellian/lib/corvellian-updater. The rows ending in a slash check that it neither counts
// as a directory level nor survives into the result.
INSTANTIATE_TEST_SUITE_P(Layouts, ResourceLocation,
    ::testing::Values(LayoutCase { "linuxUsr", ResourceLayout::Linux, QStringLiteral("/usr/bin"),
                          QStringLiteral("/usr/lib/corvellian-updater") },
        LayoutCase { "linuxOtherPrefix", ResourceLayout::Linux, QStringLiteral("/opt/corvellian/bin/"),
            QStringLiteral("/opt/corvellian/lib/corvellian-updater") },
        LayoutCase { "macBundle", ResourceLayout::MacBundle,
            QStringLiteral("/Applications/Corvellian Updater.app/Contents/MacOS"),
            QStringLiteral("/Applications/Corvellian Updater.app/Contents/Resources") },
        LayoutCase { "macBundleTrailingSlash", ResourceLayout::MacBundle,
            QStringLiteral("/Users/a/Apps/Corvellian Updater.app/Contents/MacOS/"),
            QStringLiteral("/Users/a/Apps/Corvellian Updater.app/Contents/Resources") },
        LayoutCase { "windows", ResourceLayout::Windows,
            QStringLiteral("C:/Program Files/Corvellian Updater"),
            QStringLiteral("C:/Program Files/Corvellian Updater") },
        LayoutCase { "windowsTrailingSlash", ResourceLayout::Windows,
            QStringLiteral("C:/Program Files/Corvellian Updater/"),
            QStringLiteral("C:/Program Files/Corvellian Updater") },
        LayoutCase { "unknownExecutable", ResourceLayout::Linux, QString(), QString() },
        LayoutCase { "unknownExecutableMac", ResourceLayout::MacBundle, QString(), QString() }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ResourceLocation, ThisExecutableFindsItsResourcesTheLinuxWay)
{
    // A value inherited from the shell would win over the computed place.
    qunsetenv("CORVELLIAN_RESOURCES_DIR");
    // On Linux this link points to the running binary; canonicalPath() resolves it and drops the
    // file name.
    const QString exeDir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    EXPECT_EQ(DirectoryResources::forThisExecutable().directory(),
        QDir::cleanPath(exeDir + QStringLiteral("/../lib/corvellian-updater")));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    qputenv("CORVELLIAN_RESOURCES_DIR", dir.path().toLocal8Bit());
    EXPECT_EQ(DirectoryResources::forThisExecutable().directory(), dir.path()) << "the override wins";
    // The environment belongs to the whole process, so later tests would otherwise inherit the
    // override.
    qunsetenv("CORVELLIAN_RESOURCES_DIR");
}
