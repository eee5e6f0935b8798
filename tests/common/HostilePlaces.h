#pragma once

// What a test finds in place of one of our files or directories: links into a directory of the
// test's ("outside", holding a victim file and a victim directory that must come out untouched),
// FIFOs, someone else's files, files others may write. Shared by every owner of a file of ours.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hostile {

// Someone else: nobody on Debian.
inline constexpr uid_t otherUid = 65534;
inline const QByteArray victimText = "victim: must not change\n";

struct Place {
    const char *name;
    bool needsRoot; // chown to another user
    // Puts it at `path` (whose parent exists); `forged` is what a file there claims to hold.
    void (*plant)(const QString &path, const QByteArray &forged, const QString &outside);
};

inline void PrintTo(const Place &place, std::ostream *os)
{
    *os << place.name;
}

inline QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

inline void writeFile(const QString &path, const QByteArray &bytes, mode_t mode)
{
    const int fd = ::open(encoded(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    ASSERT_GE(fd, 0) << path.toStdString();
    ASSERT_EQ(::write(fd, bytes.constData(), std::size_t(bytes.size())), bytes.size());
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

// The victims the links point at: a 0644 file and a 0755 directory with one file in it.
inline void makeOutside(const QString &outside)
{
    ASSERT_TRUE(QDir().mkpath(outside + "/victimdir"));
    ASSERT_EQ(::chmod(encoded(outside + "/victimdir").constData(), 0755), 0);
    writeFile(outside + "/victim", victimText, 0644);
    writeFile(outside + "/victimdir/keep", victimText, 0644);
}

inline void expectVictimsUntouched(const QString &outside)
{
    struct stat st { };
    ASSERT_EQ(::lstat(encoded(outside + "/victim").constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    QFile victim(outside + "/victim");
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(victim.readAll(), victimText);
    ASSERT_EQ(::lstat(encoded(outside + "/victimdir").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the linked directory was chmod-ed";
    EXPECT_EQ(QDir(outside + "/victimdir").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { "keep" })
        << "something was written into the linked directory";
}

// A regular file of ours, closed to others, at `path` (not through a link).
inline void expectOurFile(const QString &path, mode_t mode = 0600)
{
    struct stat st { };
    ASSERT_EQ(::lstat(encoded(path).constData(), &st), 0) << path.toStdString();
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path.toStdString();
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, mode) << path.toStdString();
}

inline void expectOurDirectory(const QString &path)
{
    struct stat st { };
    ASSERT_EQ(::lstat(encoded(path).constData(), &st), 0) << path.toStdString();
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path.toStdString();
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path.toStdString();
}

// Where a file of ours should be.
inline std::vector<Place> filePlaces()
{
    return {
        { "SymlinkToFile", false,
            [](const QString &path, const QByteArray &, const QString &outside) {
                ASSERT_EQ(::symlink(encoded(outside + "/victim").constData(), encoded(path).constData()), 0);
            } },
        { "HardLinkToFile", false,
            [](const QString &path, const QByteArray &, const QString &outside) {
                ASSERT_EQ(::link(encoded(outside + "/victim").constData(), encoded(path).constData()), 0);
            } },
        { "ForeignOwner", true,
            [](const QString &path, const QByteArray &forged, const QString &) {
                writeFile(path, forged, 0644);
                ASSERT_EQ(::chown(encoded(path).constData(), otherUid, otherUid), 0);
            } },
        { "WorldWritable", false,
            [](const QString &path, const QByteArray &forged, const QString &) {
                writeFile(path, forged, 0666);
            } },
        { "Fifo", false,
            [](const QString &path, const QByteArray &, const QString &) {
                ASSERT_EQ(::mkfifo(encoded(path).constData(), 0600), 0);
            } },
        { "DirectoryInPlace", false,
            [](const QString &path, const QByteArray &forged, const QString &) {
                ASSERT_TRUE(QDir().mkpath(path));
                writeFile(path + "/inside", forged, 0600);
            } },
    };
}

// Where a directory of ours should be.
inline std::vector<Place> directoryPlaces()
{
    return {
        { "SymlinkedDirectory", false,
            [](const QString &path, const QByteArray &, const QString &outside) {
                ASSERT_EQ(
                    ::symlink(encoded(outside + "/victimdir").constData(), encoded(path).constData()), 0);
            } },
        { "ForeignDirectory", true,
            [](const QString &path, const QByteArray &, const QString &) {
                ASSERT_TRUE(QDir().mkpath(path));
                ASSERT_EQ(::chown(encoded(path).constData(), otherUid, otherUid), 0);
                ASSERT_EQ(::chmod(encoded(path).constData(), 0755), 0);
            } },
        { "WorldWritableDirectory", false,
            [](const QString &path, const QByteArray &, const QString &) {
                ASSERT_TRUE(QDir().mkpath(path));
                ASSERT_EQ(::chmod(encoded(path).constData(), 0777), 0);
            } },
        { "FileInPlace", false,
            [](const QString &path, const QByteArray &forged, const QString &) {
                writeFile(path, forged, 0600);
            } },
    };
}

inline std::string rowName(const ::testing::TestParamInfo<Place> &info)
{
    return info.param.name;
}

// Root can hand a file to someone else; an ordinary user cannot.
#define HOSTILE_SKIP_UNLESS_POSSIBLE(place)                                                                  \
    do {                                                                                                     \
        if ((place).needsRoot && ::geteuid() != 0)                                                           \
            GTEST_SKIP() << "only root can give a file to another user";                                     \
    } while (0)

} // namespace hostile
