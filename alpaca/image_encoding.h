// The image as an Alpaca client receives it: NumX columns of NumY pixels,
// column after column (x outermost, y changing fastest), origin top left. The
// camera's pixels are at most 14 bits, so they travel as UInt16 and clients
// rebuild the Int32 array ImageArray is defined as.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane::alpaca {

struct ClientImage {
    int32_t width = 0;             // NumX
    int32_t height = 0;            // NumY
    std::vector<uint16_t> columns; // columns[x * height + y]

    uint16_t At(int32_t x, int32_t y) const {
        return columns[static_cast<std::size_t>(x) * static_cast<std::size_t>(height) +
                       static_cast<std::size_t>(y)];
    }
};

// The part of a row-major image (rowWidth pixels a row) that starts at
// (left, top) and is width x height, turned column-major. The caller makes
// sure it lies inside.
ClientImage ColumnsOf(std::span<const uint16_t> rows, int32_t rowWidth, int32_t left, int32_t top,
                      int32_t width, int32_t height);

// {"Type":2,"Rank":2,"Value":[[column 0],[column 1],...],"ClientTransactionID":..,...}
// Type and Rank come first and without blanks, for clients that read them
// before parsing the array.
std::string ImageArrayJson(const ClientImage &image, uint32_t clientTransactionId,
                           uint32_t serverTransactionId);

// application/imagebytes: a 44-byte header of eleven little-endian 32-bit
// integers (metadata version 1, error 0, the two transaction IDs, data start
// 44, image element type Int32, transmission element type UInt16, rank 2,
// NumX, NumY, 0), then the pixels as little-endian UInt16, column after column.
std::string ImageBytes(const ClientImage &image, uint32_t clientTransactionId, uint32_t serverTransactionId);

inline constexpr int32_t ImageBytesHeaderSize = 44;
inline constexpr int32_t ElementTypeInt32 = 2;
inline constexpr int32_t ElementTypeUInt16 = 8;

// True when an Accept header lists application/imagebytes (and does not give it q=0).
bool AcceptsImageBytes(std::string_view accept);

} // namespace corvane::alpaca
