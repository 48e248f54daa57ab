// A quick-look PNG of a camera image: stretched to 8-bit grey so a star field
// shows at a glance. Not for measurement; the FITS file holds the data.
#pragma once

#include "host/session/image_buffer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::host {

struct PreviewStretch {
    double lowPercentile = 0.5;   // at or below: black
    double highPercentile = 99.5; // at or above: white
    double asinhSoftening = 10.0; // larger lifts faint detail more; near 0 is linear
};

// One grey level per pixel, in the image's order. The two percentiles of the
// image's own values bound the range; an asinh curve maps it to 0..255.
std::vector<uint8_t> StretchForPreview(std::span<const uint16_t> pixels, const PreviewStretch &stretch = {});

// An 8-bit grey PNG of width x height levels, row 0 at the top.
std::optional<std::vector<unsigned char>> EncodeGreyPng(int32_t width, int32_t height,
                                                        std::span<const uint8_t> grey, std::string &error);

// Stretch and encode in one step.
std::optional<std::vector<unsigned char>> EncodePreviewPng(const ImageBuffer &image, std::string &error);

} // namespace corvane::host
