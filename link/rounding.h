// Counts the link derives from the host's real-valued settings.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::link {

// Exposure time in camera ticks of 3 ms: seconds x 1000 / 3 in extended
// precision, rounded to nearest with ties to even. Independent of the calling
// thread's rounding mode, which is never changed. Callers keep seconds within
// 0 .. 50331.645, so the result fits the frame's 24 bits.
uint32_t PoseTicks(double exposureSeconds);

// Settle count of the readout: the reading delay rounded to nearest, ties to
// even. Empty when the count would be 0 or would not fit in 32 bits (NaN and
// infinity included).
std::optional<uint32_t> SettleReads(double readingDelay);

} // namespace corvane::link
