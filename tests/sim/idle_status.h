// The status register as the virtual camera reads it when idle, as its wire
// tests check it.
#pragma once

#include <cstdint>

namespace corvane::sim::testing {

// BUSY high (bit 7 reads 0), ACK high, PAPER END low, SELECT high, bits 3..0 high.
inline constexpr uint8_t Idle = 0x5F;

} // namespace corvane::sim::testing
