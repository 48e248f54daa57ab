// The 14-byte exposure frame that follows the attention byte.
#pragma once

#include "registers.h"

#include <array>
#include <cstdint>

namespace corvane::link {

struct ExposureWindow {
    int32_t x1, y1, x2, y2; // sensor pixels counted from 1, inclusive, as the host gave them
    int32_t binning;        // 1..4
};

// A window the camera can expose and read out: inside the sensor, first
// column and row not past the last, binning 1..4, and at least one binned pixel
// in each direction.
bool IsServableWindow(const ExposureWindow &window);

using ExposureFrame = std::array<uint8_t, wire::FrameLength>;

// Byte 1 CmdStartPose; 2..4 ticks, MSB first; 5..12 X1, Y1, X2, Y2 as 16-bit
// MSB first; 13 the binning in both nibbles; 14 FrameEnd. For a servable
// window and a count of at most 24 bits.
ExposureFrame EncodeFrame(uint32_t poseTicks, const ExposureWindow &window);

} // namespace corvane::link
