// The virtual camera's clock: what times its exposure, the pause before each
// pixel and the gap that drops a broken-off frame, and what the link reads as
// ClockMilliseconds when the camera is its backend.
//
// On real time it is the steady clock. On virtual time it stands still until
// the host uses the camera: each port access moves it on by one access step,
// each reading of the link's clock by one reading step (after the reading is
// answered). A host that waits on the camera by polling the port and reading
// the clock then waits in polls, not in seconds, and the same calls always
// see the same times.
//
// On real time, a host that reads the clock again without touching the port
// in between, within the same millisecond, is waiting on the clock alone (the
// link's emptying delay): that reading sleeps until the next millisecond
// begins, so that the wait takes its time and not a whole core. A host that
// polls the port between its readings (a readout) is answered at once.
#pragma once

#include <cstdint>

namespace corvane::sim {

class CameraClock {
  public:
    struct Steps {
        uint64_t accessNanoseconds;
        uint64_t readingNanoseconds;
    };

    // Real or virtual time from now on. Virtual time goes on from where it
    // stood: switching, or setting the camera up again, never moves it back.
    void Select(bool realTime, Steps steps) {
        realTime_ = realTime;
        steps_ = steps;
    }
    bool RealTime() const { return realTime_; }

    uint64_t NowNanoseconds() const {
        if (!realTime_)
            return virtualNanoseconds_;
        return held_ ? heldAtNanoseconds_ : SteadyNanoseconds() - heldForNanoseconds_;
    }

    // A held readout: the clock stands still, real or virtual, so that no wait
    // of the host's runs out however long the hold lasts; released, it goes on
    // from where it stood.
    void Hold(bool held) {
        if (held == held_)
            return;
        if (held)
            heldAtNanoseconds_ = SteadyNanoseconds() - heldForNanoseconds_;
        else
            heldForNanoseconds_ = SteadyNanoseconds() - heldAtNanoseconds_;
        held_ = held;
    }

    // A port access has been answered.
    void Accessed() {
        accessedSinceReading_ = true;
        if (!realTime_ && !held_)
            virtualNanoseconds_ += steps_.accessNanoseconds;
    }

    // The link's clock: whole milliseconds, then the reading's own step.
    uint64_t ReadMilliseconds() {
        uint64_t nanoseconds = NowNanoseconds();
#if !defined(_WIN32)
        if (realTime_ && !held_ && !accessedSinceReading_ && nanoseconds / 1'000'000u == lastReadingMs_) {
            SleepToNextMillisecond(nanoseconds);
            nanoseconds = NowNanoseconds();
        }
#endif
        accessedSinceReading_ = false;
        const uint64_t milliseconds = nanoseconds / 1'000'000u;
        lastReadingMs_ = milliseconds;
        if (!realTime_ && !held_)
            virtualNanoseconds_ += steps_.readingNanoseconds;
        return milliseconds;
    }

    // Virtual time only: a wait that touches nothing, or a fixed start.
    void Advance(uint64_t nanoseconds) {
        virtualNanoseconds_ += nanoseconds;
    }
    void Set(uint64_t nanoseconds) {
        virtualNanoseconds_ = nanoseconds;
    }

  private:
    // Out of line (clock.cpp), as is the sleep: what they keep in memory
    // stays in their own frames, and the camera's per-access functions that
    // read the clock keep nothing there (a frame a sanitizer guards costs
    // more than the access).
    static uint64_t SteadyNanoseconds();
    static void SleepToNextMillisecond(uint64_t nanoseconds);

    bool realTime_ = true;
    bool held_ = false;
    uint64_t heldAtNanoseconds_ = 0;  // real time: the clock's reading when the hold began
    uint64_t heldForNanoseconds_ = 0; // real time: how long the holds have lasted in all
    Steps steps_{0, 0};
    bool accessedSinceReading_ = true;
    uint64_t lastReadingMs_ = 0; // the link's last reading
    uint64_t virtualNanoseconds_ = 0;
};

} // namespace corvane::sim
