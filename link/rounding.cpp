#include "rounding.h"

#include "facts/camera_facts.h"

#include <limits>

namespace corvane::link {

using facts::RoundHalfEven;

std::optional<uint32_t> PoseTicks(double exposureSeconds) {
    if (!(exposureSeconds >= 0.0))
        return std::nullopt;
    const long double ticks = facts::TicksUnrounded(exposureSeconds);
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
