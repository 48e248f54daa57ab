// The synthetic sky on its own: image shape, determinism, the sensor's bias,
// noise and dark current, the stars' profile, hot pixels, saturation and binning.
#include "sky.h"
#include "sky_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace {

using corvane::sim::ExposureNoiseSeed;
using corvane::sim::HotPixel;
using corvane::sim::MakeScene;
using corvane::sim::MakeSky;
using corvane::sim::RenderSky;
using corvane::sim::SceneKind;
using corvane::sim::SensorWindow;
using corvane::sim::SkyImage;
using corvane::sim::SkyScene;
using corvane::sim::Star;

using corvane::sim::testing::FullFrame;

uint16_t At(const SkyImage &image, int32_t column, int32_t row) {
    return image
        .pixels[static_cast<size_t>(row) * static_cast<size_t>(image.width) + static_cast<size_t>(column)];
}

// A sky of the sensor alone: no stars, no hot pixels, no background.
SkyScene DarkScene() {
    SkyScene scene;
    scene.skyAduPerSecond = 0.0;
    return scene;
}

// A noiseless sensor with no offset, so that pixel values are the light alone.
SkyScene IdealScene() {
    SkyScene scene;
    scene.biasAdu = 0.0;
    scene.darkAduPerSecond = 0.0;
    scene.readNoiseAdu = 0.0;
    scene.skyAduPerSecond = 0.0;
    scene.electronsPerAdu = 0.0;
    return scene;
}

struct Moments {
    double mean;
    double deviation;
};

Moments MomentsOf(const SkyImage &image) {
    double sum = 0.0, squares = 0.0;
    for (const uint16_t v : image.pixels) {
        sum += v;
        squares += static_cast<double>(v) * v;
    }
    const auto n = static_cast<double>(image.pixels.size());
    const double mean = sum / n;
    return {mean, std::sqrt(squares / n - mean * mean)};
}

TEST(Sky, ImageShape) {
    struct Case {
        SensorWindow window;
        int32_t width, height;
    };
    const Case cases[] = {
        {{1, 1, 768, 512, 1}, 768, 512}, {{1, 1, 768, 512, 2}, 384, 256}, {{1, 1, 768, 512, 3}, 256, 170},
        {{1, 1, 768, 512, 4}, 192, 128}, {{10, 10, 20, 20, 2}, 5, 5},     {{767, 511, 768, 512, 1}, 2, 2},
        {{1, 1, 2, 2, 4}, 0, 0},         {{0, 1, 768, 512, 1}, 0, 0},     {{1, 1, 769, 512, 1}, 0, 0},
        {{5, 1, 5, 512, 1}, 0, 0},       {{1, 1, 768, 512, 5}, 0, 0},     {{1, 1, 768, 512, 0}, 0, 0},
    };
    const SkyScene scene = MakeSky(1);
    for (const Case &c : cases) {
        const SkyImage image = RenderSky(scene, 1, 0.5, c.window);
        EXPECT_EQ(image.width, c.width) << c.window.x1 << "," << c.window.y1 << "," << c.window.x2 << ","
                                        << c.window.y2 << " bin " << c.window.binning;
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.pixels.size(), static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
    }
}

TEST(Sky, SameSeedSameImage) {
    const SkyImage first = RenderSky(MakeSky(7), 7, 2.0, FullFrame);
    EXPECT_EQ(RenderSky(MakeSky(7), 7, 2.0, FullFrame).pixels, first.pixels);
    EXPECT_NE(RenderSky(MakeSky(8), 8, 2.0, FullFrame).pixels, first.pixels);
    EXPECT_NE(RenderSky(MakeSky(7), 8, 2.0, FullFrame).pixels, first.pixels) << "the noise follows the seed";
    EXPECT_NE(RenderSky(MakeSky(7), 7, 2.5, FullFrame).pixels, first.pixels);
}

