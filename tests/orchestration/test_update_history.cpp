// The update history file: one line per run, bounded, owner-only, never read or written through
// a link or someone else's file, and no secrets in it.
#include "Diag.h"
#include "HostilePlaces.h"
#include "UpdateHistory.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

HistoryRecord record(int n, const QString &serial = QStringLiteral("00A1B2C3"))
{
    HistoryRecord r;
    r.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::UTC).addSecs(n);
    r.appVersion = QStringLiteral("1.4.0");
    r.station = QStringLiteral("bench-1");
    r.type = QStringLiteral("Corvellian");
    r.serial = serial;
    r.versionBefore = QStringLiteral("1.7");
    r.target = QStringLiteral("1.8");
    r.versionBack = QStringLiteral("1.8");
    r.imageKey = QStringLiteral("corvellian_v1.8.zip");
    r.imageSha256 = QString(64, 'a');
    r.outcome = QStringLiteral("verified");
    r.cause = QStringLiteral("none");
    r.durationMs = 1000 + n;
    return r;
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A line of a later format version, and a version-1 line with a field this version does not know.
const QByteArray kNewer = R"({"v":2,"time":"2026-01-02T03:04:05Z","sites":[{"a":1}],"serial":7})";
const QByteArray kUnknownField = "{\"zeta\":{\"nested\":[1,2.50,\"x\"]}," + historyLine(record(5)).mid(1);

class History : public ::testing::Test {
protected:
    QString dir() const { return tmp.path() + "/state/corvellian-updater"; }
    QTemporaryDir tmp;
    diag::Capture diagnostics;
};

TEST_F(History, AppendsOneLinePerRunAndReadsThemBackNewestFirst)
{
    const UpdateHistory history(dir());
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(history.append(record(n, n == 1 ? "00FFEE01" : "00A1B2C3")));
    EXPECT_EQ(fileBytes(history.filePath()).count('\n'), 3);
    EXPECT_EQ(history.records(), QList<HistoryRecord>({ record(0), record(1, "00FFEE01"), record(2) }));
    EXPECT_EQ(history.newestFirst(), QList<HistoryRecord>({ record(2), record(1, "00FFEE01"), record(0) }));
    EXPECT_EQ(history.newestFirst("00a1b2c3"), QList<HistoryRecord>({ record(2), record(0) }));
    EXPECT_EQ(history.newestFirst({}, 1), QList<HistoryRecord>({ record(2) }));
    hostile::expectOurDirectory(dir());
    hostile::expectOurFile(history.filePath());
    EXPECT_TRUE(diagnostics.lines().isEmpty()) << diagnostics.lines().join('|').toStdString();
}

TEST_F(History, KeepsOnlyTheNewestRecordsUpToItsBound)
{
    const UpdateHistory history(dir(), 5);
    for (int n = 0; n < 23; ++n) {
        ASSERT_TRUE(history.append(record(n)));
        // A little over the bound at most between rewrites, never more.
        EXPECT_LE(fileBytes(history.filePath()).count('\n'), 5 + 1) << n;
    }
    const QList<HistoryRecord> kept = history.records();
    ASSERT_EQ(kept.size(), 5);
    EXPECT_EQ(kept.first(), record(18));
    EXPECT_EQ(kept.last(), record(22));
    EXPECT_EQ(history.newestFirst().first(), record(22));
}

TEST_F(History, CorruptLinesAreSkippedWithOneLine)
{
    const UpdateHistory history(dir());
    ASSERT_TRUE(history.append(record(0)));
    QFile f(history.filePath());
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("{\"v\":1,\"time\":\"not a time\"}\n");
    f.write("garbage\n");
    f.write(kNewer + '\n'); // a later format: not ours to read, and kept
    f.write("{\"v\":1,\"time\":\"2026-01-02T03:04:05Z\",\"serial\":7}\n");
    f.write(QByteArray(UpdateHistory::maxLineBytes + 1, 'x') + '\n');
    f.write(historyLine(record(1)) + '\n');
    f.close();

    EXPECT_EQ(history.records(), QList<HistoryRecord>({ record(0), record(1) }));
    EXPECT_EQ(diagnostics.lines().size(), 1) << diagnostics.lines().join('|').toStdString();
    // The next append keeps every good record and the newer version's line, and drops the damage.
    ASSERT_TRUE(history.append(record(2)));
    EXPECT_EQ(history.records(), QList<HistoryRecord>({ record(0), record(1), record(2) }));
    EXPECT_EQ(fileBytes(history.filePath()).count('\n'), 4);
}

// What a newer updater wrote is kept as it was written, through the rewrite a damaged line forces
// and through the trim at the bound: its lines of a later version, and fields this one does not
// know in a version-1 line.
struct KeepRow {
    const char *name;
    int bound;
    QList<QByteArray> before; // the file's lines before the append
};

