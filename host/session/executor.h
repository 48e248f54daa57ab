// Where the host's work on the camera runs. A lane runs its jobs one at a
// time, in the order posted, on one thread of its own (an Asio io_context run
// by a single thread, so a lane is its own strand). The session runs every
// plug-in call on one lane and tells its observers on another, so that an
// observer never holds up the camera and the camera never holds up an observer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane::host {

class Lane {
  public:
    // Starts the lane's thread; throws std::system_error when it cannot.
    Lane();
    // Finish().
    ~Lane();
    Lane(const Lane &) = delete;
    Lane &operator=(const Lane &) = delete;

    // Queued behind what was posted before. Dropped once Finish has returned.
    void Post(std::function<void()> job);
    // Runs what was posted, and what that posts, then ends the thread. Not
    // from a job of this lane.
    void Finish();
    // The caller is a job of this lane.
    bool OnThisLane() const;

    class Repeat;
    // tick runs on this lane every interval until the handle is stopped or
    // dropped; Stop returns once no tick runs nor will.
    std::unique_ptr<Repeat> Every(std::chrono::milliseconds interval, std::function<void()> tick);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

class Lane::Repeat {
  public:
    struct Shared;
    explicit Repeat(std::shared_ptr<Shared> shared);
    ~Repeat();
    void Stop();

  private:
    std::shared_ptr<Shared> shared_;
};

// The time the session's waits are measured on. Tests give a virtual clock, so
// that an hour's exposure is waited out at once.
class SessionClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~SessionClock() = default;
    virtual TimePoint Now() = 0;
    // With lock held: returns when `until` has come or stopped() answers true;
    // wake is notified whenever stopped() may have changed.
    virtual void WaitUntil(std::unique_lock<std::mutex> &lock, std::condition_variable &wake, TimePoint until,
                           const std::function<bool()> &stopped) = 0;
};

// The steady clock, waited on for real.
SessionClock &SteadySessionClock();

} // namespace corvane::host