TEST(Sky, SubframeIsPartOfTheFullFrame) {
    const SkyScene scene = MakeSky(4);
    for (const int32_t binning : {1, 2, 3}) {
        const SkyImage full = RenderSky(scene, 4, 1.0, {1, 1, 768, 512, binning});
        // Starting on a binned pixel boundary of the full frame.
        const int32_t column0 = 40, row0 = 25;
        const SensorWindow window{1 + column0 * binning, 1 + row0 * binning, 1 + column0 * binning + 99,
                                  1 + row0 * binning + 60, binning};
        const SkyImage part = RenderSky(scene, 4, 1.0, window);
        ASSERT_GT(part.width, 0);
        for (int32_t row = 0; row < part.height; ++row)
            for (int32_t column = 0; column < part.width; ++column)
                ASSERT_EQ(At(part, column, row), At(full, column0 + column, row0 + row))
                    << "binning " << binning << " at " << column << "," << row;
    }
}

TEST(Sky, BiasAndReadNoise) {
    const Moments bias = MomentsOf(RenderSky(DarkScene(), 11, 0.0, FullFrame));
    EXPECT_NEAR(bias.mean, 200.0, 0.1);
    EXPECT_NEAR(bias.deviation, std::sqrt(4.0 * 4.0 + 1.0 / 12.0), 0.1); // rounding adds 1/12
}

TEST(Sky, DarkCurrentGrowsWithExposure) {
    const SkyScene scene = DarkScene(); // 1.5 ADU/s
    const double bias = MomentsOf(RenderSky(scene, 11, 0.0, FullFrame)).mean;
    for (const double seconds : {10.0, 100.0, 1000.0}) {
        const Moments dark = MomentsOf(RenderSky(scene, 11, seconds, FullFrame));
        EXPECT_NEAR(dark.mean - bias, 1.5 * seconds, 0.5 + 0.002 * seconds) << seconds << " s";
        // Shot noise of the dark charge adds to the read noise.
        EXPECT_NEAR(dark.deviation, std::sqrt(16.0 + 1.5 * seconds / 2.3), 0.2) << seconds << " s";
    }
}

TEST(Sky, StarProfile) {
    SkyScene scene = IdealScene();
    scene.stars = {Star{300.0, 200.0, 20000.0}};
    const SkyImage image = RenderSky(scene, 1, 1.0, FullFrame);
    const auto at = [&](int32_t x, int32_t y) { return static_cast<double>(At(image, x - 1, y - 1)); };

    const double peak = at(300, 200);
    EXPECT_EQ(*std::max_element(image.pixels.begin(), image.pixels.end()), peak);
    EXPECT_EQ(at(299, 200), at(301, 200));
    EXPECT_EQ(at(300, 199), at(300, 201));
    EXPECT_EQ(at(299, 200), at(300, 199));
    EXPECT_GT(at(300, 201), at(300, 202));
    EXPECT_GT(at(300, 202), at(300, 203));

    // Width at half maximum along the row, between pixels by linear interpolation.
    double halfWidth = 0.0;
    for (int32_t dx = 1; dx < 10; ++dx) {
        const double inner = at(300 + dx - 1, 200), outer = at(300 + dx, 200);
        if (outer <= peak / 2) {
            halfWidth = dx - 1 + (inner - peak / 2) / (inner - outer);
            break;
        }
    }
    EXPECT_NEAR(2.0 * halfWidth, scene.fwhmPixels, 0.2);

    // All of the light lands on the sensor, give or take rounding and the cut-off tail.
    const double total = std::accumulate(image.pixels.begin(), image.pixels.end(), 0.0);
    EXPECT_NEAR(total, 20000.0, 20000.0 * 0.02);
}

TEST(Sky, StarLightScalesWithExposure) {
    SkyScene scene = IdealScene();
    scene.stars = {Star{100.4, 80.6, 5000.0}};
    const SensorWindow box{80, 60, 120, 100, 1};
    const SkyImage one = RenderSky(scene, 1, 1.0, box), four = RenderSky(scene, 1, 4.0, box);
    const double sumOne = std::accumulate(one.pixels.begin(), one.pixels.end(), 0.0);
    const double sumFour = std::accumulate(four.pixels.begin(), four.pixels.end(), 0.0);
    EXPECT_NEAR(sumFour / sumOne, 4.0, 0.05);
}