void PrintTo(const KeepRow &row, std::ostream *os)
{
    *os << row.name;
}

class NewerLines : public History, public ::testing::WithParamInterface<KeepRow> { };

TEST_P(NewerLines, AreKeptByteForByte)
{
    const KeepRow &row = GetParam();
    const UpdateHistory history(dir(), row.bound);
    ASSERT_TRUE(history.append(record(0))); // makes the directory
    QFile f(history.filePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const QByteArray &line : row.before)
        f.write(line + '\n');
    f.close();

    ASSERT_TRUE(history.append(record(9)));
    const QList<QByteArray> lines = fileBytes(history.filePath()).split('\n');
    EXPECT_TRUE(lines.contains(kNewer));
    EXPECT_TRUE(lines.contains(kUnknownField));
    EXPECT_FALSE(lines.contains("garbage"));
    EXPECT_EQ(lines.count(historyLine(record(9))), 1);
    // Rewritten to the bound, not merely appended to.
    EXPECT_LE(lines.size() - 1, row.bound);
    // The version-1 line is read, its unknown field ignored.
    EXPECT_TRUE(history.records().contains(record(5)));
}

INSTANTIATE_TEST_SUITE_P(Rewrites, NewerLines,
    ::testing::Values(KeepRow { "damagedLine", UpdateHistory::defaultBound,
                          { historyLine(record(1)), kNewer, "garbage", kUnknownField } },
        // Six lines reach a bound of five plus its slack: the oldest two go.
        KeepRow { "trim", 5,
            { historyLine(record(1)), historyLine(record(2)), historyLine(record(3)), kNewer,
                kUnknownField } }),
    [](const auto &info) { return std::string(info.param.name); });

// Three processes append while each of them trims now and then: no line is lost between a trim's
// read and its rename. The history holds far more than the lines appended, so every appended line
// must still be there.
TEST_F(History, AppendsOfOtherProcessesSurviveTheirTrims)
{
    const int bound = 400;
    const int each = 100;
    const UpdateHistory history(dir(), bound);
    ASSERT_TRUE(history.append(record(0)));
    {
        QFile f(history.filePath());
        ASSERT_TRUE(f.open(QIODevice::Append));
        // One line short of a trim: the first append of any process starts one.
        for (int n = 1; n < bound + bound / 10; ++n)
            f.write(historyLine(record(n, QStringLiteral("old"))) + '\n');
    }
    std::vector<std::unique_ptr<QProcess>> appenders;
    for (const char *tag : { "P1", "P2", "P3" }) {
        auto p = std::make_unique<QProcess>();
        p->start(QStringLiteral(HISTORY_APPENDER),
            { dir(), QString::number(bound), QString::fromLatin1(tag), QString::number(each) });
        appenders.push_back(std::move(p));
    }
    for (auto &p : appenders) {
        ASSERT_TRUE(p->waitForFinished(120000)) << p->errorString().toStdString();
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 0);
    }
    const QList<HistoryRecord> kept = history.records();
    for (const char *tag : { "P1", "P2", "P3" }) {
        QList<qint64> got;
        for (const HistoryRecord &r : kept)
            if (r.serial == QLatin1String(tag))
                got.append(r.durationMs);
        QList<qint64> all;
        for (int n = 0; n < each; ++n)
            all.append(n);
        EXPECT_EQ(got, all) << tag;
    }
    EXPECT_LT(fileBytes(history.filePath()).count('\n'), bound + bound / 10 + 1);
}

struct LocalRow {
    const char *name;
    QByteArray line;
    std::optional<bool> local; // nullopt: the line is not read
};

class LocalField : public ::testing::TestWithParam<LocalRow> { };

// The local-image mark rides in version 1: a store image's line is as before, and a reader
// keeps what it says without mistaking another type for it.
TEST_P(LocalField, IsReadOnlyAsABool)
{
    const LocalRow &row = GetParam();
    const auto back = parseHistoryLine(row.line);
    ASSERT_EQ(back.has_value(), row.local.has_value());
    if (back) {
        EXPECT_EQ(back->localImage, *row.local);
    }
}

const QByteArray kBase = R"({"v":1,"time":"2026-01-02T03:04:05.006Z","image":"app_dfu.zip")";

