// The history dialog: newest first as given, the serial filter, the Copy button and what a
// screen reader is told.
#include "HistoryView.h"

#include <QApplication>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Builds a record n minutes older than a fixed UTC time, so rising n gives newest first: row(0) is
// at 07:08:09 and row(2) at 07:06:09. Only the outcome "failed" gets a real cause; the others get
// "none", which the table shows as an empty cell.
HistoryRecord row(int n, const QString &serial, const QString &outcome)
{
    HistoryRecord r;
    r.time = QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9), Qt::UTC).addSecs(-n * 60);
    r.station = "bench-1";
    r.type = "Corvellian";
    r.serial = serial;
    r.versionBefore = "1.7";
    r.target = "1.8";
    r.imageKey = "corvellian_v1.8.zip";
    r.outcome = outcome;
    r.cause = outcome == "failed" ? "download" : "none";
    r.durationMs = 2500;
    return r;
}

// Each test gets a new dialog with three records, two of them sharing a serial. Members are
// initialised in declaration order, so records must come before view, and view before the lookups
// by object name, which give null if a name changes.
class HistoryDialog : public ::testing::Test {
protected:
    const QList<HistoryRecord> records { row(0, "00A1B2C3", "verified"), row(1, "00FFEE01", "failed"),
        row(2, "00A1B2C3", "in-bootloader") };
    HistoryView view { records };
    QTableWidget *table = view.findChild<QTableWidget *>("historyTable");
    QLineEdit *filter = view.findChild<QLineEdit *>("historyFilter");
    QPushButton *copy = view.findChild<QPushButton *>("historyCopy");

    // Reads column 4, the serial, from top to bottom. Filtering hides rows and leaves them in the
    // table, so rowCount() alone would not show its effect.
    QStringList shownSerials() const
    {
        QStringList out;
        for (int r = 0; r < table->rowCount(); ++r)
            if (!table->isRowHidden(r))
                out << table->item(r, 4)->text();
        return out;
    }
};

TEST_F(HistoryDialog, ListsTheRecordsInTheOrderGivenWithTheirColumns)
{
    ASSERT_TRUE(table && filter && copy);
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(shownSerials(), QStringList({ "00A1B2C3", "00FFEE01", "00A1B2C3" }));
    EXPECT_EQ(table->horizontalHeaderItem(8)->text(), "Outcome");
    EXPECT_EQ(table->item(0, 8)->text(), "Verified");
    EXPECT_EQ(table->item(1, 9)->text(), "download");
    EXPECT_EQ(table->item(0, 9)->text(), ""); // no cause for a run that flashed
    EXPECT_EQ(table->item(2, 8)->text(), "Left in update mode");
    EXPECT_EQ(table->item(0, 10)->text(), "2.5 s");
    EXPECT_EQ(table->item(0, 11)->text(), "corvellian_v1.8.zip");
    EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
}

// What a user reads in the Outcome and Image cells, word for word.
struct CellRow {
    const char *outcome;
    bool local;
    QString outcomeCell;
    QString imageCell;
};

// GoogleTest finds this by argument type when it prints a parameter, so it must stay in the same
// namespace as CellRow.
void PrintTo(const CellRow &c, std::ostream *os)
{
    *os << c.outcome << (c.local ? " (local)" : "");
}

class HistoryCells : public ::testing::TestWithParam<CellRow> { };