TEST(Sky, SaturationAndBinningCap) {
    SkyScene scene = IdealScene();
    scene.biasAdu = 100.0;
    scene.stars = {Star{400.5, 300.5, 1.0e6}}; // centred on the corner of four pixels
    const SkyImage unbinned = RenderSky(scene, 1, 10.0, FullFrame);
    EXPECT_EQ(*std::max_element(unbinned.pixels.begin(), unbinned.pixels.end()), 4095);
    EXPECT_EQ(At(unbinned, 399, 299), 4095);
    EXPECT_EQ(At(unbinned, 0, 0), 100);

    // Charge binning: the binned pixel holding the star's core reads the
    // binned full scale, what SATURATE states for that binning; the bias is
    // added once, at the one reading of the summed charge.
    struct Case {
        int32_t binning;
        int32_t column, row; // binned pixel holding sensor pixels 400..401 x 300..301 (or more)
        uint16_t expected;
    };
    const Case cases[] = {
        {2, 199, 149, 4 * 4095}, // 16380
        {3, 133, 99, 0x3FFF},    // 9 x 4095 beyond the wire's 14 bits
        {4, 99, 74, 0x3FFF},
    };
    for (const Case &c : cases) {
        const SkyImage binned = RenderSky(scene, 1, 10.0, {1, 1, 768, 512, c.binning});
        EXPECT_EQ(At(binned, c.column, c.row), c.expected) << "binning " << c.binning;
        EXPECT_EQ(*std::max_element(binned.pixels.begin(), binned.pixels.end()), c.expected);
        EXPECT_EQ(corvane::sim::BinnedSaturationAdu(c.binning), c.expected);
        EXPECT_EQ(At(binned, 0, 0), 100) << "binning " << c.binning;
    }
}

// A star whose core clips one pixel at 4095 still gives its binned pixel all
// of its charge: 2 x 2 binning of a core that saturates a single pixel reads
// far above 4095 and under the binned full scale, as much as the four pixels
// collected.
TEST(Sky, BinnedPixelHoldsTheChargeOfItsPixels) {
    SkyScene scene = IdealScene();
    scene.biasAdu = 100.0;
    scene.stars = {Star{300.0, 200.0, 40000.0}, Star{501.3, 120.8, 3000.0}};
    const SkyImage unbinned = RenderSky(scene, 3, 1.0, FullFrame);
    ASSERT_EQ(At(unbinned, 299, 199), 4095) << "the core clips";
    // The charge of each pixel in that second: twice that of half a second,
    // which no pixel clips.
    scene.biasAdu = 0.0;
    const SkyImage half = RenderSky(scene, 3, 0.5, FullFrame);
    ASSERT_LT(*std::max_element(half.pixels.begin(), half.pixels.end()), 4095);
    ASSERT_GT(At(half, 299, 199) * 2, 4095 - 100);
    for (const int32_t binning : {2, 3, 4}) {
        scene.biasAdu = 100.0;
        const SkyImage binned = RenderSky(scene, 3, 1.0, {1, 1, 768, 512, binning});
        for (int32_t row = 0; row < binned.height; ++row) {
            for (int32_t column = 0; column < binned.width; ++column) {
                double sum = 0.0;
                for (int32_t dy = 0; dy < binning; ++dy)
                    for (int32_t dx = 0; dx < binning; ++dx)
                        sum += 2.0 * At(half, column * binning + dx, row * binning + dy);
                // Each pixel of the half second rounds on its own: within one ADU each, doubled.
                ASSERT_NEAR(
                    At(binned, column, row),
                    std::min(100.0 + sum, static_cast<double>(corvane::sim::BinnedSaturationAdu(binning))),
                    1.0 * binning * binning + 0.5)
                    << "binning " << binning << " at " << column << "," << row;
            }
        }
    }

    // Read noise once per binned pixel: a binned bias frame is as noisy as an unbinned one.
    const SkyScene dark = DarkScene();
    for (const int32_t binning : {1, 2, 4}) {
        const Moments bias = MomentsOf(RenderSky(dark, 11, 0.0, {1, 1, 768, 512, binning}));
        EXPECT_NEAR(bias.mean, 200.0, 0.3) << "binning " << binning;
        EXPECT_NEAR(bias.deviation, std::sqrt(16.0 + 1.0 / 12.0), 0.25) << "binning " << binning;
    }
}

