// Counts the link derives from the host's real-valued settings.
#pragma once

#include "facts/camera_facts.h"

#include <cstdint>
#include <optional>

namespace corvane::link {

// Most ticks the frame's three count bytes carry.
inline constexpr uint32_t MaxPoseTicks = facts::MaxTicks;

// Exposure time in camera ticks of 3 ms: seconds x 1000 / 3 in extended
// precision (facts::TicksUnrounded), rounded to nearest with ties to even
// (facts::RoundHalfEven), as every host counts it too. Independent of the
// calling thread's rounding mode, which is never changed. Empty when the
// seconds are negative or NaN, or when the count would exceed MaxPoseTicks
// (50331.645 s gives exactly MaxPoseTicks).
std::optional<uint32_t> PoseTicks(double exposureSeconds);

// Settle count of the readout: the reading delay rounded to nearest, ties to
// even. Empty when the count would be 0 or would not fit in 32 bits (NaN and
// infinity included).
std::optional<uint32_t> SettleReads(double readingDelay);

} // namespace corvane::link
