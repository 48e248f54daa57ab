/*
 * Makes an 8-bit grey PNG preview from 16-bit pixels. StretchForPreview builds a histogram, takes
 * a black and a white point from its percentiles and maps the pixels through an asinh curve held
 * in a lookup table. EncodeGreyPng then packs the levels with libpng's simplified API, and
 * EncodePreviewPng joins the two using the default stretch.
 */
#include "preview_png.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvane::host {
namespace {

// The value below which `percentile` per cent of the pixels lie, from a full
// 16-bit histogram: one pass, no sort.
uint16_t PercentileValue(const std::vector<uint32_t> &histogram, std::size_t count, double percentile) {
    // count must be at least 1, or count - 1 wraps; StretchForPreview returns early for an empty
    // image. For pixels 10, 10, 20, 30, 40 at 50 per cent the target is 2, and seen first exceeds
    // it at 20, the third smallest.
    const double rank = std::clamp(percentile, 0.0, 100.0) / 100.0 * static_cast<double>(count - 1);
    const auto target = static_cast<std::size_t>(std::llround(rank));
    std::size_t seen = 0;
    for (std::size_t value = 0; value < histogram.size(); ++value) {
        seen += histogram[value];
        if (seen > target)
            return static_cast<uint16_t>(value);
    }
    return UINT16_MAX;
}

} // namespace

std::vector<uint8_t> StretchForPreview(std::span<const uint16_t> pixels, const PreviewStretch &stretch) {
    std::vector<uint8_t> grey(pixels.size());
    if (pixels.empty())
        return grey;
    std::vector<uint32_t> histogram(UINT16_MAX + 1);
    for (uint16_t value : pixels)
        ++histogram[value];
    const double low = PercentileValue(histogram, pixels.size(), stretch.lowPercentile);
    double high = PercentileValue(histogram, pixels.size(), stretch.highPercentile);
    // Keeps the division below from being by zero when the percentiles coincide. In a frame of all
    // 500, high becomes 501 and every pixel maps to 0. As doubles, 65535 + 1 does not wrap.
    if (high <= low)
        high = low + 1;

    // One entry per 16-bit value keeps the per-pixel work to a lookup.
    std::vector<uint8_t> levels(histogram.size());
    // Zero would make asinh(softening) zero and scale infinite. Tiny values give a nearly linear
    // curve, larger ones lift the faint end more.
    const double softening = std::max(stretch.asinhSoftening, 1e-6);
    const double scale = 255.0 / std::asinh(softening);
    for (std::size_t value = 0; value < levels.size(); ++value) {
        // With low 100, high 1100 and softening 10, value 600 gives t = 0.5 and level 197, where a
        // linear stretch would give 128. Values outside low to high clamp to 0 or 255.
        const double t = std::clamp((static_cast<double>(value) - low) / (high - low), 0.0, 1.0);
        levels[value] = static_cast<uint8_t>(std::lround(std::asinh(softening * t) * scale));
    }
    std::transform(pixels.begin(), pixels.end(), grey.begin(), [&](uint16_t value) { return levels[value]; });
    return grey;
}

std::optional<std::vector<unsigned char>> EncodeGreyPng(int32_t width, int32_t height,
                                                        std::span<const uint8_t> grey, std::string &error) {
    // libpng gets only a pointer and trusts the dimensions, so the span must match them exactly.
    // Signs are checked before the casts, and the product is taken in size_t because it can exceed
    // int32_t.
    if (width < 1 || height < 1 ||
        grey.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        error = "cannot encode the preview: " + std::to_string(grey.size()) + " levels for a " +
                std::to_string(width) + " x " + std::to_string(height) + " image";
        return std::nullopt;
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_GRAY;

    // The first call only measures; the second writes into a buffer of that size.
    png_alloc_size_t size = 0;
    // The row stride equals width, as the rows are packed without padding.
    if (png_image_write_get_memory_size(image, size, 0, grey.data(), width, nullptr) == 0) {
        error = std::string("cannot encode the preview: ") + image.message;
        png_image_free(&image);
        return std::nullopt;
    }
    std::vector<unsigned char> file(size);
    if (png_image_write_to_memory(&image, file.data(), &size, 0, grey.data(), width, nullptr) == 0) {
        error = std::string("cannot encode the preview: ") + image.message;
        png_image_free(&image);
        return std::nullopt;
    }
    // The second call sets size to the bytes it wrote, so the buffer is trimmed to that.
    file.resize(size);
    return file;
}

std::optional<std::vector<unsigned char>> EncodePreviewPng(const ImageBuffer &image, std::string &error) {
    const std::vector<uint8_t> grey = StretchForPreview(image.Pixels());
    return EncodeGreyPng(image.Width(), image.Height(), grey, error);
}

} // namespace corvane::host
