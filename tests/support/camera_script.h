// Status answers of a well-behaved camera, worked out from what the host last
// wrote to the control register: the handshake on ACK and the pixel nibbles.
// Tests that need a misbehaving camera script the status bytes by hand instead.
#pragma once

#include "scripted_port.h"

#include <cstdint>
#include <vector>

namespace corvane::test {

// The last value written to the register at address, or idle (0x0C) before any.
uint8_t LastWrite(uint16_t address);

// ACK high until STROBE is asserted, low while it is.
StatusScript AcknowledgingCamera(uint16_t base);

// Four status readings of one pixel: ready (with PAPER END and SELECT), then the
// nibbles selected by control 0x04, 0x00 and 0x0A.
struct PixelReadings {
    uint8_t r1, r2, r3, r4;
};

// Offers the same readings for every pixel and releases at once after 0x0E.
StatusScript PixelCamera(uint16_t base, PixelReadings readings);

// The control and data writes, in order, of a trace.
std::vector<uint8_t> WritesTo(uint16_t address);

} // namespace corvane::test
