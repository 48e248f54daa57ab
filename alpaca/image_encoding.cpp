/*
 * Turns part of a row-major sensor image into a column-major ClientImage and writes that out as
 * JSON text or as a binary block. ColumnsOf fixes the order of the pixels, and both writers walk
 * the columns vector from front to back, so its order is the order sent. AcceptsImageBytes reads
 * an Accept header to tell whether the client takes the binary form. Nothing here keeps state
 * between calls.
 */
#include "image_encoding.h"

#include "parameters.h"

#include "host/base/text.h"

#include <charconv>

namespace corvane::alpaca {
namespace {

void AppendUnsigned(std::string &out, uint64_t value) {
    // The largest uint64_t has 20 digits, so the conversion always fits and its status can be
    // ignored.
    char digits[24];
    const auto [end, status] = std::to_chars(digits, digits + sizeof digits, value);
    (void)status;
    out.append(digits, end);
}

void AppendLittleEndian32(std::string &out, uint32_t value) {
    // Shifting sends the low byte first whatever the byte order of the machine: 44 becomes 2C 00
    // 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xFFu);
}

// q=0 (0, 0.0, 0.00, 0.000) refuses a media type.
bool RefusedByQuality(std::string_view parameters) {
    while (!parameters.empty()) {
        const std::size_t end = parameters.find(';');
        const std::string_view item = host::Trim(parameters.substr(0, end));
        parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
        if (item.size() >= 2 && (item[0] == 'q' || item[0] == 'Q') && item[1] == '=') {
            const std::string_view value = item.substr(2);
            // Only zeros and points count as a refusal: "0.00" refuses, "0.5" does not because of
            // its 5, and an empty value does not either.
            return !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
        }
    }
    return false;
}

} // namespace

ClientImage ColumnsOf(std::span<const uint16_t> rows, int32_t rowWidth, int32_t left, int32_t top,
                      int32_t width, int32_t height) {
    ClientImage image{width, height, {}};
    image.columns.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const auto stride = static_cast<std::size_t>(rowWidth);
    std::size_t out = 0;
    for (int32_t x = 0; x < width; ++x) {
        // Index of the column's top pixel; adding stride then moves one row down. With rowWidth
        // 10, left 2, top 3 and x 1 it starts at 33 and goes on to 43 and 53.
        std::size_t in = static_cast<std::size_t>(top) * stride + static_cast<std::size_t>(left + x);
        for (int32_t y = 0; y < height; ++y, in += stride)
            image.columns[out++] = rows[in];
    }
    return image;
}

std::string ImageArrayJson(const ClientImage &image, uint32_t clientTransactionId,
                           uint32_t serverTransactionId) {
    std::string out;
    // Five digits and a comma at most per pixel, two brackets per column.
    out.reserve(image.columns.size() * 6 + static_cast<std::size_t>(image.width) * 3 + 160);
    out += R"({"Type":2,"Rank":2,"Value":[)";
    // Runs on across the columns without a reset, so the vector must hold width * height pixels:
    // {1,2,3,4} at 2 x 2 gives [[1,2],[3,4]].
    std::size_t index = 0;
    for (int32_t x = 0; x < image.width; ++x) {
        out += x == 0 ? "[" : ",[";
        for (int32_t y = 0; y < image.height; ++y) {
            if (y != 0)
                out += ',';
            AppendUnsigned(out, image.columns[index++]);
        }
        out += ']';
    }
    out += R"(],"ClientTransactionID":)";
    AppendUnsigned(out, clientTransactionId);
    out += R"(,"ServerTransactionID":)";
    AppendUnsigned(out, serverTransactionId);
    out += R"(,"ErrorNumber":0,"ErrorMessage":""})";
    return out;
}

std::string ImageBytes(const ClientImage &image, uint32_t clientTransactionId, uint32_t serverTransactionId) {
    std::string out;
    out.reserve(static_cast<std::size_t>(ImageBytesHeaderSize) + image.columns.size() * 2);
    // Eleven fields of four bytes must add up to ImageBytesHeaderSize, since the data start sent
    // to the client is that constant and not a measured length.
    const uint32_t header[] = {1,
                               0,
                               clientTransactionId,
                               serverTransactionId,
                               static_cast<uint32_t>(ImageBytesHeaderSize),
                               static_cast<uint32_t>(ElementTypeInt32),
                               static_cast<uint32_t>(ElementTypeUInt16),
                               2,
                               static_cast<uint32_t>(image.width),
                               static_cast<uint32_t>(image.height),
                               0};
    for (const uint32_t field : header)
        AppendLittleEndian32(out, field);
    const std::size_t start = out.size();
    out.resize(start + image.columns.size() * 2);
    // Taken after the resize, which may move the buffer. Each pixel goes low byte first, 0x0123 as
    // 23 01.
    char *cell = out.data() + start;
    for (const uint16_t pixel : image.columns) {
        *cell++ = static_cast<char>(pixel & 0xFFu);
        *cell++ = static_cast<char>(pixel >> 8);
    }
    return out;
}

bool AcceptsImageBytes(std::string_view accept) {
    while (!accept.empty()) {
        const std::size_t end = accept.find(',');
        const std::string_view range = accept.substr(0, end);
        accept = end == std::string_view::npos ? std::string_view() : accept.substr(end + 1);
        const std::size_t semicolon = range.find(';');
        const std::string_view type = host::Trim(range.substr(0, semicolon));
        if (EqualAnyCase(type, "application/imagebytes"))
            return semicolon == std::string_view::npos || !RefusedByQuality(range.substr(semicolon + 1));
    }
    return false;
}

} // namespace corvane::alpaca