TEST_P(HistoryCells, SayTheRunsEndInPlainWords)
{
    const CellRow &c = GetParam();
    HistoryRecord r = row(0, "00A1B2C3", c.outcome);
    r.localImage = c.local;
    // A local image differs in its file name and in the "(local file)" ending that the Image cell
    // adds. "verified" reads the same either way.
    if (c.local)
        r.imageKey = "corvellian_dev-build.zip";
    const HistoryView view({ r });
    const auto *table = view.findChild<QTableWidget *>("historyTable");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 8)->text(), c.outcomeCell);
    EXPECT_EQ(table->item(0, 11)->text(), c.imageCell);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, HistoryCells,
    ::testing::Values(CellRow { "verified", false, "Verified", "corvellian_v1.8.zip" },
        CellRow { "other-version", false, "Other version read back", "corvellian_v1.8.zip" },
        CellRow { "not-back", false, "Did not come back", "corvellian_v1.8.zip" },
        CellRow { "failed", false, "Failed", "corvellian_v1.8.zip" },
        CellRow { "in-bootloader", false, "Left in update mode", "corvellian_v1.8.zip" },
        CellRow { "stopped", false, "Stopped", "corvellian_v1.8.zip" },
        CellRow { "unverified", true, "Not verified (local image)", "corvellian_dev-build.zip (local file)" },
        CellRow { "verified", true, "Verified", "corvellian_dev-build.zip (local file)" },
        // A newer version's outcome is shown as written rather than hidden.
        CellRow { "rolled-back", false, "rolled-back", "corvellian_v1.8.zip" }),
    [](const auto &info) {
        // Test names may hold only letters, digits and underscores and must be unique:
        // "other-version" becomes "other_version", and the suffix separates "verified" from
        // "verified_local".
        return QString("%1%2")
            .arg(info.param.outcome, info.param.local ? "_local" : "")
            .replace('-', '_')
            .toStdString();
    });

struct FilterRow {
    const char *text;
    QStringList shown;
};

// HistoryDialog is already a Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class HistoryFilter : public HistoryDialog, public ::testing::WithParamInterface<FilterRow> { };

TEST_P(HistoryFilter, ShowsOnlyTheMatchingSerials)
{
    QTest::keyClicks(filter, GetParam().text);
    EXPECT_EQ(shownSerials(), GetParam().shown);
    filter->clear();
    EXPECT_EQ(shownSerials().size(), 3);
}

// "a1b2" finds 00A1B2C3, so case is ignored and a match may start inside the serial. "00" occurs
// in all three, and "zz" leaves no row shown.
INSTANTIATE_TEST_SUITE_P(Serials, HistoryFilter,
    ::testing::Values(FilterRow { "a1b2", { "00A1B2C3", "00A1B2C3" } },
        FilterRow { "00FFEE01", { "00FFEE01" } }, FilterRow { "00", { "00A1B2C3", "00FFEE01", "00A1B2C3" } },
        FilterRow { "zz", {} }));

TEST_F(HistoryDialog, CopiesTheSelectedShownRowsAsText)
{
    EXPECT_FALSE(copy->isEnabled());
    table->selectAll();
    EXPECT_TRUE(copy->isEnabled());
    // A hidden row is not copied, even when it was selected.
    view.setFilter("a1b2");
    // Emptied first, so text left from earlier cannot satisfy the clipboard check.
    QApplication::clipboard()->clear();
    QTest::mouseClick(copy, Qt::LeftButton);
    // A header line, then records 0 and 2, each ended by a newline. Record 1 is selected too, but
    // its serial 00FFEE01 does not match the filter.
    const QString expected
        = historyColumns() + '\n' + historyText(records[0]) + '\n' + historyText(records[2]) + '\n';
    EXPECT_EQ(view.selectedText(), expected);
    EXPECT_EQ(QApplication::clipboard()->text(), expected);
    // Nothing shown is selected: nothing to copy.
    view.setFilter("00FFEE01");
    table->clearSelection();
    EXPECT_FALSE(copy->isEnabled());
}

TEST_F(HistoryDialog, EveryControlHasAName)
{
    EXPECT_FALSE(view.windowTitle().isEmpty());
    // The accessible name is what a screen reader announces; a failure prints the object name to
    // show which control lacks one.
    for (QWidget *w : std::initializer_list<QWidget *> { table, filter, copy })
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    // Must be set before QApplication is constructed, as the platform plugin is chosen there;
    // "offscreen" needs no display. The application must in turn exist before a fixture creates
    // widgets, hence a main() of its own.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
