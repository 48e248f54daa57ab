// The hand-off to a loop of the host's own: work runs on the loop only, in
// each poster's order, and no work is ever left waiting without a wake.
#include "host/session/loop_handoff.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::testing {
namespace {

// The loop's side of the test: a wake sets a flag the loop waits on, as a
// byte down a pipe would.
class Loop {
  public:
    Loop() : handoff_([this] { Wake(); }) {}

    host::LoopHandoff &Handoff() { return handoff_; }
    int Wakes() {
        std::lock_guard lock(mutex_);
        return wakes_;
    }
    bool Woken() {
        std::lock_guard lock(mutex_);
        return woken_;
    }
    // Waits for a wake, then runs what was posted; as the loop does.
    std::size_t WaitAndRun() {
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return woken_; });
            woken_ = false;
        }
        return handoff_.RunPosted();
    }

  private:
    void Wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
            ++wakes_;
        }
        ready_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    bool woken_ = false;
    int wakes_ = 0;
    host::LoopHandoff handoff_;
};

TEST(LoopHandoff, RunsWorkOnlyWhenTheLoopRunsItAndWakesAgainAfterARun) {
    Loop loop;
    std::vector<int> ran;
    loop.Handoff().Post([&] { ran.push_back(1); });
    loop.Handoff().Post([&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty()) << "work runs on the loop, not in Post";
    EXPECT_EQ(loop.Wakes(), 1) << "one wake for work posted before the loop ran";

    EXPECT_EQ(loop.WaitAndRun(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(loop.Handoff().RunPosted(), 0u) << "nothing runs twice";

    // Work posted after a run is woken for again, and so is work that work posts.
    loop.Handoff().Post([&] {
        ran.push_back(3);
        loop.Handoff().Post([&] { ran.push_back(4); });
    });
    EXPECT_TRUE(loop.Woken());
    loop.WaitAndRun();
    if (ran.back() != 4) {
        EXPECT_TRUE(loop.Woken()) << "work posted by work must wake the loop";
        loop.WaitAndRun();
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(LoopHandoff, WorkFromManyThreadsAllRunsOnTheLoopInEachThreadsOrder) {
    constexpr int Threads = 4;
    constexpr int Each = 2000;
    Loop loop;
    const std::thread::id loopThread = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(Threads);
    bool offLoop = false;
    std::vector<std::thread> posters;
    for (int t = 0; t < Threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < Each; ++i) {
                loop.Handoff().Post([&, t, i] {
                    offLoop = offLoop || std::this_thread::get_id() != loopThread;
                    seen[static_cast<size_t>(t)].push_back(i);
                });
            }
        });
    }
    // A lost wake leaves this loop waiting for good (the test's timeout).
    std::size_t ran = 0;
    while (ran < static_cast<std::size_t>(Threads * Each))
        ran += loop.WaitAndRun();
    for (std::thread &poster : posters)
        poster.join();
    EXPECT_FALSE(offLoop);
    for (const std::vector<int> &order : seen) {
        ASSERT_EQ(order.size(), static_cast<size_t>(Each));
        for (int i = 0; i < Each; ++i)
            ASSERT_EQ(order[static_cast<size_t>(i)], i);
    }
}

TEST(LoopHandoff, WorkNotRunIsDroppedWithTheHandoff) {
    auto held = std::make_shared<int>(0);
    {
        host::LoopHandoff handoff([] {});
        handoff.Post([held] { ++*held; });
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(*held, 0);
    EXPECT_EQ(held.use_count(), 1) << "the work's captures are released";
}

} // namespace
} // namespace corvane::testing
