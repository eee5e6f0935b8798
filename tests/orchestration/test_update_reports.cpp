// Reports to the store on the in-memory store: the key's path segments, the queue (bound, one
// entry per key, corrupt file, owner-only), sending (exactly once, refused then accepted), reading
// back (oversized and malformed skipped) and the per-version sums.
#include "FakeObjectStore.h"
#include "StoreReports.h"
#include "UpdateReports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using storereports::reportKey;
using storereports::reportSegment;

// Checks how finished runs become reports in the store and come back as sums. reportOf turns a
// history record into a key and a body, ReportQueue keeps them as lines of a file, and
// ReportUploader puts them to the store when flushed. fetchReports later lists the days and gets
// the objects, and summarizeReports adds up their bodies. The in-memory store records its calls
// and can fail one by its number, so tests that do this fetch one at a time to keep the order
// fixed. Records share a fixed minute, which leaves serial, station and second to tell their keys
// apart.
HistoryRecord record(const QString &station, const QString &serial, const QString &target,
    const QString &outcome, int second = 0)
{
    HistoryRecord r;
    r.time = QDateTime(QDate(2026, 3, 14), QTime(9, 26, second, 500), Qt::UTC);
    r.appVersion = QStringLiteral("1.0.0");
    r.station = station;
    r.type = QStringLiteral("Corvellian");
    r.serial = serial;
    r.versionBefore = QStringLiteral("1.7");
    r.target = target;
    r.outcome = outcome;
    r.cause = QStringLiteral("none");
    r.durationMs = 1234;
    return r;
}

