// The camera's three registers at the usual base, and the status it reads
// when it is idle, as the virtual camera's wire tests drive them.
#pragma once

#include <cstdint>

namespace corvane::sim::testing {

inline constexpr uint16_t Data = 0x378;
inline constexpr uint16_t Status = 0x379;
inline constexpr uint16_t Control = 0x37A;

// Status as the register reads it with the camera idle: BUSY high (bit 7 reads
// 0), ACK high, PAPER END low, SELECT high, bits 3..0 high.
inline constexpr uint8_t Idle = 0x5F;

} // namespace corvane::sim::testing
