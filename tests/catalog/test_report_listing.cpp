// Reading reports back: the days' listings go out side by side, a round of pages at a time, and
// come to what listing each day on its own, page after page, would give.
#include "FakeObjectStore.h"
#include "StoreReports.h"

#include <gtest/gtest.h>

namespace {

const QDate kFirstDay(2026, 3, 1);

QString reportKey(int day, int n)
{
    return storereports::dayPrefix(kFirstDay.addDays(day))
        + QStringLiteral("lab/%1.json").arg(n, 3, 10, QLatin1Char('0'));
}

struct ListingCase {
    const char *name;
    int days;
    int perDay;
    int pageSize;
    int failingCall; // 1-based over every call of the store; 0: none fails
    int bodies; // reports read back
    int requests; // listing pages and GETs
    bool error;
};

class ReportListing : public ::testing::TestWithParam<ListingCase> { };

TEST_P(ReportListing, EveryDayPageAfterPage)
{
    const ListingCase &c = GetParam();
    FakeObjectStore store;
    store.pageSize = c.pageSize;
    for (int day = 0; day < c.days; ++day) {
        for (int n = 0; n < c.perDay; ++n)
            store.add(reportKey(day, n), {}, "{}");
    }
    // A neighbour's day and an object that is no report: never read.
    store.add(reportKey(c.days, 0), {}, "{}");
    store.add(storereports::dayPrefix(kFirstDay) + QStringLiteral("lab/notes.txt"), {}, "text");
    if (c.failingCall > 0)
        store.failCall.insert(
            c.failingCall, { QStringLiteral("InternalError"), 500, StoreErrorKind::Server });

    const auto fetched = storereports::fetchReports(store, QStringLiteral("corvellian"), kFirstDay,
        kFirstDay.addDays(c.days - 1), 4, QDeadlineTimer(std::chrono::seconds(30)));
    EXPECT_EQ(fetched.bodies.size(), c.bodies);
    EXPECT_EQ(fetched.requests, c.requests);
    EXPECT_EQ(fetched.error.has_value(), c.error);
    // Each report once, though its day took several pages.
    EXPECT_EQ(store.callsOf(QStringLiteral("GET ")).removeDuplicates(), 0);
    EXPECT_EQ(store.callsOf(QStringLiteral("GET ")).size(), c.bodies);
}

INSTANTIATE_TEST_SUITE_P(Table, ReportListing,
    ::testing::Values(
        // Three pages a day (2 + 2 + 1 reports), the days' pages in three rounds.
        ListingCase { "PagedDays", 3, 5, 2, 0, 15, 3 * 3 + 15, false },
        ListingCase { "OnePageEach", 4, 3, 1000, 0, 12, 4 + 12, false },
        // The second day's first page fails: its reports are missing, the others are all there.
        ListingCase { "OneDayFails", 3, 5, 2, 2, 10, 3 + 2 + 2 + 10, true },
        // A day with more pages than a day may have stops there, with what it had.
        ListingCase { "EndlessDay", 1, 101, 1, 0, 100, 100 + 100, true }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