// A queue file's line, as the queue writes them.
QByteArray queueLine(const QueuedReport &r)
{
    QJsonObject o;
    o.insert(QStringLiteral("key"), r.key);
    o.insert(QStringLiteral("body"), QString::fromUtf8(r.body));
    // The compact form has no line breaks of its own, and JSON escapes those inside strings, so an
    // entry always fills exactly one line.
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

StoreError denied()
{
    // This one refusal serves for uploads, downloads and listings, so the tests can recognise it
    // by its kind.
    return { QStringLiteral("AccessDenied: Access Denied"), 403, StoreErrorKind::Denied };
}

// One name as it may come from settings or a device, and the path segment it must turn into.
struct SegmentRow {
    const char *name;
    QString input;
    QString segment;
};

class Segments : public ::testing::TestWithParam<SegmentRow> { };

TEST_P(Segments, NoSlashNoDotDotBoundedAndReadable)
{
    const SegmentRow &row = GetParam();
    const QString s = reportSegment(row.input);
    EXPECT_EQ(s, row.segment);
    EXPECT_FALSE(s.contains(u'/'));
    EXPECT_FALSE(s.isEmpty());
    EXPECT_NE(s, QLatin1String("."));
    EXPECT_NE(s, QLatin1String(".."));
    // The limit counts characters before encoding. A character takes at most 4 bytes in UTF-8 and
    // each byte at most 3 characters as "%XX". With the 64 characters seen in the Long row that
    // makes 3 * 4 * 64 = 768.
    EXPECT_LE(s.size(), 3 * 4 * storereports::maxSegmentChars);
    // Letters, digits and these four marks are all that may appear, so a query sign, a space or a
    // control character has to be encoded.
    for (const QChar c : s)
        EXPECT_TRUE(c.isLetterOrNumber() || QStringLiteral("-_.%").contains(c)) << qPrintable(s);
    // Decoding gives the name back (as cut): two names never share a segment.
    if (row.input.size() <= storereports::maxSegmentChars && !row.input.isEmpty()
        && row.input != QLatin1String(".") && row.input != QLatin1String("..")) {
        EXPECT_EQ(QString::fromUtf8(QByteArray::fromPercentEncoding(s.toUtf8())), row.input);
    }
}

// Encoding works on UTF-8 bytes: the umlaut is two bytes and gives %C3%BC, the emoji is four and
// gives four escapes. In LongCutBeforePair the emoji takes two UTF-16 units, at positions 64 and
// 65. A cut at 64 would split the pair, so the segment ends after 63 characters.
INSTANTIATE_TEST_SUITE_P(Table, Segments,
    ::testing::Values(SegmentRow { "Plain", "lab-2.bench_A", "lab-2.bench_A" },
        SegmentRow { "Slash", "../etc/passwd", "..%2Fetc%2Fpasswd" }, SegmentRow { "DotDot", "..", "%2E%2E" },
        SegmentRow { "Dot", ".", "%2E" }, SegmentRow { "Empty", "", "_" },
        SegmentRow { "Percent", "100%", "100%25" }, SegmentRow { "Space", "lab 2", "lab%202" },
        SegmentRow { "Backslash", "a\\b", "a%5Cb" },
        SegmentRow { "Control", QStringLiteral("a\nb\tc"), "a%0Ab%09c" },
        SegmentRow { "Umlaut", QStringLiteral("Prüfplatz"), "Pr%C3%BCfplatz" },
        SegmentRow { "Emoji", QStringLiteral("a\U0001F600"), "a%F0%9F%98%80" },
        SegmentRow { "Query", "a?b#c&d", "a%3Fb%23c%26d" },
        SegmentRow { "Long", QString(200, u'x'), QString(64, u'x') },
        SegmentRow {
            "LongCutBeforePair", QString(63, u'x') + QStringLiteral("\U0001F600"), QString(63, u'x') }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReportKey, DatedInUtcWithStationAndSerialAsSegments)
{
    // Half past midnight on 1 January at one hour ahead of UTC is 23:30 on 31 December 2025. Day,
    // month and year of the key all differ from the local date.
    const QDateTime local = QDateTime(QDate(2026, 1, 1), QTime(0, 30), QTimeZone(3600));
    EXPECT_EQ(reportKey(local, QStringLiteral("lab/2"), QStringLiteral("00A1")),
        QStringLiteral("reports/2025/12/31/lab%2F2/20251231T233000.000Z-00A1.json"));
    // The five slashes separate "reports", year, month, day, station and file name. A slash let
    // through from the serial would make a sixth.
    EXPECT_EQ(reportKey(local, QStringLiteral(".."), QStringLiteral("../x")).count(u'/'), 5);
}

// A station name with a line break or another control character in the settings file is a
// station of its own: its reports never share a key with the name without it.
struct StationRow {
    const char *name;
    QString station;
    QString segment;
};

class StationKeys : public ::testing::TestWithParam<StationRow> { };

// The name goes through a real settings file, so this covers both reading it back unchanged and
// encoding it in the key.
TEST_P(StationKeys, ControlCharactersAreEncodedNotDropped)
{
    const StationRow &row = GetParam();
    QTemporaryDir dir;
    const QString conf = dir.filePath(QStringLiteral("settings.conf"));
    {
        // QSettings writes its changes when it is destroyed. The inner block ends its life before
        // stationName opens the same file.
        QSettings settings(conf, QSettings::IniFormat);
        settings.setValue(QStringLiteral("reports/station"), row.station);
    }
    const QString station = UpdateHistory::stationName(conf);
    EXPECT_EQ(station, row.station);
    const QString key
        = reportOf(record(station, QStringLiteral("00A1"), QStringLiteral("1.8"), QStringLiteral("verified")))
              .key;
    // Counted from 0, the parts are "reports", year, month, day and then the station, hence index
    // 4.
    EXPECT_EQ(key.section(u'/', 4, 4), row.segment);
    // "abc" is what each row's name would be if its control character were dropped. Equal keys
    // would let one station's report overwrite the other's.
    EXPECT_NE(key,
        reportOf(record(QStringLiteral("abc"), QStringLiteral("00A1"), QStringLiteral("1.8"),
                     QStringLiteral("verified")))
            .key);
}

INSTANTIATE_TEST_SUITE_P(Settings, StationKeys,
    ::testing::Values(StationRow { "newline", QStringLiteral("a\nbc"), QStringLiteral("a%0Abc") },
        StationRow { "carriageReturn", QStringLiteral("a\rbc"), QStringLiteral("a%0Dbc") },
        StationRow { "trailingNewline", QStringLiteral("abc\n"), QStringLiteral("abc%0A") },
        StationRow { "tab", QStringLiteral("a\tbc"), QStringLiteral("a%09bc") }),
    [](const auto &info) { return std::string(info.param.name); });

// Gives each test an empty queue directory and a store of its own. The queue's content lives in
// the file, so separate queue objects on the directory see the same entries.
class Queue : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The store is shared with the uploaders, which lets a test set refusals and read the recorded
    // calls while an uploader holds it.
    std::shared_ptr<FakeObjectStore> store = std::make_shared<FakeObjectStore>();

    ReportUploader uploader(int bound = ReportQueue::defaultBound) const
    {
        return ReportUploader(store, QStringLiteral("corvellian"), ReportQueue(dir.path(), bound));
    }
    QStringList keys(const ReportQueue &q) const
    {
        QStringList out;
        // Keys are listed in the queue's own order, oldest first, so comparing the lists checks
        // the order as well as the content.
        for (const QueuedReport &r : q.pending())
            out.append(r.key);
        return out;
    }
};

TEST_F(Queue, HoldsTheNewestThousandOwnerOnly)
{
    const ReportQueue queue(dir.path());
    // Filled as a long time offline would have.
    QByteArray lines;
    QStringList expected;
    for (int i = 0; i < ReportQueue::defaultBound; ++i) {
        // The records differ only in their serial, which is part of the key, so each one is an
        // entry of its own.
        const QueuedReport r = reportOf(record(QStringLiteral("s"), QString::number(i), "1.8", "verified"));
        lines += queueLine(r);
        expected.append(r.key);
    }
    QFile f(queue.filePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(lines);
    f.close();
    ::chmod(qPrintable(queue.filePath()), 0600);
    ASSERT_EQ(keys(queue), expected);

    const QueuedReport newest
        = reportOf(record(QStringLiteral("s"), QStringLiteral("NEW"), "1.8", "verified"));
    ASSERT_TRUE(queue.add(newest));
    // The queue was full, so the new entry pushes out the oldest, the one with serial 0, and the
    // rest keep their order.
    expected.removeFirst();
    expected.append(newest.key);
    EXPECT_EQ(keys(queue), expected);
    struct stat st { };
    ASSERT_EQ(::stat(qPrintable(queue.filePath()), &st), 0);
    // The mask keeps only the permission bits, as st_mode also holds the file type. Read and write
    // for the owner alone must survive the change add makes to the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Queue, OneEntryPerKeySentExactlyOnce)
{
    const ReportUploader up = uploader();
    const HistoryRecord a = record(QStringLiteral("lab-1"), QStringLiteral("00A1"), "1.8", "verified");
    const HistoryRecord b = record(QStringLiteral("lab-1"), QStringLiteral("00B2"), "1.8", "failed");
    ASSERT_TRUE(up.add(a));
    // The same record gives the same key, so adding it again succeeds but leaves a single entry.
    ASSERT_TRUE(up.add(a));
    ASSERT_TRUE(up.add(b));
    EXPECT_EQ(up.queue().pending().size(), 2);

    const FlushResult first = up.flush();
    EXPECT_EQ(first.sent, 2);
    EXPECT_EQ(first.left, 0);
    EXPECT_FALSE(first.error);
    const FlushResult again = up.flush();
    EXPECT_EQ(again.sent, 0);
    // The count covers both flushes: two records, two uploads, and none from the second flush.
    EXPECT_EQ(store->callsOf("PUT ").size(), 2);
    // The object is the history line: versioned, read back as the same record.
    const auto stored = parseHistoryLine(store->objects.value(reportOf(a).key).body);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, a);
}

TEST_F(Queue, RefusedStaysQueuedUntilAcceptedThenGoesOnce)
{
    const ReportUploader up = uploader();
    store->refusePut = denied();
    // The index serves as serial and as second, so the three reports have different keys and
    // times.
    for (int i = 0; i < 3; ++i)
        up.add(record(QStringLiteral("lab-1"), QString::number(i), "1.8", "verified", i));

    const FlushResult refused = up.flush();
    EXPECT_EQ(refused.sent, 0);
    EXPECT_EQ(refused.left, 3);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->kind, StoreErrorKind::Denied);
    // The rest would meet the same refusal: not asked.
    EXPECT_EQ(store->callsOf("PUT ").size(), 1);
    // The refused report goes back to waiting along with the two that were never tried.
    EXPECT_EQ(up.queue().pending().size(), 3);

    // With the refusal lifted, the next flush takes up the same queue. Nothing has to be added
    // again.
    store->refusePut.reset();
    const FlushResult accepted = up.flush();
    EXPECT_EQ(accepted.sent, 3);
    EXPECT_TRUE(up.queue().pending().isEmpty());
    up.flush();
    // One refused attempt, then each key once.
    EXPECT_EQ(store->callsOf("PUT ").size(), 4);
    // removeDuplicates returns how many entries it removed. Of the four uploads only the refused
    // key appears twice, so the answer is 1.
    EXPECT_EQ(store->callsOf("PUT ").removeDuplicates(), 1);
}

TEST_F(Queue, AStopEndsTheFlushWithoutARefusal)
{
    const ReportUploader up = uploader();
    up.add(record(QStringLiteral("lab-1"), QStringLiteral("1"), "1.8", "verified"));
    std::stop_source stop;
    // The stop is requested before the flush begins, so not even the first report may be sent.
    stop.request_stop();
    const FlushResult r = up.flush(stop.get_token());
    // A stop is no failure of the store, so no error is set and the caller can tell the two apart.
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.sent, 0);
    EXPECT_TRUE(store->callsOf("PUT ").isEmpty());
}

