/*
 * Checks the thread pool's limits, order and shutdown, and work posted to the main thread on
 * behalf of an owner. Tasks signal when they have started and block until they are let go, so the
 * checks are made at known moments instead of after a guessed sleep. The Lifetime test runs an
 * event loop, since posted work waits there until the main thread spins it.
 */
#include "Threads.h"

#include <QCoreApplication>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Pool, RunsNoMoreTasksAtOnceThanItsThreads)
{
    threads::Pool pool(2);
    std::atomic<int> running { 0 };
    std::atomic<int> most { 0 };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch twoIn(2);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.start([&, released] {
            // Raises most to now if that is higher. When another task gets in first, the failed
            // exchange reloads seen, and the loop compares again before retrying.
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) { }
            twoIn.count_down();
            released.wait();
            --running;
        }));
    }
    twoIn.wait(); // two tasks are in and hold their threads
    EXPECT_FALSE(pool.idle());
    release.set_value();
    ASSERT_TRUE(pool.waitForIdle(10s));
    EXPECT_EQ(most.load(), 2);
    EXPECT_TRUE(pool.idle());
}

TEST(Pool, ShutDownStopsRunningTasksRefusesNewOnesAndJoins)
{
    threads::Pool pool(1);
    std::promise<void> started;
    std::atomic<bool> sawStop { false };
    // The predicate is always false, so the wait returns false even when the stop request ends it;
    // the stop_requested() check is what turns sawStop true.
    ASSERT_TRUE(pool.start([&](std::stop_token stop) {
        started.set_value();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Ends only on the stop request.
        sawStop = cv.wait(lock, stop, [] { return false; }) || stop.stop_requested();
    }));
    // Without this wait, shutDown() could arrive while the task is still queued and the test would
    // not cover a running one.
    started.get_future().wait();
    EXPECT_TRUE(pool.shutDown(10s));
    EXPECT_TRUE(sawStop.load());
    EXPECT_FALSE(pool.start([] {}));
    EXPECT_TRUE(pool.idle());
}

TEST(Pool, ShutDownSaysSoWhenATaskOutlivesTheBound)
{
    // Held by pointer so that the pool can be destroyed at a chosen point, after release is set;
    // joining earlier would block on the waiting task.
    auto pool = std::make_unique<threads::Pool>(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    ASSERT_TRUE(pool->start([&started, released] {
        started.set_value();
        released.wait(); // ignores the stop request
    }));
    started.get_future().wait();
    EXPECT_FALSE(pool->shutDown(50ms));
    release.set_value();
    pool.reset(); // joins now that the task is done
}

TEST(Pool, QueuedTasksRunInOrderOnOneThread)
{
    threads::Pool pool(1);
    std::vector<int> order;
    std::mutex m;
    for (int i = 0; i < 20; ++i) {
        pool.start([&, i] {
            std::lock_guard lock(m);
            order.push_back(i);
        });
    }
    ASSERT_TRUE(pool.waitForIdle(10s));
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

TEST(Lifetime, WorkPostedForAnEndedOwnerNeverRuns)
{
    int argc = 1;
    char name[] = "test_threads";
    char *argv[] = { name, nullptr };
    // The application keeps references to argc and argv, so both are locals that outlive it.
    QCoreApplication app(argc, argv);

    std::vector<QString> ran;
    auto owner = std::make_unique<threads::Lifetime>();
    const threads::Lifetime::Token token = owner->token();
    threads::Lifetime witness;
    std::thread worker([&] {
        owner->toMain([&] { ran.push_back(QStringLiteral("first")); });
        token.toMain([&] { ran.push_back(QStringLiteral("second")); });
    });
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 2; }, 10000));
    EXPECT_EQ(ran, (std::vector<QString> { QStringLiteral("first"), QStringLiteral("second") }));

    // Joining proves the work is posted, and no event loop runs before owner.reset(), so it is
    // still queued when its owner ends.
    std::thread late([&] { token.toMain([&] { ran.push_back(QStringLiteral("after the end")); }); });
    late.join();
    owner.reset();
    EXPECT_FALSE(token.alive());
    // Work posted after it, for a live owner, runs: by then the dropped one has had its turn.
    bool done = false;
    witness.toMain([&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    EXPECT_EQ(ran.size(), 2u);
}

} // namespace
