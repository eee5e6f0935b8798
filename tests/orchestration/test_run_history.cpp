// Each update run leaves exactly one record in the history, saying what its typed end said.
#include "ViewModelHarness.h"

namespace {

using namespace std::chrono_literals;

struct HistoryRow {
    const char *name;
    QString version; // asked for
    bool flashes; // the tool is run and the device comes back on 1.8
    QString outcome;
    QString cause;
    QString back;
    QString image;
    bool downloaded;
};

class RunHistory : public ViewModelHarness, public ::testing::WithParamInterface<HistoryRow> { };

TEST_P(RunHistory, OneRecordPerRunWithItsTypedEnd)
{
    const HistoryRow &row = GetParam();
    script->present = { corvellian() };
    start();
    settle();
    if (row.flashes) {
        runner->queue(kTool, FakeProcessRunner::output(kHelp));
        toolFlashesAndDeviceComesBack(8);
    }
    model->startUpdate(row.version);
    settle();
    ASSERT_EQ(model->lastUpdate.get().run, 1);

    const QList<HistoryRecord> records = UpdateHistory(state.path()).records();
    ASSERT_EQ(records.size(), 1);
    const HistoryRecord &r = records.first();
    const RunOutcome &o = model->lastUpdate.get().outcome;
    EXPECT_EQ(r.outcome, QLatin1String(toString(o.end)));
    EXPECT_EQ(r.outcome, row.outcome);
    EXPECT_EQ(r.cause, row.cause);
    EXPECT_EQ(r.type, "Corvellian");
    EXPECT_EQ(r.serial, o.serial);
    EXPECT_FALSE(r.serial.isEmpty());
    EXPECT_EQ(r.versionBefore, "1.7");
    EXPECT_EQ(r.target, row.version);
    EXPECT_EQ(r.versionBack, row.back);
    EXPECT_EQ(r.imageKey, row.image);
    // The fake store's body for 1.8 is "image-1.8".
    EXPECT_EQ(r.imageSha256,
        row.downloaded
            ? QString::fromLatin1(QCryptographicHash::hash("image-1.8", QCryptographicHash::Sha256).toHex())
            : QString());
    EXPECT_EQ(r.imageEtag,
        row.downloaded
            ? QString::fromLatin1(QCryptographicHash::hash("image-1.8", QCryptographicHash::Md5).toHex())
            : QString());
    EXPECT_EQ(r.station, "bench-1");
    EXPECT_GE(r.durationMs, 0);
    EXPECT_LE(qAbs(r.time.secsTo(QDateTime::currentDateTimeUtc())), 120);

    // A second run adds a second record, newest first.
    model->startUpdate("9.9");
    settle();
    const QList<HistoryRecord> after = model->engine().history().newestFirst();
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after.first().outcome, "failed");
    EXPECT_EQ(after.first().cause, "not-listed");
    EXPECT_EQ(after.last(), r);
}

INSTANTIATE_TEST_SUITE_P(Runs, RunHistory,
    ::testing::Values(
        HistoryRow { "Verified", "1.8", true, "verified", "none", "1.8", "corvellian_v1.8.zip", true },
        HistoryRow { "NotListed", "7.7", false, "failed", "not-listed", "", "", false }),
    [](const auto &info) { return std::string(info.param.name); });

// An image the store gives no checksum for (an upload in parts: its ETag is no MD5 of the bytes)
// is still flashed, but the log says once that only its length was checked, and so does the record.
struct EtagRow {
    const char *name;
    QString etag; // the store's, quoted; empty: the body's MD5
    bool unchecked;
};

class ImageCheck : public ViewModelHarness, public ::testing::WithParamInterface<EtagRow> { };

TEST_P(ImageCheck, AnUncheckedImageIsSaidAndRecorded)
{
    const EtagRow &row = GetParam();
    if (!row.etag.isEmpty()) {
        store->getOverride = [etag = row.etag](const QString &) {
            return std::optional(GetResult { true, "image-1.8", 9, etag, {} });
        };
    }
    script->present = { corvellian() };
    start();
    settle();
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    toolFlashesAndDeviceComesBack(8);
    model->startUpdate("1.8");
    settle();

    const RunOutcome &o = model->lastUpdate.get().outcome;
    EXPECT_EQ(o.end, RunEnd::Verified) << log().join(u'\n').toStdString();
    EXPECT_EQ(o.imageUnchecked, row.unchecked);
    const QString said = "The store gives no checksum for corvellian_v1.8.zip, so its content could not be "
                         "checked after the download (only its length).";
    EXPECT_EQ(log().count(said), row.unchecked ? 1 : 0);
    const QList<HistoryRecord> records = UpdateHistory(state.path()).records();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().imageUnchecked, row.unchecked);
    EXPECT_EQ(historyLine(records.first()).contains("\"unchecked\":true"), row.unchecked);
}

INSTANTIATE_TEST_SUITE_P(Etags, ImageCheck,
    ::testing::Values(EtagRow { "md5", {}, false },
        EtagRow { "multipart", QStringLiteral("\"0123456789abcdef0123456789abcdef-3\""), true }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
