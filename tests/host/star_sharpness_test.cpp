#include "host/analysis/star_sharpness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace corvane::host {
namespace {

constexpr int32_t Width = 160;
constexpr int32_t Height = 120;
constexpr int32_t Clipped = 4095;

struct Star {
    double x, y, peak;
};

enum class Profile { Gaussian, Moffat3 };

// Stars of one profile on a background with read noise; width is the
// Gaussian's standard deviation or the Moffat's scale alpha.
class Sky {
  public:
    explicit Sky(double background = 200, double noise = 3, uint32_t seed = 1)
        : values_(static_cast<std::size_t>(Width * Height), background) {
        std::mt19937 random(seed);
        std::normal_distribution<double> gauss(0, noise);
        for (double &v : values_)
            v += gauss(random);
    }
    Sky &Add(const Star &star, Profile profile, double width) {
        for (int32_t y = 0; y < Height; ++y) {
            for (int32_t x = 0; x < Width; ++x) {
                const double r2 =
                    ((x - star.x) * (x - star.x) + (y - star.y) * (y - star.y)) / (width * width);
                const double shape =
                    profile == Profile::Gaussian ? std::exp(-r2 / 2) : std::pow(1 + r2, -3.0);
                values_[static_cast<std::size_t>(y * Width + x)] += star.peak * shape;
            }
        }
        return *this;
    }
    Sky &Set(int32_t x, int32_t y, double value) {
        values_[static_cast<std::size_t>(y * Width + x)] = value;
        return *this;
    }
    std::vector<uint16_t> Pixels() const {
        std::vector<uint16_t> pixels;
        for (const double v : values_)
            pixels.push_back(static_cast<uint16_t>(std::clamp(std::lround(v), 0L, long{Clipped})));
        return pixels;
    }
    Sharpness Measure() const { return MeasureSharpness(Pixels(), Width, Height, Clipped); }

  private:
    std::vector<double> values_;
};

// Five stars at sub-pixel positions, well apart.
const Star field[] = {
    {30.3, 30.7, 2500}, {80.5, 28.2, 1800}, {125.8, 35.4, 1200}, {45.1, 85.6, 2000}, {110.6, 90.1, 900}};

// The half-flux radius of a profile seen through pixels: each pixel holds the
// profile's value at its centre (as Sky puts it) spread over its area, which
// widens the profile as a unit box does, adding 1/12 to a Gaussian's variance.
double PixelledHalfFluxRadius(double radius, double sigmaEquivalent) {
    return radius * std::sqrt(1 + 1.0 / (12 * sigmaEquivalent * sigmaEquivalent));
}

TEST(StarSharpness, GaussianStarsGiveTheirHalfFluxRadius) {
    for (const double sigma : {1.0, 1.5, 2.0, 3.0}) {
        Sky sky;
        for (const Star &star : field)
            sky.Add(star, Profile::Gaussian, sigma);
        const Sharpness s = sky.Measure();
        ASSERT_TRUE(s.hfr) << sigma;
        EXPECT_EQ(s.stars.size(), 5u) << sigma;
        // Half the flux within sigma sqrt(2 ln 2), half the FWHM.
        const double expected = PixelledHalfFluxRadius(sigma * std::sqrt(2 * std::numbers::ln2), sigma);
        EXPECT_NEAR(*s.hfr, expected, 0.02 * expected) << "sigma " << sigma;
        EXPECT_NEAR(s.background, 200, 0.5);
        EXPECT_NEAR(s.noise, 3, 0.3);
    }
}

TEST(StarSharpness, MoffatStarsGiveTheirHalfFluxRadius) {
    // beta 3: half the flux lies within alpha sqrt(sqrt(2) - 1); FWHM 2.5 and 4 pixels.
    for (const double fwhm : {2.5, 4.0}) {
        const double alpha = fwhm / (2 * std::sqrt(std::cbrt(2.0) - 1));
        Sky sky;
        for (const Star &star : field)
            sky.Add(star, Profile::Moffat3, alpha);
        const Sharpness s = sky.Measure();
        ASSERT_TRUE(s.hfr) << fwhm;
        // The Gaussian of the same FWHM stands for the pixel's widening.
        const double expected =
            PixelledHalfFluxRadius(alpha * std::sqrt(std::numbers::sqrt2 - 1), fwhm / 2.3548);
        EXPECT_NEAR(*s.hfr, expected, 0.03 * expected) << "FWHM " << fwhm;
    }
}

TEST(StarSharpness, CentroidsAreFoundToATenthOfAPixel) {
    Sky sky;
    for (const Star &star : field)
        sky.Add(star, Profile::Gaussian, 1.8);
    const Sharpness s = sky.Measure();
    ASSERT_EQ(s.stars.size(), 5u);
    // Brightest first: the order of the peaks above.
    const int order[] = {0, 3, 1, 2, 4};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(s.stars[i].x, field[order[i]].x, 0.1) << i;
        EXPECT_NEAR(s.stars[i].y, field[order[i]].y, 0.1) << i;
    }
}