INSTANTIATE_TEST_SUITE_P(Lines, LocalField,
    ::testing::Values(LocalRow { "absent", kBase + "}", false },
        LocalRow { "set", kBase + R"(,"local":true})", true },
        LocalRow { "cleared", kBase + R"(,"local":false})", false },
        LocalRow { "text", kBase + R"(,"local":"yes"})", std::nullopt },
        LocalRow { "number", kBase + R"(,"local":1})", std::nullopt },
        LocalRow { "unknown_name_beside_it", kBase + R"(,"local":true,"later":"x"})", true }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(History, ALocalImageIsMarkedAndAStoreImageLineIsUnchanged)
{
    HistoryRecord local = record(1);
    local.localImage = true;
    local.imageKey = QStringLiteral("app_dfu.zip");
    const QJsonObject o = QJsonDocument::fromJson(historyLine(local)).object();
    EXPECT_EQ(o.value("local"), QJsonValue(true));
    EXPECT_EQ(parseHistoryLine(historyLine(local)), local);
    EXPECT_FALSE(QJsonDocument::fromJson(historyLine(record(1))).object().contains("local"));
}

TEST_F(History, ALineHoldsNoSecretAndNothingThatBreaksIt)
{
    RunOutcome o;
    o.end = RunEnd::Failed;
    o.cause = RunCause::Download;
    o.line = QStringLiteral("Error downloading firmware image: access denied for AKIDEXAMPLE.");
    o.type = DeviceTypes::Tessaline;
    o.serial = QStringLiteral("00AB\ninjected");
    o.target = QStringLiteral("1.2");
    o.imageKey = QStringLiteral("tessaline_update_V1.2.zip");
    o.storeError = StoreError {};
    o.storeError->description = QStringLiteral("GET https://secret.example/?X-Amz-Signature=abc");
    const HistoryRecord r
        = historyRecord(o, QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC), 42, "1.4.0", "bench-1");
    const QByteArray line = historyLine(r);

    EXPECT_FALSE(line.contains('\n'));
    EXPECT_FALSE(line.contains("AKIDEXAMPLE"));
    EXPECT_FALSE(line.contains("Signature"));
    EXPECT_FALSE(line.contains("secret.example"));
    const QJsonObject json = QJsonDocument::fromJson(line).object();
    EXPECT_EQ(json.keys(),
        QStringList({ "app", "back", "before", "cause", "etag", "image", "ms", "outcome", "serial", "sha256",
            "station", "target", "time", "type", "v" }));
    EXPECT_EQ(json["v"].toInt(), 1);
    EXPECT_EQ(json["time"].toString(), "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(json["outcome"].toString(), "failed");
    EXPECT_EQ(json["cause"].toString(), "download");
    EXPECT_EQ(json["serial"].toString(), "00ABinjected");
    const auto back = parseHistoryLine(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, "Tessaline");
    EXPECT_EQ(back->imageKey, "tessaline_update_V1.2.zip");
    EXPECT_EQ(back->durationMs, 42);
}

TEST_F(History, TheStationIsTheSettingElseTheHostName)
{
    const QString conf = tmp.path() + "/corvellian-updater.conf";
    EXPECT_EQ(UpdateHistory::stationName(conf), QSysInfo::machineHostName());
    QFile f(conf);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[store]\nsecretAccessKey=shh\n[reports]\nstation=Line 3 bench\n");
    f.close();
    EXPECT_EQ(UpdateHistory::stationName(conf), "Line 3 bench");
}

// Planted where the history or its directory belong: what is there is not believed, and the next
// append writes our own file without following any link.
class HostileHistory : public ::testing::TestWithParam<std::pair<hostile::Place, bool>> {
protected:
    void SetUp() override { hostile::makeOutside(outside()); }
    QString outside() const { return tmp.path() + "/outside"; }
    QString dir() const { return tmp.path() + "/state/corvellian-updater"; }
    QTemporaryDir tmp;
    diag::Capture diagnostics;
};

TEST_P(HostileHistory, IsNotBelievedAndNeverWrittenThrough)
{
    const auto &[place, atFile] = GetParam();
    HOSTILE_SKIP_UNLESS_POSSIBLE(place);
    ASSERT_TRUE(QDir().mkpath(atFile ? dir() : tmp.path() + "/state"));
    const UpdateHistory history(dir());
    place.plant(atFile ? history.filePath() : dir(), historyLine(record(9, "FORGED")) + '\n', outside());

    EXPECT_TRUE(history.newestFirst("FORGED").isEmpty());
    ASSERT_TRUE(history.append(record(1)));
    EXPECT_EQ(history.records(), QList<HistoryRecord>({ record(1) }));
    hostile::expectOurDirectory(dir());
    hostile::expectOurFile(history.filePath());
    hostile::expectVictimsUntouched(outside());
}

std::vector<std::pair<hostile::Place, bool>> places()
{
    std::vector<std::pair<hostile::Place, bool>> rows;
    for (const auto &p : hostile::filePlaces())
        rows.emplace_back(p, true);
    for (const auto &p : hostile::directoryPlaces())
        rows.emplace_back(p, false);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Places, HostileHistory, ::testing::ValuesIn(places()),
    [](const auto &info) { return std::string(info.param.first.name); });

} // namespace
