// With reports on, each run's record also goes to the store; a store that refuses it changes
// nothing of the run and says one line, and the report goes with the next start.
#include "StoreReports.h"
#include "ViewModelHarness.h"

#include <QFile>

namespace {

class RunReports : public ViewModelHarness {
protected:
    QStringList puts() const { return store->callsOf(QStringLiteral("PUT ")); }
    // A run that ends without touching the device: 7.7 is not listed.
    void runOnce()
    {
        model->startUpdate(QStringLiteral("7.7"));
        settle();
    }
};

TEST_F(RunReports, ARunsRecordIsInTheStore)
{
    reportUpload = true;
    script->present = { corvellian() };
    start();
    settle();
    runOnce();
    ASSERT_EQ(model->lastUpdate.get().run, 1);
    const QList<HistoryRecord> records = model->engine().history().newestFirst();
    ASSERT_EQ(records.size(), 1);
    const QString key = storereports::reportKey(records.first().time, "bench-1", records.first().serial);
    ASSERT_EQ(puts(), QStringList { "PUT corvellian " + key });
    EXPECT_EQ(parseHistoryLine(store->objects.value(key).body), records.first());
    EXPECT_TRUE(ReportQueue(state.path()).pending().isEmpty());
}

TEST_F(RunReports, RefusedChangesNothingOfTheRunAndGoesNextStart)
{
    reportUpload = true;
    store->refusePut = StoreError { QStringLiteral("AccessDenied"), 403, StoreErrorKind::Denied };
    script->present = { corvellian() };
    start();
    settle();
    runOnce();
    const RunOutcome outcome = model->lastUpdate.get().outcome;
    EXPECT_EQ(outcome.end, RunEnd::Failed);
    EXPECT_EQ(outcome.cause, RunCause::NotListed);
    EXPECT_EQ(log().filter("update report").size(), 1);
    EXPECT_EQ(
        log()
            .filter("The update report was not sent to the store (the store refused access (HTTP 403)); "
                    "it will be sent later.")
            .size(),
        1);
    ASSERT_EQ(ReportQueue(state.path()).pending().size(), 1);

    // The next start sends it, once.
    model.reset();
    store->refusePut.reset();
    start();
    settle();
    EXPECT_TRUE(ReportQueue(state.path()).pending().isEmpty());
    EXPECT_EQ(puts().size(), 2);
    EXPECT_EQ(puts().removeDuplicates(), 1);
}

// Left to the app, reports go only where the settings file says upload=true.
struct SettingsRow {
    const char *name;
    std::optional<QByteArray> file; // nullopt: there is no settings file
    bool sent;
};

void PrintTo(const SettingsRow &row, std::ostream *os)
{
    *os << row.name;
}

class ReportsSetting : public RunReports, public ::testing::WithParamInterface<SettingsRow> {
protected:
    void TearDown() override
    {
        RunReports::TearDown();
        qunsetenv("CORVELLIAN_CONFIG");
    }
};

TEST_P(ReportsSetting, DecidesWhetherARunIsReported)
{
    const SettingsRow &row = GetParam();
    const QString file = state.filePath("corvellian-updater.conf");
    if (row.file) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(*row.file);
    }
    qputenv("CORVELLIAN_CONFIG", QFile::encodeName(file));
    reportUpload = std::nullopt;
    script->present = { corvellian() };
    start();
    settle();
    runOnce();
    ASSERT_EQ(model->lastUpdate.get().run, 1);
    EXPECT_EQ(puts().size(), row.sent ? 1 : 0);
    EXPECT_TRUE(ReportQueue(state.path()).pending().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Files, ReportsSetting,
    ::testing::Values(SettingsRow { "noFile", std::nullopt, false },
        SettingsRow { "noReportsKey", QByteArray("[reports]\nstation=lab 2\n"), false },
        SettingsRow { "uploadFalse", QByteArray("[reports]\nupload=false\n"), false },
        SettingsRow { "uploadTrue", QByteArray("[reports]\nupload=true\n"), true }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