TEST(StarSharpness, TheFigureDoesNotDependOnTheBackground) {
    Sky dim(200), bright(1500, 3, 2);
    for (const Star &star : field) {
        dim.Add(star, Profile::Gaussian, 2.0);
        bright.Add(star, Profile::Gaussian, 2.0);
    }
    const Sharpness a = dim.Measure();
    const Sharpness b = bright.Measure();
    ASSERT_TRUE(a.hfr && b.hfr);
    EXPECT_NEAR(*a.hfr, *b.hfr, 0.02 * *a.hfr);
    EXPECT_NEAR(b.background, 1500, 0.5);
}

TEST(StarSharpness, OnlyTheBrightestStarsCount) {
    Sky sky;
    // Five sharp bright stars and five faint wide ones: the figure is the sharp stars'.
    for (const Star &star : field)
        sky.Add(star, Profile::Gaussian, 1.5);
    const Star faint[] = {{20, 100, 120}, {60, 60, 120}, {140, 70, 120}, {100, 10, 120}, {145, 108, 120}};
    for (const Star &star : faint)
        sky.Add(star, Profile::Gaussian, 3.5);
    const Sharpness s = MeasureSharpness(sky.Pixels(), Width, Height, Clipped, {5, 5});
    ASSERT_EQ(s.stars.size(), 5u);
    ASSERT_TRUE(s.hfr);
    EXPECT_NEAR(*s.hfr, PixelledHalfFluxRadius(1.5 * 1.1774, 1.5), 0.06);
    for (std::size_t i = 1; i < s.stars.size(); ++i)
        EXPECT_GE(s.stars[i - 1].flux, s.stars[i].flux);
}

TEST(StarSharpness, WhatIsNotAStarIsLeftOut) {
    Sky sky;
    sky.Add({60, 60, 1500}, Profile::Gaussian, 2.0);
    sky.Add({100, 60, 9000}, Profile::Gaussian, 2.0); // clipped at 4095: no true profile
    sky.Add({3, 60, 1500}, Profile::Gaussian, 2.0);   // its aperture runs off the frame
    sky.Set(130, 100, 3000).Set(20, 100, 2500);       // hot pixels
    sky.Set(140, 20, 2500).Set(141, 20, 2400);        // two hot neighbours: still too small
    const Sharpness s = sky.Measure();
    ASSERT_EQ(s.stars.size(), 1u);
    EXPECT_NEAR(s.stars[0].x, 60, 0.1);
    EXPECT_NEAR(*s.hfr, PixelledHalfFluxRadius(2.0 * 1.1774, 2.0), 0.08);
}

TEST(StarSharpness, AFrameWithoutStarsHasNoFigure) {
    EXPECT_FALSE(Sky().Measure().hfr);
    std::vector<uint16_t> flat(static_cast<std::size_t>(Width * Height), 1000);
    EXPECT_FALSE(MeasureSharpness(flat, Width, Height, Clipped).hfr);
    EXPECT_FALSE(MeasureSharpness(flat, Width + 1, Height, Clipped).hfr); // size does not match
    EXPECT_FALSE(MeasureSharpness({}, 0, 0, Clipped).hfr);
}

} // namespace
} // namespace corvane::host
