// Assembling one pixel from its four status readings.
#pragma once

#include "registers.h"

#include <cstdint>

namespace corvane::link {

// r1: the ready reading (PAPER END and SELECT carry bits 13, 12);
// r2, r3, r4: the nibbles selected by control 0x04 (bits 11..8), 0x00 (bits 3..0)
// and 0x0A (bits 7..4), each in status bits 7..4. The XOR undoes the port's
// inversion of BUSY where status bit 7 lands in each nibble.
constexpr uint16_t AssemblePixel(uint8_t r1, uint8_t r2, uint8_t r3, uint8_t r4) {
    const unsigned high = (static_cast<unsigned>(r1) & 0x30u) | (static_cast<unsigned>(r2) >> 4);
    const unsigned value =
        (high << 8) | (static_cast<unsigned>(r3) >> 4) | (static_cast<unsigned>(r4) & 0xF0u);
    return static_cast<uint16_t>(value ^ 0x0888u);
}

} // namespace corvane::link