TEST_F(Queue, CorruptLinesAreSkippedAndTheFileRebuilt)
{
    const ReportQueue queue(dir.path());
    const QueuedReport good
        = reportOf(record(QStringLiteral("lab-1"), QStringLiteral("1"), "1.8", "verified"));
    QFile f(queue.filePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{not json\n");
    f.write(queueLine(good));
    // A key we never make, and a body that is no report.
    f.write(R"({"key":"../../etc/x","body":"{}"})"
            "\n");
    // This key has the right form, so it is the body that must rule the line out.
    f.write(R"({"key":"reports/2026/01/01/a/b.json","body":"hello"})"
            "\n");
    // A line beyond the limit must be passed over without losing the place where the next one
    // starts.
    f.write(QByteArray(ReportQueue::maxLineBytes + 10, 'x') + '\n');
    f.close();
    ::chmod(qPrintable(queue.filePath()), 0600);

    // Only the good entry is read, although damage stands before and after it.
    ASSERT_EQ(queue.pending(), QList<QueuedReport> { good });
    const QueuedReport next
        = reportOf(record(QStringLiteral("lab-1"), QStringLiteral("2"), "1.8", "verified"));
    ASSERT_TRUE(queue.add(next));
    QFile again(queue.filePath());
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    // Adding rewrote the file: the good line and the new one remain, and the four damaged ones are
    // gone.
    EXPECT_EQ(again.readAll().count('\n'), 2);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(queue.pending(), (QList<QueuedReport> { good, next }));
}

TEST_F(Queue, AFileThatIsNotOursIsReplaced)
{
    const ReportQueue queue(dir.path());
    QFile f(queue.filePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reportOf(record("a", "1", "1.8", "verified")).body);
    f.close();
    ::chmod(qPrintable(queue.filePath()), 0666); // others could have written it
    EXPECT_TRUE(queue.pending().isEmpty());
    const QueuedReport r = reportOf(record("a", "2", "1.8", "verified"));
    ASSERT_TRUE(queue.add(r));
    EXPECT_EQ(queue.pending(), QList<QueuedReport> { r });
}

QByteArray body(const QString &station, const QString &target, const QString &outcome, int n = 0)
{
    // The number becomes the serial and, wrapped at 60, the second. QTime would be invalid with a
    // second of 60 or more, and so would the record's time.
    return historyLine(record(station, QString::number(n), target, outcome, n % 60));
}

TEST(Summary, SumsPerTargetNewestFirst)
{
    const QList<QByteArray> bodies { body("lab-1", "1.8", "verified"), body("lab-2", "1.8", "verified", 1),
        body("lab-2", "1.8", "failed", 2), body("lab-1", "1.8", "in-bootloader", 3),
        body("lab-1", "1.8", "other-version", 4), body("lab-3", "1.8", "not-back", 5),
        body("lab-3", "1.8", "stopped", 6), body("lab-1", "1.10", "verified", 7),
        body("lab-1", "1.9", "failed", 8),
        // Not ours: wrong version of the format, not JSON, no target, an outcome nobody writes.
        QByteArray(R"({"v":2,"time":"2026-03-14T09:26:00.000Z","target":"1.8","outcome":"verified"})"),
        QByteArray("<Error/>"), body("lab-1", "", "verified", 9), body("lab-1", "1.8", "exploded", 10) };
    const ReportSummary s = summarizeReports(bodies);
    // Seven runs for 1.8 and one each for 1.10 and 1.9 make nine. The four entries listed last are
    // the malformed ones.
    EXPECT_EQ(s.reports, 9);
    EXPECT_EQ(s.malformed, 4);
    ASSERT_EQ(s.versions.size(), 3);
    // 1.10 comes before 1.9, so the parts of a version are compared as numbers. Compared as text,
    // 1.9 would come first.
    EXPECT_EQ(s.versions[0], (VersionSummary { "1.10", 1, 1, 0, 0, { "lab-1" } }));
    EXPECT_EQ(s.versions[1], (VersionSummary { "1.9", 1, 0, 1, 0, { "lab-1" } }));
    // Stopped runs count as runs only.
    EXPECT_EQ(s.versions[2], (VersionSummary { "1.8", 7, 2, 2, 2, { "lab-1", "lab-2", "lab-3" } }));
    // None of these reports carries the local-image mark, so the developer sums stay at their
    // defaults.
    EXPECT_EQ(s.developer, VersionSummary {});
}

QByteArray localBody(const QString &station, const QString &target, const QString &outcome, int n)
{
    HistoryRecord r = record(station, QString::number(n), target, outcome, n % 60);
    // Apart from this mark the line is built just like a store image's, so the tests show that the
    // mark alone decides where a run is counted.
    r.localImage = true;
    return historyLine(r);
}

// A developer's local image is no release: its runs are summed apart, whatever version its name
// gives, and one of unknown version (no target, "unverified") is a run, not damage.
TEST(Summary, DeveloperRunsApartFromTheStoresReleases)
{
    const QList<QByteArray> bodies { body("lab-1", "1.8", "verified"),
        localBody("dev-1", "1.8", "verified", 1), localBody("dev-1", "", "unverified", 2),
        localBody("dev-2", "", "failed", 3), body("lab-1", "", "unverified", 4) };
    const ReportSummary s = summarizeReports(bodies);
    // One store run and three developer runs are counted.
    EXPECT_EQ(s.reports, 4);
    EXPECT_EQ(s.malformed, 1); // a store image always names its target
    ASSERT_EQ(s.versions.size(), 1);
    // The developer's verified run also names 1.8 but must not raise this count to two.
    EXPECT_EQ(s.versions[0], (VersionSummary { "1.8", 1, 1, 0, 0, { "lab-1" } }));
    // The three runs are one verified, one failed and one "unverified", which has the last count
    // to itself. The version stays empty because these runs belong to no release.
    EXPECT_EQ(s.developer, (VersionSummary { {}, 3, 1, 1, 0, { "dev-1", "dev-2" }, 1 }));
}

TEST(Fetch, OversizedAndMalformedAreSkippedAndCounted)
{
    FakeObjectStore store;
    store.concurrentHeads = 4;
    const QDate day(2026, 3, 14);
    auto put = [&](const QString &key, const QByteArray &b) { store.objects.insert(key, { b, {} }); };
    put(QStringLiteral("reports/2026/03/14/lab-1/a.json"), body("lab-1", "1.8", "verified"));
    put(QStringLiteral("reports/2026/03/15/lab-2/b.json"), body("lab-2", "1.8", "failed", 1));
    put(QStringLiteral("reports/2026/03/15/lab-2/c.json"), "not json");
    // One byte over the limit is the smallest size that must be turned away.
    put(QStringLiteral("reports/2026/03/15/lab-2/d.json"), QByteArray(storereports::maxReportBytes + 1, ' '));
    put(QStringLiteral("reports/2026/03/15/lab-2/readme.txt"), "not a report");
    // Outside the days asked for.
    put(QStringLiteral("reports/2026/03/13/lab-1/e.json"), body("lab-1", "1.8", "verified", 2));
    // The range starts on the 14th and includes its last day, the 16th, so the 17th is the first
    // day past it.
    put(QStringLiteral("reports/2026/03/17/lab-1/f.json"), body("lab-1", "1.8", "verified", 3));

    const auto fetched = storereports::fetchReports(
        store, QStringLiteral("corvellian"), day, day.addDays(2), 4, QDeadlineTimer(QDeadlineTimer::Forever));
    EXPECT_FALSE(fetched.error);
    // The four .json keys within the range count as listed. The text file and the reports of the
    // 13th and 17th do not.
    EXPECT_EQ(fetched.listed, 4);
    EXPECT_EQ(fetched.oversized, 1);
    EXPECT_EQ(fetched.unreadable, 0);
    // The body that is not JSON is among these three. Fetching looks only at the size, and the
    // summary judges the content.
    EXPECT_EQ(fetched.bodies.size(), 3);
    // Three days listed, three objects fetched; the oversized one never asked for.
    EXPECT_EQ(fetched.requests, 6);
    EXPECT_EQ(store.callsOf("GET ").size(), 3);
    const ReportSummary s = summarizeReports(fetched.bodies);
    EXPECT_EQ(s.reports, 2);
    // The third body is counted here, so every listed report is accounted for: two summed, one
    // malformed, one oversized.
    EXPECT_EQ(s.malformed, 1);
}

// A report that was listed but could not be read leaves the sums short: the reading says so,
// however it failed.
struct RefusedGetRow {
    const char *name;
    StoreError error;
};

// GoogleTest finds this overload by argument type and prints the row's name in messages instead of
// its raw bytes.
void PrintTo(const RefusedGetRow &row, std::ostream *os)
{
    *os << row.name;
}

class RefusedGets : public ::testing::TestWithParam<RefusedGetRow> { };

TEST_P(RefusedGets, MakeTheReadingIncomplete)
{
    FakeObjectStore store;
    for (int i = 0; i < 3; ++i)
        store.objects.insert(QStringLiteral("reports/2026/03/14/lab-1/%1.json").arg(i),
            { body("lab-1", "1.8", "verified", i), {} });
    // Every GET (the listing is call 1, with one request at a time).
    for (int call = 2; call <= 4; ++call)
        store.failCall.insert(call, GetParam().error);
    const QDate day(2026, 3, 14);
    const auto fetched = storereports::fetchReports(
        store, QStringLiteral("corvellian"), day, day, 1, QDeadlineTimer(QDeadlineTimer::Forever));
    EXPECT_EQ(fetched.listed, 3);
    // Each failed download counts, even when the object is gone by then: it was listed, so the
    // sums lack it.
    EXPECT_EQ(fetched.unreadable, 3);
    EXPECT_TRUE(fetched.bodies.isEmpty());
    ASSERT_TRUE(fetched.error);
    EXPECT_EQ(fetched.error->kind, GetParam().error.kind);
}

// The rows cover a refusal by the store, an object that has gone and a connection that never gave
// an HTTP status, hence the 0.
INSTANTIATE_TEST_SUITE_P(Errors, RefusedGets,
    ::testing::Values(RefusedGetRow { "denied", denied() },
        RefusedGetRow { "gone", { QStringLiteral("NoSuchKey"), 404, StoreErrorKind::NotFound } },
        RefusedGetRow {
            "unreachable", { QStringLiteral("connection refused"), 0, StoreErrorKind::Network } }),
    [](const auto &info) { return std::string(info.param.name); });

// --since far back lists the last maxDays days up to today, and says so.
TEST(Fetch, FarBackReadsTheLastDaysAndSaysWhichDays)
{
    FakeObjectStore store;
    const QDate to(2026, 3, 14);
    const auto fetched = storereports::fetchReports(store, QStringLiteral("corvellian"), QDate(1999, 1, 1),
        to, 8, QDeadlineTimer(QDeadlineTimer::Forever));
    EXPECT_FALSE(fetched.error);
    EXPECT_EQ(fetched.to, to);
    // Both ends count, so the first day lies maxDays - 1 days before the last. If maxDays were 3,
    // the days would be the 12th, 13th and 14th.
    EXPECT_EQ(fetched.from, to.addDays(1 - storereports::maxDays));
    // The store is empty, so each day costs just its one listing and no download follows.
    EXPECT_EQ(fetched.requests, storereports::maxDays);
    EXPECT_TRUE(store.callsOf(QStringLiteral("LIST corvellian prefix=reports/2026/03/14/")).size() == 1);
    EXPECT_TRUE(store.callsOf(QStringLiteral("LIST corvellian prefix=reports/1999/")).isEmpty());
}

// A store that never stops listing (a fresh token every page) is cut once maxReports keys were
// kept, and the reading says the listing, not an image, was too long.
TEST(Fetch, AnEndlessListingIsCutAtTheReportsKept)
{
    FakeObjectStore store;
    // Days are listed by several requests at once and each may call the override, so the page
    // counter has to be atomic.
    std::atomic<int> pages { 0 };
    store.listOverride = [&](const QString &) {
        ListPage page;
        const int n = pages.fetch_add(1);
        // Every object is over the size limit, so none is worth a download and the test exercises
        // the listing alone.
        for (int i = 0; i < 1000; ++i)
            page.objects.append(ListedObject { QStringLiteral("reports/x/%1-%2.json").arg(n).arg(i), "\"e\"",
                storereports::maxReportBytes + 1, {} });
        page.isTruncated = true;
        // The counter makes each token new, so a check for a repeated token would not end the
        // listing. Only the limit on kept keys can.
        page.nextContinuationToken = QString::number(n);
        return std::optional(page);
    };
    const QDate to(2026, 3, 14);
    // Ten days are listed with up to eight requests at a time, so several endless listings share
    // the one limit.
    const auto fetched = storereports::fetchReports(
        store, QStringLiteral("corvellian"), to.addDays(-9), to, 8, QDeadlineTimer(QDeadlineTimer::Forever));
    ASSERT_TRUE(fetched.error);
    EXPECT_LE(fetched.listed, storereports::maxReports);
    // Full pages of 1000 keys reach the limit after maxReports / 1000 of them. Up to eight more
    // may already be under way on the parallel requests when it is reached.
    EXPECT_LE(pages.load(), storereports::maxReports / 1000 + 8);
    const QString said = plainCause(*fetched.error);
    EXPECT_TRUE(said.contains(QStringLiteral("listing"))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("image"))) << said.toStdString();
}

// A listing page over the bound is the listing's fault, and said so.
TEST(Fetch, AnOverlongListingPageIsNamed)
{
    FakeObjectStore store;
    StoreError tooLarge { QStringLiteral("answer larger than 16777216 bytes"), 200,
        StoreErrorKind::TooLarge };
    // 16 shifted left by 20 bits is 16777216, the byte count in the description. The expected
    // sentence gives the same number as 16 MiB.
    tooLarge.sizeLimit = qint64(16) << 20;
    // The first call is the day's listing, so the error meets a listing page and not a report.
    store.failCall.insert(1, tooLarge);
    const QDate day(2026, 3, 14);
    const auto fetched = storereports::fetchReports(
        store, QStringLiteral("corvellian"), day, day, 1, QDeadlineTimer(QDeadlineTimer::Forever));
    ASSERT_TRUE(fetched.error);
    EXPECT_EQ(
        plainCause(*fetched.error), QStringLiteral("a page of the store's listing is larger than 16 MiB"));
}

TEST(Fetch, AFailedListingSaysTheSumsAreShort)
{
    FakeObjectStore store;
    store.objects.insert(
        QStringLiteral("reports/2026/03/14/lab-1/a.json"), { body("lab-1", "1.8", "verified"), {} });
    // One request at a time fixes the order, so the first day is listed by call 1 and the second
    // by call 2.
    store.failCall.insert(2, denied()); // the second day's listing, with one at a time
    const QDate day(2026, 3, 14);
    const auto fetched = storereports::fetchReports(
        store, QStringLiteral("corvellian"), day, day.addDays(3), 1, QDeadlineTimer(QDeadlineTimer::Forever));
    ASSERT_TRUE(fetched.error);
    EXPECT_EQ(fetched.error->kind, StoreErrorKind::Denied);
    // The report from the first day is still handed back together with the error, so a caller can
    // show partial sums but has to mark them as incomplete.
    EXPECT_EQ(fetched.bodies.size(), 1);
}

} // namespace
