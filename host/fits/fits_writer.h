// FITS files of the camera's images: 16-bit unsigned, values right-aligned as
// the camera gives them, with the keywords of the frame (fits_keywords.h).
#pragma once

#include "fits_keywords.h"
#include "host/session/image_buffer.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::host {

// The whole file, ready to be written or sent: one primary image of BITPIX 16
// with BZERO 32768, DATE (when it was written), the keywords in their order,
// and CHECKSUM/DATASUM over it all. On failure returns nothing and sets error
// to cfitsio's reason.
std::optional<std::vector<unsigned char>>
EncodeFits(const ImageBuffer &image, std::span<const FitsKeyword> keywords, std::string &error);

} // namespace corvane::host
