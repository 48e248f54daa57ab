// The camera's facts, stated once: the wire, the plug-in and every host read
// them here. Nothing in this header depends on the layers above it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace corvane::facts {

// The camera counts an exposure in whole ticks of 3 ms, carried in the
// exposure frame as 24 bits: 0.003 s up to (2^24 - 1) ticks, 50331.645 s.
inline constexpr int32_t TickMilliseconds = 3;
inline constexpr double TickSeconds = TickMilliseconds / 1000.0;
inline constexpr uint32_t MaxTicks = 0xFFFFFF;
inline constexpr double LongestExposureSeconds = MaxTicks * double{TickMilliseconds} / 1000.0;
static_assert(TickSeconds == 0.003 && LongestExposureSeconds == 50331.645);

// A window is at least 2 x 2 sensor pixels: its first column and row come
// before its last.
inline constexpr int32_t SmallestWindowPixels = 2;

// The camera bins 1 x 1 up to 4 x 4, the same factor both ways.
inline constexpr int32_t LargestBinning = 4;

// The wire carries a pixel in 14 bits; a binned pixel is the on-chip sum of
// binning x binning full pixels, stopped there.
inline constexpr int32_t WireMax = 0x3FFF;

// The largest value a pixel holds at a binning, for a converter whose full
// scale is saturationLevel (values run to one less).
constexpr int32_t LargestValue(int32_t saturationLevel, int32_t binning) {
    const int64_t fullPixel = std::max<int64_t>(int64_t{saturationLevel} - 1, 0);
    return static_cast<int32_t>(std::min<int64_t>(fullPixel * binning * binning, WireMax));
}

// Binned pixels along one side of a window (sensor pixels first..last counted
// from 1, both included): the extent divided by the binning, the remainder
// dropped. binning >= 1.
constexpr int32_t BinnedExtent(int32_t first, int32_t last, int32_t binning) {
    return (last - first + 1) / binning;
}

// Nearest whole number, ties to even, for 0 <= value < 2^63. Truncation and
// the subtraction of the truncated part are exact, so the thread's rounding
// mode cannot change the answer; nothing here changes that mode either.
inline uint64_t RoundHalfEven(long double value) noexcept {
    const long double whole = std::trunc(value);
    const long double fraction = value - whole;
    auto result = static_cast<uint64_t>(whole);
    if (fraction > 0.5L || (fraction == 0.5L && (result & 1u) != 0))
        ++result;
    return result;
}

// Exposure seconds in ticks before rounding: seconds x 1000 / 3 in extended
// precision. The camera counts RoundHalfEven of it.
inline long double TicksUnrounded(double seconds) noexcept {
    return static_cast<long double>(seconds) * 1000.0L / static_cast<long double>(TickMilliseconds);
}

} // namespace corvane::facts
