/*
 * Runs posted jobs on a thread of the lane's own, repeats ticks there, and supplies the real
 * clock. The thread runs an Asio context until Finish releases the work guard and the queue
 * empties. A repeat's handle and its pending handlers share one block, so the block outlives
 * whichever goes first. Stop each repeat before Finish: a live one keeps arming its timer, and the
 * join would not return.
 */
#include "executor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>

namespace corvane::host {

struct Lane::State {
    boost::asio::io_context context{1};
    // Without it, run would return as soon as the queue was empty.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
    std::mutex finishing;
};

struct Lane::Repeat::Shared {
    explicit Shared(boost::asio::io_context &context) : timer(context) {}
    boost::asio::steady_timer timer; // touched on the lane only
    std::chrono::milliseconds interval{};
    std::function<void()> tick;
    std::mutex mutex; // held while tick runs; guards stopped
    bool stopped = false;
};

namespace {

void Schedule(const std::shared_ptr<Lane::Repeat::Shared> &shared) {
    shared->timer.expires_after(shared->interval);
    shared->timer.async_wait([shared](const boost::system::error_code &error) {
        if (error)
            return;
        {
            // Held through the tick, so Stop waits for a running one. The tick must not stop its
            // own handle: it would lock this mutex twice.
            const std::lock_guard lock(shared->mutex);
            if (shared->stopped)
                return;
            shared->tick();
        }
        // Armed after the tick, so a 30 ms tick every 100 ms starts about 130 ms apart.
        Schedule(shared);
    });
}

} // namespace

Lane::Lane() : state_(std::make_unique<State>()) {
    State *state = state_.get();
    state_->thread = std::thread([state] { state->context.run(); });
}

Lane::~Lane() {
    Finish();
}

void Lane::Post(std::function<void()> job) {
    boost::asio::post(state_->context, std::move(job));
}

bool Lane::OnThisLane() const {
    return std::this_thread::get_id() == state_->thread.get_id();
}

void Lane::Finish() {
    // Of several callers one joins; the others wait, then find nothing joinable.
    const std::lock_guard lock(state_->finishing);
    if (!state_->thread.joinable())
        return;
    state_->guard.reset();
    state_->thread.join();
}

std::unique_ptr<Lane::Repeat> Lane::Every(std::chrono::milliseconds interval, std::function<void()> tick) {
    auto shared = std::make_shared<Repeat::Shared>(state_->context);
    shared->interval = interval;
    shared->tick = std::move(tick);
    // Posted because the timer belongs to the lane; the first tick comes one interval later.
    boost::asio::post(state_->context, [shared] { Schedule(shared); });
    return std::make_unique<Repeat>(shared);
}

Lane::Repeat::Repeat(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Lane::Repeat::~Repeat() {
    Stop();
}

void Lane::Repeat::Stop() {
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->stopped)
            return;
        shared_->stopped = true;
    }
    // The timer is the lane's: cancelled there, which also ends the last wait.
    boost::asio::post(shared_->timer.get_executor(), [shared = shared_] { shared->timer.cancel(); });
}

namespace {

class SteadyClock final : public SessionClock {
  public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }
    void WaitUntil(std::unique_lock<std::mutex> &lock, std::condition_variable &wake, TimePoint until,
                   const std::function<bool()> &stopped) override {
        // Tests stopped before sleeping and after each wake, so spurious wakes do not end the
        // wait.
        wake.wait_until(lock, until, stopped);
    }
};

} // namespace

SessionClock &SteadySessionClock() {
    static SteadyClock clock;
    return clock;
}

} // namespace corvane::host