TEST(Sky, HotPixelsStandOut) {
    const SkyScene scene = MakeSky(5);
    ASSERT_FALSE(scene.hotPixels.empty());
    const SkyImage image = RenderSky(scene, 5, 5.0, FullFrame);
    for (const HotPixel &hot : scene.hotPixels) {
        const double expected = std::min(200.0 + (1.5 + 10.0 + hot.aduPerSecond) * 5.0, 4095.0);
        EXPECT_GE(At(image, hot.x - 1, hot.y - 1), expected * 0.9) << hot.x << "," << hot.y;
    }
}

TEST(Sky, SeededSkyHasFaintAndBrightStars) {
    const SkyScene scene = MakeSky(9);
    const auto faint = std::count_if(scene.stars.begin(), scene.stars.end(),
                                     [](const Star &s) { return s.fluxAduPerSecond < 1000.0; });
    const auto bright = std::count_if(scene.stars.begin(), scene.stars.end(),
                                      [](const Star &s) { return s.fluxAduPerSecond > 50000.0; });
    EXPECT_GT(faint, 50);
    EXPECT_GT(bright, 3);
    // A second's exposure saturates the brightest cores and leaves the background near the bias.
    const SkyImage image = RenderSky(scene, 9, 1.0, FullFrame);
    EXPECT_EQ(*std::max_element(image.pixels.begin(), image.pixels.end()), 4095);
    std::vector<uint16_t> sorted = image.pixels;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(sorted.size() / 2),
                     sorted.end());
    EXPECT_NEAR(sorted[sorted.size() / 2], 200.0 + 11.5, 3.0);
}

// The mean of a block of pixels, columns x0.. and rows y0.. counted from 0.
double BlockMean(const SkyImage &image, int32_t x0, int32_t y0, int32_t side) {
    double sum = 0.0;
    for (int32_t row = y0; row < y0 + side; ++row)
        for (int32_t column = x0; column < x0 + side; ++column)
            sum += At(image, column, row);
    return sum / (side * side);
}

TEST(Sky, CoveredCameraSeesBiasDarkAndHotPixelsOnly) {
    const SkyScene sky = MakeSky(5);
    const SkyScene covered = MakeScene(SceneKind::Covered, 5);
    EXPECT_TRUE(covered.stars.empty());
    EXPECT_EQ(covered.skyAduPerSecond, 0.0);
    ASSERT_EQ(covered.hotPixels.size(), sky.hotPixels.size());
    for (size_t i = 0; i < sky.hotPixels.size(); ++i)
        EXPECT_EQ(covered.hotPixels[i].x, sky.hotPixels[i].x) << "the same sensor under the cap";

    // A 10 s dark: bias plus 15 ADU of dark charge; its noise is the read noise
    // and the dark charge's shot noise, sqrt(16 + 15 / 2.3) = 4.7 ADU. Only the
    // hot pixels stand out of it.
    const SkyImage dark = RenderSky(covered, 5, 10.0, FullFrame);
    const Moments moments = MomentsOf(dark);
    for (const HotPixel &hot : covered.hotPixels)
        EXPECT_GT(At(dark, hot.x - 1, hot.y - 1), 215 + 100) << hot.x << "," << hot.y;
    int outstanding = 0;
    for (int32_t row = 0; row < dark.height; ++row) {
        for (int32_t column = 0; column < dark.width; ++column) {
            if (At(dark, column, row) <= 215 + 6 * 4.8)
                continue;
            ++outstanding;
            EXPECT_TRUE(
                std::any_of(covered.hotPixels.begin(), covered.hotPixels.end(),
                            [&](const HotPixel &hot) { return hot.x == column + 1 && hot.y == row + 1; }))
                << "light at " << column + 1 << "," << row + 1;
        }
    }
    EXPECT_EQ(outstanding, static_cast<int>(covered.hotPixels.size()));
    EXPECT_NEAR(moments.mean, 215.0, 0.5);

    // A bias: no exposure, no dark charge.
    EXPECT_NEAR(MomentsOf(RenderSky(covered, 5, 0.0, FullFrame)).mean, 200.0, 0.1);
}

