// The fixed description of the camera, as the host reads it.
#pragma once

#include "facts/camera_facts.h"
#include "link/registers.h"

#include <cstdint>

namespace corvane::plugin {

// The sensor the link checks the frame window against.
inline constexpr int32_t SensorWidth = wire::SensorWidth;
inline constexpr int32_t SensorHeight = wire::SensorHeight;
inline constexpr double PixelPitchX = 9.0;
inline constexpr double PixelPitchY = 9.0;
inline constexpr int32_t SaturationLevel = 4096; // 12-bit full scale
inline constexpr int32_t Planes = 1;
inline constexpr int32_t TypeData = 2; // the host's code for 16-bit pixels
inline constexpr char DeviceName[] = "Corvane 12 bits";

// Largest exposure the frame's three count bytes carry: (2^24 - 1) ticks of 3 ms.
inline constexpr double MaxPoseSeconds = facts::LongestExposureSeconds;

} // namespace corvane::plugin
