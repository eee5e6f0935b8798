/*
 * Checks observable values: objectWillChange fires before a value changes, while a sink gets the
 * current value at once and then each new one. The tests record the calls and compare them with
 * exact results, so order and count both matter. A slot stays connected as long as its
 * Subscription lives and is not cancelled.
 */
#include "AppState.h"
#include "Published.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Model : observable::ObservableObject {
    observable::Published<std::string> name { this, "Disconnected" };
    observable::Published<int> count { this, 0 };
};

TEST(Published, ObserversHearBeforeTheValueChanges)
{
    Model m;
    std::vector<std::string> seenInWillChange;
    auto s = m.objectWillChange.connect([&] { seenInWillChange.push_back(m.name.get()); });
    m.name = "Connected";
    m.count = 3;
    // Setting count fires the same signal, and by then name has already changed; that gives the
    // second entry.
    EXPECT_EQ(seenInWillChange, (std::vector<std::string> { "Disconnected", "Connected" }));
    EXPECT_EQ(m.name.get(), "Connected");
}

TEST(Published, StreamDeliversCurrentValueThenEveryNewOne)
{
    Model m;
    m.count = 1;
    std::vector<int> got;
    auto s = m.count.sink([&](const int &v) { got.push_back(v); });
    m.count = 2;
    m.count = 2;
    // Assigning 2 over 2 is delivered again: equal values are not filtered out.
    EXPECT_EQ(got, (std::vector<int> { 1, 2, 2 }));
}

TEST(Published, CancelledOrDestroyedSubscriptionStopsDelivery)
{
    Model m;
    int calls = 0;
    {
        auto s = m.count.sink([&](const int &) { ++calls; });
        m.count = 1;
    }
    m.count = 2;
    auto kept = m.count.sink([&](const int &) { ++calls; });
    kept.cancel();
    m.count = 3;
    EXPECT_EQ(calls, 3); // initial + 1, then the initial value of the second subscription
}

TEST(Published, SubscriptionMayOutliveThePublisher)
{
    observable::Subscription s;
    {
        Model m;
        s = m.count.sink([](const int &) {});
    }
    s.cancel(); // must not touch the destroyed model
    SUCCEED();
}

TEST(Published, SlotMayCancelItselfAndOthersDuringDelivery)
{
    Model m;
    std::vector<std::string> order;
    observable::Subscription first, second, third;
    // The slot already runs with 0 inside sink(), before first is assigned, so cancelling has to
    // wait for v == 1.
    first = m.count.sink([&](const int &v) {
        order.push_back("first" + std::to_string(v));
        if (v == 1) {
            first.cancel();
            third.cancel();
        }
    });
    second = m.count.sink([&](const int &v) { order.push_back("second" + std::to_string(v)); });
    third = m.count.sink([&](const int &v) { order.push_back("third" + std::to_string(v)); });
    order.clear();
    m.count = 1;
    m.count = 2;
    // On 1, first cancels itself and third, which is then skipped in that same round; second still
    // hears 1 and 2.
    EXPECT_EQ(order, (std::vector<std::string> { "first1", "second1", "second2" }));
}

TEST(AppStateTest, OneInstanceOffAtStartAndObservable)
{
    auto &state = AppState::shared();
    EXPECT_EQ(&state, &AppState::shared());
    EXPECT_FALSE(state.isDevModeEnabled());
    std::vector<bool> values;
    int willChange = 0;
    auto a = state.objectWillChange.connect([&] {
        ++willChange;
        EXPECT_EQ(state.isDevModeEnabled(), values.back()); // still the old value
    });
    // Must be connected before the first change: its initial false is what values.back() reads in
    // the slot above.
    auto b = state.sinkDevModeEnabled([&](const bool &v) { values.push_back(v); });
    state.setDevModeEnabled(true);
    state.setDevModeEnabled(false);
    EXPECT_EQ(values, (std::vector<bool> { false, true, false }));
    EXPECT_EQ(willChange, 2);
}

} // namespace