TEST(Sky, FlatFieldIsEvenWithMildVignetting) {
    const SkyScene flat = MakeScene(SceneKind::Flat, 3);
    EXPECT_TRUE(flat.stars.empty());
    EXPECT_EQ(flat.hotPixels.size(), MakeSky(3).hotPixels.size());
    SkyScene even = flat;
    even.optics = corvane::sim::MakeOptics(3, {.vignetting = 0.15, .sensitivitySpread = 0.0, .dustMotes = 0});
    const SkyImage image = RenderSky(even, 3, 1.0, FullFrame);
    // Bias 200, dark 1.5 and 1500 ADU of light at the centre, 15 % less in the
    // very corners. Blocks of 32 x 32 pixels: the shot noise of a block's mean
    // is under 1 ADU. A corner block lies at 91 % of the corner's distance
    // squared from the centre.
    constexpr int32_t Side = 32;
    const double centre = BlockMean(image, 368, 240, Side);
    EXPECT_NEAR(centre, 201.5 + 1500.0, 3.0);
    const double cornerLight = 1500.0 * (1.0 - 0.15 * 0.91);
    for (const auto &[x0, y0] : {std::pair{0, 0}, std::pair{736, 0}, std::pair{0, 480}, std::pair{736, 480}})
        EXPECT_NEAR(BlockMean(image, x0, y0, Side), 201.5 + cornerLight, 3.0) << x0 << "," << y0;
    // The light falls off steadily from the centre along the diagonal, and
    // alike in the four directions.
    double previous = centre;
    for (int32_t step = 2; step <= 6; step += 2) {
        const double block = BlockMean(image, 368 - 48 * step, 240 - 32 * step, Side);
        EXPECT_LT(block, previous - 5.0) << step;
        previous = block;
    }
    EXPECT_NEAR(BlockMean(image, 100, 240, Side), BlockMean(image, 636, 240, Side), 4.0);
    EXPECT_NEAR(BlockMean(image, 368, 40, Side), BlockMean(image, 368, 440, Side), 4.0);
}

TEST(Sky, EachExposureHasNoiseOfItsOwn) {
    EXPECT_EQ(ExposureNoiseSeed(7, 0), 7u) << "the first exposure keeps the seed's own noise";
    std::vector<uint64_t> seeds;
    for (uint64_t exposure = 0; exposure < 1000; ++exposure)
        seeds.push_back(ExposureNoiseSeed(7, exposure));
    std::sort(seeds.begin(), seeds.end());
    EXPECT_EQ(std::adjacent_find(seeds.begin(), seeds.end()), seeds.end()) << "two exposures share noise";
    EXPECT_NE(ExposureNoiseSeed(7, 1), ExposureNoiseSeed(8, 1));

    // Two exposures of one scene differ by noise alone: their difference has
    // no mean and sqrt(2) times one frame's deviation.
    const SkyScene scene = DarkScene();
    const SkyImage first = RenderSky(scene, ExposureNoiseSeed(7, 0), 0.0, FullFrame);
    const SkyImage second = RenderSky(scene, ExposureNoiseSeed(7, 1), 0.0, FullFrame);
    SkyImage difference = first;
    for (size_t i = 0; i < difference.pixels.size(); ++i)
        difference.pixels[i] = static_cast<uint16_t>(1000 + first.pixels[i] - second.pixels[i]);
    const Moments moments = MomentsOf(difference);
    EXPECT_NEAR(moments.mean, 1000.0, 0.05);
    EXPECT_NEAR(moments.deviation, std::sqrt(2.0 * (16.0 + 1.0 / 12.0)), 0.1);
}

} // namespace
