/*
 * Builds a scene of stars and hot pixels from a seed and renders a window of it as digitised
 * pixels. RenderSky gathers the light as a rate per unbinned pixel, scales it by the exposure
 * time, adds bias and noise, rounds and clamps, and bins last. Scene values come from a sequence
 * of draws, so their order matters; noise is hashed from the pixel's place, so the order of
 * rendering does not. Nothing is kept between calls.
 */
#include "sky.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane::sim {
namespace {

// splitmix64: the scene's sequence of draws and, as a hash, the per-pixel noise.
uint64_t Mix(uint64_t z) {
    // Each step can be undone, so two different inputs never give the same output.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A sequence of numbers fixed by its seed: the state moves on by a constant and each draw is a
// hash of it, so the nth draw depends only on the seed and n.
class Draws {
  public:
    explicit Draws(uint64_t seed) : state_(seed) {}
    // Uniform in [0, 1).
    double Uniform() {
        state_ += 0x9E3779B97F4A7C15ull;
        // The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and 1 itself
        // never comes out.
        return static_cast<double>(Mix(state_) >> 11) * 0x1.0p-53;
    }
    double Between(double low, double high) { return low + (high - low) * Uniform(); }

  private:
    uint64_t state_;
};

// A standard normal deviate from one 64-bit hash: the sum of four 16-bit
// uniforms (Irwin-Hall), scaled to unit variance. Tails stop at 3.46 sigma,
// which no test or eye can tell from a Gaussian at these noise levels.
double NormalFromHash(uint64_t hash) {
    const uint64_t sum = (hash & 0xFFFF) + ((hash >> 16) & 0xFFFF) + ((hash >> 32) & 0xFFFF) + (hash >> 48);
    constexpr double scale = std::numbers::sqrt3 / 65536.0;
    // The four uniforms have a mean of 4 * 32767.5 = 131070 and together a standard deviation of
    // about 65536 / sqrt(3), which the scale divides out.
    return (static_cast<double>(sum) - 131070.0) * scale;
}

// noiseKey: Mix(seed ^ NoiseSalt), taken once per image.
constexpr uint64_t NoiseSalt = 0x5DEECE66Dull;
// A row stride of 1024 is wider than the sensor's 768 columns, so no two pixels share an index:
// (768, 1) gives 1792 and (1, 2) gives 2049.
uint64_t PixelHash(uint64_t noiseKey, int32_t x, int32_t y) {
    const auto index = static_cast<uint64_t>(y) * 1024u + static_cast<uint64_t>(x);
    return Mix(noiseKey + index * 0x9E3779B97F4A7C15ull);
}

// (1 + r^2 / alpha^2)^-beta; the default beta of 3 without pow.
double MoffatFalloff(double u, double beta) {
    // The caller passes u with the 1 already added, so this is just u to the power -beta.
    if (beta == 3.0)
        return 1.0 / (u * u * u);
    return std::pow(u, -beta);
}

bool ValidWindow(const SensorWindow &w) {
    // The strict comparisons ask for at least two columns and two rows, although the bounds are
    // inclusive.
    return w.x1 >= 1 && w.x1 < w.x2 && w.x2 <= SkySensorWidth && w.y1 >= 1 && w.y1 < w.y2 &&
           w.y2 <= SkySensorHeight && w.binning >= 1 && w.binning <= 4;
}

// The flat-field light, vignetted, over the region.
void AddFlat(const SkyScene &scene, int32_t x0, int32_t y0, int32_t width, int32_t height,
             std::vector<float> &rate) {
    if (scene.flatAduPerSecond <= 0.0)
        return;
    // Pixel x spans x - 0.5 .. x + 0.5, so the centre of the sensor is at (384.5, 256.5).
    constexpr double cx = (SkySensorWidth + 1) / 2.0, cy = (SkySensorHeight + 1) / 2.0;
    // Measured to the centre of the corner pixel, so the falloff there is exactly 1 - vignetting:
    // 1500 ADU/s at 0.15 leaves 1275.
    constexpr double cornerSquared = (cx - 1.0) * (cx - 1.0) + (cy - 1.0) * (cy - 1.0);
    for (int32_t row = 0; row < height; ++row) {
        const double dy = static_cast<double>(y0 + row) - cy;
        float *cells = rate.data() + static_cast<size_t>(row) * static_cast<size_t>(width);
        for (int32_t column = 0; column < width; ++column) {
            const double dx = static_cast<double>(x0 + column) - cx;
            const double falloff = 1.0 - scene.vignetting * (dx * dx + dy * dy) / cornerSquared;
            cells[column] += static_cast<float>(scene.flatAduPerSecond * falloff);
        }
    }
}

// Light of every star and hot pixel, in ADU per second, over the unbinned region
// (x0, y0) .. (x0 + width - 1, y0 + height - 1).
void AddSources(const SkyScene &scene, int32_t x0, int32_t y0, int32_t width, int32_t height,
                std::vector<float> &rate) {
    const double beta = scene.moffatBeta;
    // Chosen so that the profile is at half its peak at r = fwhm / 2; the defaults 2.5 and 3 give
    // about 2.45. The norm below makes the whole profile sum to the star's flux, so a star of 1000
    // ADU/s peaks near 106.
    const double alpha = scene.fwhmPixels / (2.0 * std::sqrt(std::pow(2.0, 1.0 / beta) - 1.0));
    const double norm = (beta - 1.0) / (std::numbers::pi * alpha * alpha);
    constexpr double faintestRate = 0.05; // where a star's profile is cut off
    for (const Star &star : scene.stars) {
        const double peak = star.fluxAduPerSecond * norm;
        if (peak <= 0.0)
            continue;
        // Radius where peak * (1 + r^2/alpha^2)^-beta falls to faintestRate.
        const double reach =
            alpha * std::sqrt(std::max(0.0, std::pow(peak / faintestRate, 1.0 / beta) - 1.0));
        // The max above keeps the root real for a star whose peak is already below the cut-off;
        // such a star still gets radius 2. The brightest stars MakeSky draws reach about 23 pixels
        // with the default profile.
        const int32_t radius = std::clamp(static_cast<int32_t>(std::ceil(reach)), 2, 40);
        const auto cx = static_cast<int32_t>(std::lround(star.x));
        const auto cy = static_cast<int32_t>(std::lround(star.y));
        // Clipped to the region, so a star centred outside still lights the pixels it reaches, and
        // one too far away leaves an empty loop.
        const int32_t left = std::max(cx - radius, x0), right = std::min(cx + radius, x0 + width - 1);
        const int32_t top = std::max(cy - radius, y0), bottom = std::min(cy + radius, y0 + height - 1);
        for (int32_t y = top; y <= bottom; ++y) {
            const double dy = static_cast<double>(y) - star.y;
            float *row = rate.data() + static_cast<size_t>(y - y0) * static_cast<size_t>(width);
            for (int32_t x = left; x <= right; ++x) {
                // Distances run from the star's exact centre, not the rounded one, so its position
                // within a pixel shapes the image.
                const double dx = static_cast<double>(x) - star.x;
                const double u = 1.0 + (dx * dx + dy * dy) / (alpha * alpha);
                row[x - x0] += static_cast<float>(peak * MoffatFalloff(u, beta));
            }
        }
    }
    for (const HotPixel &hot : scene.hotPixels) {
        if (hot.x >= x0 && hot.x < x0 + width && hot.y >= y0 && hot.y < y0 + height)
            rate[static_cast<size_t>(hot.y - y0) * static_cast<size_t>(width) +
                 static_cast<size_t>(hot.x - x0)] += static_cast<float>(hot.aduPerSecond);
    }
}

} // namespace

SkyScene MakeSky(uint64_t seed) {
    // One sequence feeds the whole scene: an added, dropped or reordered draw changes everything
    // drawn after it for the same seed.
    Draws draws(seed);
    SkyScene scene;
    constexpr int starCount = 150;
    scene.stars.reserve(starCount);
    for (int i = 0; i < starCount; ++i) {
        // Stars may lie up to 10 pixels off the sensor, so that light also spills in over its
        // edges.
        const double x = draws.Between(-10.0, SkySensorWidth + 10.0);
        const double y = draws.Between(-10.0, SkySensorHeight + 10.0);
        // Many faint stars, a few bright ones: 100 to about 316000 ADU/s.
        const double u = draws.Uniform();
        // Squaring u crowds the stars towards the faint end: u = 0.5 gives only about 750 ADU/s.
        scene.stars.push_back({x, y, 100.0 * std::pow(10.0, 3.5 * u * u)});
    }
    constexpr int hotCount = 10;
    for (int i = 0; i < hotCount; ++i) {
        const auto x = static_cast<int32_t>(1 + draws.Uniform() * SkySensorWidth);
        const auto y = static_cast<int32_t>(1 + draws.Uniform() * SkySensorHeight);
        scene.hotPixels.push_back({x, y, 100.0 * std::pow(10.0, 1.5 * draws.Uniform())});
    }
    return scene;
}

SkyScene MakeScene(SceneKind kind, uint64_t seed) {
    // The full sky is drawn for every kind, even where the stars are then cleared, because the hot
    // pixels come after the stars in the sequence.
    SkyScene scene = MakeSky(seed);
    switch (kind) {
    case SceneKind::Sky:
        break;
    case SceneKind::Covered:
        scene.skyAduPerSecond = 0.0;
        scene.stars.clear();
        break;
    case SceneKind::Flat:
        scene.skyAduPerSecond = 0.0;
        scene.stars.clear();
        scene.flatAduPerSecond = FlatAduPerSecond;
        scene.vignetting = FlatVignetting;
        break;
    }
    return scene;
}

uint64_t ExposureNoiseSeed(uint64_t seed, uint64_t exposure) {
    // Exposure 0 uses the seed unchanged, so the first frame matches a direct RenderSky call with
    // that seed.
    return exposure == 0 ? seed : Mix(seed ^ Mix(exposure * 0x9E3779B97F4A7C15ull));
}

SkyImage RenderSky(const SkyScene &scene, uint64_t noiseSeed, double exposureSeconds,
                   const SensorWindow &window) {
    SkyImage image;
    // Written as a negated comparison so that a NaN exposure is refused as well.
    if (!ValidWindow(window) || !(exposureSeconds >= 0.0))
        return image;
    const int32_t binning = window.binning;
    // Columns that do not fill a bin are dropped: 1..10 at binning 4 gives two columns, and 9 and
    // 10 are not rendered.
    image.width = (window.x2 - window.x1 + 1) / binning;
    image.height = (window.y2 - window.y1 + 1) / binning;
    // A window narrower than one bin ends here; both sizes go to 0 so that they agree with the
    // empty pixel list.
    if (image.width == 0 || image.height == 0) {
        image.width = image.height = 0;
        return image;
    }

    // The unbinned pixels the binned image is made of.
    const int32_t width = image.width * binning;
    const int32_t height = image.height * binning;
    const auto count = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<float> rate(count, 0.0f);
    AddFlat(scene, window.x1, window.y1, width, height, rate);
    AddSources(scene, window.x1, window.y1, width, height, rate);

    const double t = exposureSeconds;
    const double uniformAdu = (scene.darkAduPerSecond + scene.skyAduPerSecond) * t;
    const double readVariance = scene.readNoiseAdu * scene.readNoiseAdu;
    const double shotPerAdu = scene.electronsPerAdu > 0.0 ? 1.0 / scene.electronsPerAdu : 0.0;
    const uint64_t noiseKey = Mix(noiseSeed ^ NoiseSalt);
    std::vector<uint16_t> sensor(count);
    for (int32_t row = 0; row < height; ++row) {
        const int32_t y = window.y1 + row;
        const size_t offset = static_cast<size_t>(row) * static_cast<size_t>(width);
        for (int32_t column = 0; column < width; ++column) {
            const int32_t x = window.x1 + column;
            const double signal =
                uniformAdu + static_cast<double>(rate[offset + static_cast<size_t>(column)]) * t;
            // Variances add, not deviations: with the defaults, a signal of 230 ADU gives 16 + 100
            // = 116, a sigma of about 10.8.
            const double sigma = std::sqrt(readVariance + signal * shotPerAdu);
            const double value = scene.biasAdu + signal + sigma * NormalFromHash(PixelHash(noiseKey, x, y));
            // Clamped while still a double, as converting an out-of-range value to uint16_t is
            // undefined. Noise can take a value below 0.
            const double clamped =
                std::clamp(std::floor(value + 0.5), 0.0, static_cast<double>(PixelFullScaleAdu));
            sensor[offset + static_cast<size_t>(column)] = static_cast<uint16_t>(clamped);
        }
    }

    if (binning == 1) {
        image.pixels = std::move(sensor);
        return image;
    }
    image.pixels.assign(static_cast<size_t>(image.width) * static_cast<size_t>(image.height), 0);
    for (int32_t row = 0; row < image.height; ++row) {
        for (int32_t column = 0; column < image.width; ++column) {
            // At most 16 * 4095 = 65520, far inside 32 bits. Four full pixels make 16380, just
            // under the cap, so it first bites at binning 3, where nine would make 36855.
            uint32_t sum = 0;
            for (int32_t dy = 0; dy < binning; ++dy) {
                const uint16_t *cells = sensor.data() +
                                        static_cast<size_t>(row * binning + dy) * static_cast<size_t>(width) +
                                        static_cast<size_t>(column * binning);
                for (int32_t dx = 0; dx < binning; ++dx)
                    sum += cells[dx];
            }
            image.pixels[static_cast<size_t>(row) * static_cast<size_t>(image.width) +
                         static_cast<size_t>(column)] =
                static_cast<uint16_t>(std::min<uint32_t>(sum, BinnedFullScaleAdu));
        }
    }
    return image;
}

} // namespace corvane::sim
