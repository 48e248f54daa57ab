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

uint32_t PoseTicks(double exposureSeconds) {
    if (!(exposureSeconds > 0.0))
        return 0;
    const long double ticks = static_cast<long double>(exposureSeconds) * 1000.0L / 3.0L;
    return static_cast<uint32_t>(RoundHalfEven(ticks));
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
