/*
 * Reads the steady clock and sleeps out the rest of a millisecond, for the camera's clock on real
 * time.
 */
#include "clock.h"

#include <chrono>

#if !defined(_WIN32)
#include <time.h>
#endif

namespace corvane::sim {

uint64_t CameraClock::SteadyNanoseconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void CameraClock::SleepToNextMillisecond([[maybe_unused]] uint64_t nanoseconds) {
#if !defined(_WIN32)
    // At 2,300,000 ns this rests 700,000 ns; on an exact boundary it rests a whole millisecond.
    const timespec rest{0, static_cast<long>(1'000'000u - nanoseconds % 1'000'000u)};
    nanosleep(&rest, nullptr);
#endif
}

} // namespace corvane::sim
