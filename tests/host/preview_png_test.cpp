/*
 * Checks the two steps of a preview: stretching 16-bit pixels to 8-bit grey between two
 * percentiles, and encoding grey levels as a PNG. The stretch is tested on fields whose
 * percentiles can be worked out by hand, the encoder by decoding its output with libpng.
 */
#include "host/preview/preview_png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace corvane::host {
namespace {

TEST(PreviewStretch, PercentilesBoundTheRange) {
    // 0..999: the 0.5 % point is 5, the 99.5 % point 994.
    std::vector<uint16_t> ramp(1000);
    std::iota(ramp.begin(), ramp.end(), uint16_t{0});
    const std::vector<uint8_t> grey = StretchForPreview(ramp);
    ASSERT_EQ(grey.size(), ramp.size());
    EXPECT_EQ(grey[0], 0);
    EXPECT_EQ(grey[5], 0);
    EXPECT_GT(grey[6], 0);
    EXPECT_LT(grey[900], 255);
    EXPECT_EQ(grey[994], 255);
    EXPECT_EQ(grey[999], 255);
    // Brighter pixels never come out darker; as the ramp ascends, sorted output shows it.
    EXPECT_TRUE(std::is_sorted(grey.begin(), grey.end()));
    // The asinh curve lifts the faint end: the midpoint of the range is well above mid-grey.
    EXPECT_GT(grey[500], 160);
}

TEST(PreviewStretch, HotPixelsDoNotDarkenTheField) {
    // A sky around 1000 with faint stars at 1400 and two saturated pixels: a
    // min-max stretch would leave the stars near black.
    std::vector<uint16_t> field(100 * 100, 1000);
    // Sky values run from 990 to 1009.
    for (std::size_t i = 0; i < field.size(); i += 37)
        field[i] = static_cast<uint16_t>(990 + i % 20);
    for (std::size_t i = 50; i < field.size(); i += 211)
        field[i] = 1400;
    field[17] = 4095;
    field[9000] = 65535;
    const std::vector<uint8_t> grey = StretchForPreview(field);
    // Two pixels in 10000 are 0.02 %, well inside the 0.5 % above the upper point, so they clip to
    // white without setting the range.
    EXPECT_EQ(grey[17], 255);
    EXPECT_EQ(grey[50], 255);
    EXPECT_LT(grey[1], 255);
}

TEST(PreviewStretch, FlatImageIsBlack) {
    const std::vector<uint16_t> flat(64, 700);
    const std::vector<uint8_t> grey = StretchForPreview(flat);
    // Both percentiles are 700, which leaves a range of zero width to divide by; the result must
    // still be defined.
    EXPECT_TRUE(std::all_of(grey.begin(), grey.end(), [](uint8_t level) { return level == 0; }));
    EXPECT_TRUE(StretchForPreview({}).empty());
}

TEST(PreviewPng, DecodesToTheSameLevels) {
    const int32_t width = 5;
    const int32_t height = 3;
    std::vector<uint8_t> levels(width * height);
    // Fifteen levels, 240 to 254, so the count does not wrap past 255.
    std::iota(levels.begin(), levels.end(), uint8_t{240});
    std::string error;
    const auto file = EncodeGreyPng(width, height, levels, error);
    ASSERT_TRUE(file) << error;

    png_image image;
    // libpng's simplified API needs the structure zeroed and its version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_memory(&image, file->data(), file->size()), 0) << image.message;
    EXPECT_EQ(image.width, 5u);
    EXPECT_EQ(image.height, 3u);
    EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_GRAY));
    // After the header is read, format selects the output layout, and PNG_IMAGE_SIZE depends on
    // it.
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> decoded(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr), 0) << image.message;
    EXPECT_EQ(decoded, levels);
}

TEST(PreviewPng, RefusesLevelsThatDoNotFitTheSize) {
    std::string error;
    EXPECT_FALSE(EncodeGreyPng(4, 4, std::vector<uint8_t>(15), error));
    EXPECT_NE(error.find("4 x 4"), std::string::npos) << error;
    // 0 x 4 agrees with an empty vector, so the zero width itself must be refused.
    EXPECT_FALSE(EncodeGreyPng(0, 4, {}, error));
}

} // namespace
} // namespace corvane::host
