#include "rounding.h"

#include <cmath>
#include <limits>

namespace corvane::link {
namespace {

// Nearest integer, ties to even, for 0 <= value < 2^63. Truncation and the
// subtraction of the truncated part are exact, so the calling thread's rounding
// mode cannot change the answer.
uint64_t RoundHalfEven(long double value) {
    const long double whole = std::trunc(value);
    const long double fraction = value - whole;
    auto result = static_cast<uint64_t>(whole);
    if (fraction > 0.5L || (fraction == 0.5L && (result & 1u) != 0))
        ++result;
    return result;
}

} // namespace

std::optional<uint32_t> PoseTicks(double exposureSeconds) {
    if (!(exposureSeconds >= 0.0))
        return std::nullopt;
    const long double ticks = static_cast<long double>(exposureSeconds) * 1000.0L / 3.0L;
    // Bounds the value handed to the rounding; half a tick above the largest
    // count may still round down to it, never more.
    if (!(ticks <= static_cast<long double>(MaxPoseTicks) + 0.5L))
        return std::nullopt;
    const uint64_t rounded = RoundHalfEven(ticks);
    if (rounded > MaxPoseTicks)
        return std::nullopt;
    return static_cast<uint32_t>(rounded);
}

std::optional<uint32_t> SettleReads(double readingDelay) {
    constexpr double CountLimit = 4294967296.0; // 2^32
    if (!(readingDelay > 0.0) || !(readingDelay < CountLimit))
        return std::nullopt;
    const uint64_t reads = RoundHalfEven(static_cast<long double>(readingDelay));
    if (reads == 0 || reads > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(reads);
}

} // namespace corvane::link
