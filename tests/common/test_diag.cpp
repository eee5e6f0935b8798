// Diagnostic lines: secrets redacted everywhere they go, this run's bounded record, and the
// rotating file that must never stop the program.
#include "Diag.h"
#include "DiagFile.h"
#include "HostilePlaces.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Secrets and recorded lines are state of the whole process, shared by the tests. The random part
// keeps one test's text from matching another's.
QString unique(const char *prefix)
{
    return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A file that can't be opened reads as empty, which would satisfy a check that something is
// absent. Pair such checks with one that expects content.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Follows links, unlike hostile::expectOurFile. The -1 for a failed stat can't equal a real mode.
int modeOf(const QString &path)
{
    struct stat st { };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Whatever reaches the real standard output while it exists.
class StdoutRedirect {
public:
    // An empty sink sends lines to standard output; the previous one is kept to be put back.
    // stdout is flushed before the switch so that text buffered earlier doesn't land in our file.
    StdoutRedirect()
        : m_previous(diag::setSink({}))
    {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        m_file = m_dir.filePath("stdout");
        const int fd = ::open(QFile::encodeName(m_file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutRedirect()
    {
        restore();
        diag::setSink(std::move(m_previous));
    }
    // Ends the redirection first, because that flushes the last buffered output into the file.
    // Lines printed after this call go to the real output.
    QByteArray text()
    {
        restore();
        return readAll(m_file);
    }

private:
    void restore()
    {
        // text() and the destructor both come here; the second call must not dup2 a closed
        // descriptor.
        if (m_saved < 0)
            return;
        // Has to come before dup2: whatever is still buffered would otherwise go to the real
        // output and be missing from text().
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    diag::Sink m_previous;
    QTemporaryDir m_dir;
    QString m_file;
    int m_saved = -1;
};

class DiagFileTest : public ::testing::Test {
protected:
    // The open file is process-wide, so it is closed here, before `tmp` deletes the directory and
    // before the next test starts its own.
    void TearDown() override { diag::stopFile(); }
    QString dir() const { return QDir(tmp.path()).filePath("state/corvellian-updater"); }
    QTemporaryDir tmp;
};

// Secrets ----------------------------------------------------------------------------------------

TEST_F(DiagFileTest, SecretsNeverLeaveInAnyChannel)
{
    ASSERT_TRUE(diag::startFile({ dir() }));
    // Shaped like the real ones: a key id, a secret with characters URL encoding changes, a
    // session token, a password-hash setting.
    const QString keyId = unique("AKIA");
    const QString secret = unique("wJqjp/PSlzWRFO+P1GESXR/") + "=";
    const QString token = unique("FwoGZXIvYXdzE") + "//////////+token";
    const QString hash = "pbkdf2-sha256$600000$" + unique("salt") + "$" + unique("digest");
    for (const QString &s : { keyId, secret, token, hash })
        diag::registerSecret(s);
    const QString encodedSecret = QString::fromLatin1(QUrl::toPercentEncoding(secret));
    // Guards the test itself: were the two forms equal, the check for the encoded one would prove
    // nothing. Only the plain form was registered.
    ASSERT_NE(encodedSecret, secret);

    // These hold six secrets: one, two (plain and encoded), two and one. They are logged twice,
    // once to standard output and once to the capture, so the file must end up with twelve marks.
    const QStringList written { "key " + keyId, "secret " + secret + " in " + encodedSecret,
        "Authorization: Credential=" + keyId + "/20261215, X-Amz-Security-Token=" + token,
        "setting " + hash };
    QByteArray printed;
    QStringList captured;
    {
        StdoutRedirect out;
        for (const QString &l : written)
            diag::line(l);
        printed = out.text();
    }
    {
        diag::Capture capture;
        for (const QString &l : written)
            diag::line(l);
        captured = capture.lines();
    }
    const QByteArray file = readAll(QDir(dir()).filePath("diagnostics.log"));
    const QString record = diag::recentLines().join('\n');

    ASSERT_EQ(captured.size(), written.size());
    EXPECT_EQ(captured[0], "key [redacted]");
    EXPECT_EQ(captured[1], "secret [redacted] in [redacted]");
    EXPECT_TRUE(printed.contains("key [redacted]\n")) << printed.toStdString();
    for (const QString &s : { keyId, secret, encodedSecret, token, hash }) {
        SCOPED_TRACE(s.toStdString());
        EXPECT_FALSE(printed.contains(s.toUtf8()));
        EXPECT_FALSE(captured.join('\n').contains(s));
        EXPECT_FALSE(file.contains(s.toUtf8()));
        EXPECT_FALSE(record.contains(s));
        // The brackets touch the secret on both sides, so it must be found inside a longer word
        // too, and its neighbours must survive.
        EXPECT_EQ(diag::scrub("[" + s + "]"), "[[redacted]]");
    }
    // The lines themselves did arrive everywhere.
    EXPECT_EQ(file.count("[redacted]"), 2 * 6);
    EXPECT_TRUE(record.contains("setting [redacted]"));
}

TEST(DiagSecrets, LongestSecretReplacedWhole)
{
    const QString inner = unique("inner");
    const QString outer = "x" + inner + "y";
    // The shorter one is registered first on purpose. Replacing in order of registration would
    // turn `outer` into "x[redacted]y" and give away its ends.
    diag::registerSecret(inner);
    diag::registerSecret(outer);
    diag::registerSecret(QString()); // ignored, or every gap would match
    EXPECT_EQ(diag::scrub("a " + outer + " b " + inner), "a [redacted] b [redacted]");
    EXPECT_EQ(diag::scrub("nothing here"), "nothing here");
}

// This run's record ------------------------------------------------------------------------------

TEST(DiagRecord, KeepsTheNewestLinesWithinBothBounds)
{
    diag::Capture quiet;
    const QString tag = unique("n");
    // One hundred lines more than the record holds: numbers 0 to 99 fall out, so the oldest left
    // is 100 and the newest is the limit plus 99. Lines of earlier tests are pushed out as well.
    for (int i = 0; i < diag::recentLineLimit + 100; ++i)
        diag::line(tag + QString::number(i));
    QStringList kept = diag::recentLines();
    ASSERT_EQ(kept.size(), diag::recentLineLimit);
    EXPECT_EQ(kept.front(), tag + "100");
    EXPECT_EQ(kept.back(), tag + QString::number(diag::recentLineLimit + 99));

    // Long lines reach the character bound long before the line bound.
    const QString big(60000, QLatin1Char('b'));
    // Forty lines of just over 60000 characters make about 2.4 million in total.
    for (int i = 0; i < 40; ++i)
        diag::line(QString::number(i) + big);
    kept = diag::recentLines();
    qsizetype chars = 0;
    for (const QString &l : kept)
        chars += l.size();
    EXPECT_LE(chars, diag::recentCharLimit);
    // Dropping stops as soon as the rest fits, so the record can fall short of its bound by at
    // most about one line, here 60002 characters.
    EXPECT_GT(chars, diag::recentCharLimit - 61000);
    EXPECT_EQ(kept.back(), "39" + big);
    EXPECT_LT(kept.size(), 40);

    // One enormous line is cut, not kept whole.
    diag::line(QString(diag::keptLineLimit * 3, QLatin1Char('h')));
    EXPECT_LE(diag::recentLines().back().size(), diag::keptLineLimit + 16);
    // The cut applies to the record; the sink still gets the line at full length.
    EXPECT_EQ(quiet.lines().back().size(), diag::keptLineLimit * 3);
}

// The file ---------------------------------------------------------------------------------------

TEST_F(DiagFileTest, PrivateTimeStampedLines)
{
    diag::Capture quiet;
    ASSERT_TRUE(diag::startFile({ dir() }));
    EXPECT_EQ(diag::filePath(), QDir(dir()).filePath("diagnostics.log"));
    diag::line("first");
    diag::line("second");
    EXPECT_EQ(modeOf(dir()), 0700);
    EXPECT_EQ(modeOf(diag::filePath()), 0600);
    const QList<QByteArray> lines = readAll(diag::filePath()).split('\n');
    // Two lines, each ended by a newline, split into three parts, the last one empty.
    ASSERT_EQ(lines.size(), 3);
    const QRegularExpression stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} (first|second)$)");
    EXPECT_TRUE(stamped.match(QString::fromUtf8(lines[0])).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(" second"));
    // Compares the whole last element, so it also shows that the sink gets lines without the time
    // stamp.
    EXPECT_TRUE(quiet.lines().endsWith("second"));

    // A second run appends; a file left with loose rights is made private again.
    diag::stopFile();
    ASSERT_EQ(::chmod(QFile::encodeName(QDir(dir()).filePath("diagnostics.log")).constData(), 0644), 0);
    ASSERT_TRUE(diag::startFile({ dir() }));
    diag::line("third");
    // Two lines from the first run and one from the second: reopening neither truncates the file
    // nor adds a line of its own.
    EXPECT_EQ(readAll(diag::filePath()).count('\n'), 3);
    EXPECT_EQ(modeOf(diag::filePath()), 0600);
}

TEST_F(DiagFileTest, RotatesAtTheSizeBoundKeepingThreeFiles)
{
    diag::Capture quiet;
    constexpr qint64 bound = 2000;
    ASSERT_TRUE(diag::startFile({ dir(), bound, 3 }));
    // About 60 bytes a line with its time stamp: 400 lines fill a dozen files' worth.
    for (int i = 0; i < 400; ++i)
        diag::line(
            QStringLiteral("line %1 ").arg(i, 4, 10, QLatin1Char('0')) + QString(30, QLatin1Char('.')));

    const QStringList files = QDir(dir()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files, QStringList({ "diagnostics.log", "diagnostics.log.1", "diagnostics.log.2" }));
    QByteArray all;
    // A higher suffix means an older file, so this order puts the text back into the order of
    // writing.
    for (const char *name : { "diagnostics.log.2", "diagnostics.log.1", "diagnostics.log" }) {
        const QString path = QDir(dir()).filePath(name);
        const QByteArray text = readAll(path);
        SCOPED_TRACE(name);
        EXPECT_LE(text.size(), bound);
        // Rotated files were full: the next line would not have fitted.
        if (QLatin1String(name) != QLatin1String("diagnostics.log")) {
            EXPECT_GT(text.size(), bound - 100);
        }
        EXPECT_TRUE(text.endsWith('\n'));
        EXPECT_EQ(modeOf(path), 0600);
        all += text;
    }
    // Oldest to newest across the files, without gaps, ending with the last line.
    const QRegularExpression number(R"(line (\d{4}))");
    // The first number found is taken as it is, since the oldest lines are gone by then; from
    // there each must be one higher.
    int previous = -1;
    for (const QByteArray &l : all.split('\n')) {
        if (l.isEmpty())
            continue;
        const int n = number.match(QString::fromUtf8(l)).captured(1).toInt();
        if (previous >= 0) {
            EXPECT_EQ(n, previous + 1);
        }
        previous = n;
    }
    EXPECT_EQ(previous, 399);
    // Ordinary rotation is silent: a notice is for trouble.
    EXPECT_TRUE(quiet.lines().filter("Diagnostics file").isEmpty());
}

TEST_F(DiagFileTest, WholeLinesFromManyThreads)
{
    diag::Capture quiet;
    // 800 lines of under 50 bytes stay far below 1 MiB, so there is no rotation and one file holds
    // them all.
    ASSERT_TRUE(diag::startFile({ dir(), 1 << 20, 3 }));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                diag::line(QStringLiteral("thread %1 line %2 end").arg(t).arg(i));
        });
    for (auto &t : threads)
        t.join();
    const QList<QByteArray> lines = readAll(diag::filePath()).split('\n');
    // Four threads with 200 lines each, plus the empty part after the last newline.
    ASSERT_EQ(lines.size(), 801);
    // Anchored at both ends, so two lines mixed together or one torn apart fail to match.
    const QRegularExpression whole(R"(^\S+ thread \d line \d+ end$)");
    for (const QByteArray &l : lines.mid(0, 800))
        ASSERT_TRUE(whole.match(QString::fromUtf8(l)).hasMatch()) << l.toStdString();
}

struct BrokenPlace {
    const char *name;
    // Spoils the temporary directory; returns the directory to log into.
    std::function<QString(const QString &tmp)> spoil;
    bool opens; // the file opens, then the first write fails
};

class DiagFileFailure : public ::testing::TestWithParam<BrokenPlace> {
protected:
    // The size limit and the signal's handling belong to the whole process, so both are saved for
    // TearDown. By default SIGXFSZ kills the process; when it is ignored, a write past the limit
    // fails with EFBIG, an error the code under test can handle.
    void SetUp() override
    {
        ::getrlimit(RLIMIT_FSIZE, &m_limit);
        m_xfsz = std::signal(SIGXFSZ, SIG_IGN);
    }
    void TearDown() override
    {
        // The order matters: the file is closed while the limit and the ignored signal are still
        // in force, and the signal gets its old handling back only after the limit is lifted.
        diag::stopFile();
        ::setrlimit(RLIMIT_FSIZE, &m_limit);
        std::signal(SIGXFSZ, m_xfsz);
    }
    QTemporaryDir tmp;

private:
    struct rlimit m_limit { };
    void (*m_xfsz)(int) = SIG_DFL;
};

TEST_P(DiagFileFailure, NeverFatalAndSaidOnce)
{
    // Spoiling comes before startFile, so that "disk_full" already has its limit when the file is
    // opened.
    const QString target = GetParam().spoil(tmp.path());
    diag::Capture capture;
    EXPECT_EQ(diag::startFile({ target }), GetParam().opens);
    diag::line("still here");
    diag::line("and here");
    const QStringList lines = capture.lines();
    const QStringList about = lines.filter("Diagnostics file");
    // One notice, whether opening failed or the first write did, and the second line must not
    // repeat it. It is an ASSERT because about[0] is used below.
    ASSERT_EQ(about.size(), 1) << lines.join('|').toStdString();
    EXPECT_TRUE(lines.contains("still here"));
    EXPECT_TRUE(lines.contains("and here"));
    // An empty path is how diag says that no file is in use, even after one that opened was
    // dropped.
    EXPECT_EQ(diag::filePath(), QString());
    EXPECT_TRUE(diag::recentLines().contains(about[0]));
}

INSTANTIATE_TEST_SUITE_P(Places, DiagFileFailure,
    ::testing::Values(BrokenPlace { "state_dir_is_a_file",
                          [](const QString &tmp) {
                              // A regular file stands where a parent directory is needed, so the
                              // directory below it can't be made.
                              QFile f(tmp + "/state");
                              (void)f.open(QIODevice::WriteOnly);
                              return tmp + "/state/corvellian-updater";
                          },
                          false },
        BrokenPlace { "no_directory_at_all", [](const QString &) { return QString(); }, false },
        // A full disk (the size limit stands in for it): the file opens, the first write fails
        // and the file is dropped.
        BrokenPlace { "disk_full",
            [](const QString &tmp) {
                QDir(tmp).mkpath("full");
                struct rlimit limit { };
                ::getrlimit(RLIMIT_FSIZE, &limit);
                // Lowering just the soft limit lets an ordinary user raise it again in TearDown.
                // At zero a file can still be created, but not one byte written to it.
                limit.rlim_cur = 0;
                ::setrlimit(RLIMIT_FSIZE, &limit);
                return tmp + "/full";
            },
            true }),
    [](const auto &info) { return std::string(info.param.name); });

// Something planted where the file or its directory should be: never written through, moved
// aside with one line, and the file is ours again.
class DiagFileHostile : public ::testing::TestWithParam<std::pair<hostile::Place, bool>> {
protected:
    void TearDown() override { diag::stopFile(); }
    QTemporaryDir tmp;
};

TEST_P(DiagFileHostile, IsMovedAsideWithOneLineAndTheFileIsOurs)
{
    // The flag tells whether the place goes in the log file's position or in that of its
    // directory.
    const auto &[place, atFile] = GetParam();
    HOSTILE_SKIP_UNLESS_POSSIBLE(place);
    const QString outside = tmp.path() + "/outside";
    const QString dir = tmp.path() + "/state/corvellian-updater";
    hostile::makeOutside(outside);
    // For a directory row just the parent is made, because the place itself has to take the name
    // `dir`.
    ASSERT_TRUE(QDir().mkpath(atFile ? dir : tmp.path() + "/state"));
    place.plant(atFile ? dir + "/diagnostics.log" : dir, "forged\n", outside);

    // Created before startFile, since that call is where the notice is expected.
    diag::Capture capture;
    ASSERT_TRUE(diag::startFile({ dir }));
    diag::line("after");
    const QStringList about = capture.lines().filter("Diagnostics file");
    EXPECT_EQ(about.size(), 1) << capture.lines().join('|').toStdString();
    EXPECT_EQ(diag::filePath(), dir + "/diagnostics.log");
    diag::stopFile();
    const QByteArray text = readAll(dir + "/diagnostics.log");
    EXPECT_TRUE(text.endsWith(" after\n")) << text.toStdString();
    // The planted content must not be carried over into the new file, as appending to it would do.
    EXPECT_FALSE(text.contains("forged"));
    hostile::expectOurDirectory(dir);
    hostile::expectOurFile(dir + "/diagnostics.log");
    hostile::expectVictimsUntouched(outside);
}

std::vector<std::pair<hostile::Place, bool>> diagPlaces()
{
    std::vector<std::pair<hostile::Place, bool>> rows;
    for (const auto &p : hostile::filePlaces())
        rows.emplace_back(p, true);
    // Both lists feed one suite whose test names come from Place::name alone, so the names must
    // differ across them.
    for (const auto &p : hostile::directoryPlaces())
        rows.emplace_back(p, false);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Places, DiagFileHostile, ::testing::ValuesIn(diagPlaces()),
    [](const auto &info) { return std::string(info.param.first.name); });

// Rotation renames inside our directory: a link planted as an old file is moved, not followed.
TEST_F(DiagFileTest, RotationNeverWritesThroughAPlantedLink)
{
    const QString outside = tmp.path() + "/outside";
    hostile::makeOutside(outside);
    diag::Capture quiet;
    ASSERT_TRUE(diag::startFile({ dir(), 300, 3 }));
    // Planted after startFile, under the name that the first rotation will want for the full log.
    ASSERT_EQ(::symlink(hostile::encoded(outside + "/victim").constData(),
                  hostile::encoded(dir() + "/diagnostics.log.1").constData()),
        0);
    // Lines of 62 or 63 bytes fit four to a file of 300, so 40 lines fill ten files and both old
    // names are replaced several times. rename() acts on a link itself, not on its target.
    for (int i = 0; i < 40; ++i)
        diag::line(QStringLiteral("line %1 ").arg(i) + QString(30, QLatin1Char('.')));
    diag::stopFile();
    hostile::expectVictimsUntouched(outside);
    // This check uses lstat, so a link still sitting under the name would fail it even if its
    // target looked right.
    hostile::expectOurFile(dir() + "/diagnostics.log.1");
    hostile::expectOurFile(dir() + "/diagnostics.log.2");
}

TEST(DiagFileRights, UnwritableDirectoryIsNotFatal)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any directory; run as an ordinary user to check this";
    QTemporaryDir tmp;
    const QString locked = tmp.filePath("locked");
    ASSERT_TRUE(QDir().mkpath(locked));
    // Without the write bit no entry can be made inside, so startFile can't create its directory.
    // The mode is restored at the end so that `tmp` can be deleted.
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0500), 0);
    diag::Capture capture;
    EXPECT_FALSE(diag::startFile({ locked + "/corvellian-updater" }));
    diag::line("carries on");
    EXPECT_EQ(capture.lines().filter("Diagnostics file").size(), 1);
    EXPECT_TRUE(capture.lines().contains("carries on"));
    ::chmod(QFile::encodeName(locked).constData(), 0700);
}

