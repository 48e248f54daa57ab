// The oracle file: the image the camera offers, as a binary PGM that any
// test or tool can compare with what a host received.
#pragma once

#include "virtual_camera.h"

#include <string>
#include <vector>

namespace corvane::sim {

// P5, "width height", maxval 16383, then each pixel as a 16-bit big-endian sample.
std::vector<unsigned char> EncodePgm(const OracleImage &image);

// Writes EncodePgm(image) to path, replacing the file; false when it could not.
bool WritePgm(const std::string &path, const OracleImage &image);

} // namespace corvane::sim
