// FITS files of the camera's images: 16-bit unsigned, values right-aligned as
// the camera gives them, with the dates, geometry and settings of the exposure.
#pragma once

#include "image_buffer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::host {

enum class FrameType { Light, Dark, Bias, Flat };

// The IMAGETYP value: "Light Frame", "Dark Frame", "Bias Frame", "Flat Field".
const char *ImageTypeName(FrameType type);

struct FitsHeader {
    std::string dateObs; // begin stamp, UTC, "YYYY-MM-DDThh:mm:ss.sss"
    std::string dateEnd; // end stamp (last pixel read), same form
    double exposureSeconds = 0;
    std::string instrument; // the plug-in's name
    int32_t binning = 1;
    double pixelWidthUm = 0; // sensor pitch, unbinned
    double pixelHeightUm = 0;
    int32_t originX = 0; // subframe origin in unbinned sensor pixels, from 0
    int32_t originY = 0;
    FrameType type = FrameType::Light;
    uint16_t port = 0; // the acquisition settings the plug-in was given
    double emptyingDelaySeconds = 0;
    double readingDelay = 0;
    std::string creator; // program name and version
};

// The whole file, ready to be written or sent: one primary image of BITPIX 16
// with BZERO 32768, the header keywords, and CHECKSUM/DATASUM over it all.
// On failure returns nothing and sets error to cfitsio's reason.
std::optional<std::vector<unsigned char>> EncodeFits(const ImageBuffer &image, const FitsHeader &header,
                                                     std::string &error);

} // namespace corvane::host