struct StateDirCase {
    const char *name;
    QString xdg, home, expected;
};

class StateDirectory : public ::testing::TestWithParam<StateDirCase> { };

TEST_P(StateDirectory, XdgRuleWithHomeFallback)
{
    QProcessEnvironment env;
    // A null string stands for an unset variable, while "" is not null and is inserted as an empty
    // value.
    if (!GetParam().xdg.isNull())
        env.insert("XDG_STATE_HOME", GetParam().xdg);
    // HOME is taken from the environment passed in, so the expected paths don't depend on who runs
    // the test.
    env.insert("HOME", GetParam().home);
    EXPECT_EQ(diag::stateDirectory(env), GetParam().expected);
}

// With a relative home there is nothing to fall back on, and the result is empty. That is the
// directory startFile refuses in the "no_directory_at_all" row above.
INSTANTIATE_TEST_SUITE_P(Env, StateDirectory,
    ::testing::Values(StateDirCase { "xdg", "/x/state", "/home/u", "/x/state/corvellian-updater" },
        StateDirCase { "unset", QString(), "/home/u", "/home/u/.local/state/corvellian-updater" },
        StateDirCase { "empty", "", "/home/u", "/home/u/.local/state/corvellian-updater" },
        // Relative values are invalid under the XDG rules and are ignored.
        StateDirCase { "relative", "state", "/home/u", "/home/u/.local/state/corvellian-updater" },
        StateDirCase { "relative_home", QString(), "home", "" }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
