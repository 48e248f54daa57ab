/*
 * Turns a list of stars and a sensor's properties into the pixel values a camera would read.
 * MakeSky and MakeScene fill a SkyScene from a seed. RenderSky then works in a fixed order:
 * background light and stars in ADU per second, the optics' factors, hot pixels, then exposure
 * time, dark current, binning, bias, noise and clipping. Randomness comes in two forms: Draws,
 * whose results depend on the order of the calls, and PixelHash, which gives a pixel the same
 * value whatever window is read.
 */
#include "sky.h"

#include "splitmix.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#if defined(_WIN32)
#include <process.h>
#define CORVANE_PROCESS_ID _getpid
#else
#include <unistd.h>
#define CORVANE_PROCESS_ID getpid
#endif

namespace corvane::sim {
namespace {

// The scene's sequence of draws (splitmix64); Mix alone hashes the per-pixel noise.
class Draws {
  public:
    explicit Draws(uint64_t seed) : state_(seed) {}
    // Uniform in [0, 1).
    double Uniform() {
        state_ += 0x9E3779B97F4A7C15ull;
        // The top 53 bits of the hash fit a double exactly, so the largest result is 1 - 2^-53.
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
    // The sum runs from 0 to 4 * 65535 = 262140, so its mean is 131070. Each 16-bit part has
    // variance 65536^2 / 12, four of them 65536^2 / 3, which is where the factor sqrt(3) / 65536
    // comes from.
    const uint64_t sum = (hash & 0xFFFF) + ((hash >> 16) & 0xFFFF) + ((hash >> 32) & 0xFFFF) + (hash >> 48);
    constexpr double scale = std::numbers::sqrt3 / 65536.0;
    return (static_cast<double>(sum) - 131070.0) * scale;
}

// noiseKey: Mix(seed ^ salt), taken once per image.
constexpr uint64_t NoiseSalt = 0x5DEECE66Dull;
// Separate salts keep the sensitivity map, the dust, the hot pixels and the read-out noise
// unrelated even when they start from the same seed. Changing one changes what existing seeds
// produce.
constexpr uint64_t SensitivitySalt = 0xA24BAED4963EE407ull;
constexpr uint64_t DustSalt = 0x9FB21C651E98DF25ull;
constexpr uint64_t HotPixelSalt = 0xC13FA9A902A6328Full;
uint64_t PixelHash(uint64_t noiseKey, int32_t x, int32_t y) {
    // The row stride of 1024 exceeds the 768 columns, so no two pixels share an index: (768, 1)
    // gives 1792 and (1, 2) gives 2049. Pass sensor coordinates, not window ones, or a subframe's
    // noise no longer matches the full frame.
    const auto index = static_cast<uint64_t>(y) * 1024u + static_cast<uint64_t>(x);
    return Mix(noiseKey + index * 0x9E3779B97F4A7C15ull);
}

// (1 + r^2 / alpha^2)^-beta; the default beta of 3 without pow.
double MoffatFalloff(double u, double beta) {
    // u is the finished sum 1 + r^2 / alpha^2, not the radius. This runs once per star, smear
    // point and pixel, so the shortcut matters.
    if (beta == 3.0)
        return 1.0 / (u * u * u);
    return std::pow(u, -beta);
}

// Both ends are inclusive and must differ, so a window has at least two columns and two rows. That
// can still be less than one binned pixel, which RenderSky checks for itself.
bool ValidWindow(const SensorWindow &w) {
    return w.x1 >= 1 && w.x1 < w.x2 && w.x2 <= SkySensorWidth && w.y1 >= 1 && w.y1 < w.y2 &&
           w.y2 <= SkySensorHeight && w.binning >= 1 && w.binning <= 4;
}

// Light of every star over the unbinned region (x0, y0) .. (x0 + width - 1,
// y0 + height - 1), in ADU per second, each star at every point of the smear
// for its share of the time.
void AddStars(const SkyScene &scene, int32_t x0, int32_t y0, int32_t width, int32_t height,
              std::vector<float> &rate) {
    const double beta = scene.moffatBeta;
    // Inverts FWHM = 2 alpha sqrt(2^(1/beta) - 1): FWHM 2.5 and beta 3 give alpha 2.45. norm then
    // makes the profile's integral 1, here 0.106, so a star of 1000 ADU/s peaks at about 106. beta
    // must be above 1, or norm is not positive and the stars are skipped.
    const double alpha = scene.fwhmPixels / (2.0 * std::sqrt(std::pow(2.0, 1.0 / beta) - 1.0));
    const double norm = (beta - 1.0) / (std::numbers::pi * alpha * alpha);
    const double inverseAlphaSquared = 1.0 / (alpha * alpha);
    constexpr double faintestRate = 0.05; // where a star's profile is cut off
    static const std::vector<Offset> still{{0.0, 0.0}};
    // A scene without smear gets one zero offset, so share is 1 instead of a division by zero.
    const std::vector<Offset> &smear = scene.smear.empty() ? still : scene.smear;
    const double share = 1.0 / static_cast<double>(smear.size());
    const int32_t maximumRadius =
        std::clamp(static_cast<int32_t>(std::ceil(6.0 * scene.fwhmPixels)), 40, 200);
    for (const Star &star : scene.stars) {
        const double peak = star.fluxAduPerSecond * norm * share;
        if (!(peak > 0.0))
            continue;
        // Radius where peak * (1 + r^2/alpha^2)^-beta falls to faintestRate.
        const double reach =
            alpha * std::sqrt(std::max(0.0, std::pow(peak / faintestRate, 1.0 / beta) - 1.0));
        // For that star of 1000 ADU/s, 105.9 / 0.05 = 2118, whose cube root less 1 is 11.84, so
        // the reach is 2.45 * 3.44 = 8.4 and the radius 9. The upper limit bounds the work for
        // very bright stars.
        const int32_t radius = std::clamp(static_cast<int32_t>(std::ceil(reach)), 2, maximumRadius);
        for (const Offset &offset : smear) {
            const double sx = star.x + offset.dx, sy = star.y + offset.dy;
            // Stars outside the region still count while their profile reaches into it. Written as
            // a negation, the test also drops NaN positions before they are rounded to integers.
            if (!(sx > x0 - radius - 1 && sx < x0 + width + radius && sy > y0 - radius - 1 &&
                  sy < y0 + height + radius))
                continue;
            const auto cx = static_cast<int32_t>(std::lround(sx));
            const auto cy = static_cast<int32_t>(std::lround(sy));
            const int32_t left = std::max(cx - radius, x0), right = std::min(cx + radius, x0 + width - 1);
            const int32_t top = std::max(cy - radius, y0), bottom = std::min(cy + radius, y0 + height - 1);
            for (int32_t y = top; y <= bottom; ++y) {
                // Distances run from the star's true centre, not the rounded one, so sub-pixel
                // positions and small smear steps show in the image. The profile is sampled at the
                // pixel's centre.
                const double dy = static_cast<double>(y) - sy;
                const double dy2 = 1.0 + dy * dy * inverseAlphaSquared;
                float *row = rate.data() + static_cast<size_t>(y - y0) * static_cast<size_t>(width);
                for (int32_t x = left; x <= right; ++x) {
                    const double dx = static_cast<double>(x) - sx;
                    const double u = dy2 + dx * dx * inverseAlphaSquared;
                    // Added to what is there: the caller has already filled rate with the
                    // background.
                    row[x - x0] += static_cast<float>(peak * MoffatFalloff(u, beta));
                }
            }
        }
    }
}

} // namespace

// Each mote takes four draws in a fixed order, so raising count keeps the earlier motes and
// appends new ones.
std::vector<DustMote> DustMotes(uint64_t seed, int count) {
    Draws draws(Mix(seed ^ DustSalt));
    std::vector<DustMote> motes;
    for (int i = 0; i < count; ++i) {
        DustMote mote{};
        // The 40-pixel border is wider than the largest radius of 22, so a shadow lies wholly on
        // the sensor.
        mote.x = draws.Between(40.0, SkySensorWidth - 40.0);
        mote.y = draws.Between(40.0, SkySensorHeight - 40.0);
        mote.radius = draws.Between(8.0, 22.0);
        mote.depth = draws.Between(0.04, 0.12);
        motes.push_back(mote);
    }
    return motes;
}

std::shared_ptr<const Optics> MakeOptics(uint64_t seed, const OpticsSettings &settings) {
    auto optics = std::make_shared<Optics>();
    optics->factor.resize(static_cast<size_t>(SkySensorWidth) * SkySensorHeight);
    // Pixel x spans x - 0.5 .. x + 0.5, so the centre of the sensor is at (384.5, 256.5).
    constexpr double cx = (SkySensorWidth + 1) / 2.0, cy = (SkySensorHeight + 1) / 2.0;
    // Measured to the centre of pixel (1, 1), where the ratio is exactly 1: with the default
    // setting that corner gets 0.85 of the light.
    constexpr double cornerSquared = (cx - 1.0) * (cx - 1.0) + (cy - 1.0) * (cy - 1.0);
    const uint64_t key = Mix(seed ^ SensitivitySalt);
    for (int32_t y = 1; y <= SkySensorHeight; ++y) {
        const double dy = static_cast<double>(y) - cy;
        for (int32_t x = 1; x <= SkySensorWidth; ++x) {
            const double dx = static_cast<double>(x) - cx;
            const double vignetting = 1.0 - settings.vignetting * (dx * dx + dy * dy) / cornerSquared;
            // The deviate stops at 3.46, so a spread of 0.01 stays within about 0.965 to 1.035;
            // the factor stays positive for spreads below 0.28.
            const double sensitivity =
                1.0 + settings.sensitivitySpread * NormalFromHash(PixelHash(key, x, y));
            optics->factor[static_cast<size_t>(y - 1) * SkySensorWidth + static_cast<size_t>(x - 1)] =
                static_cast<float>(vignetting * sensitivity);
        }
    }
    // A doughnut: the light taken rises from depth/2 at the middle to depth at
    // the rim, and fades out over the last tenth of the radius.
    for (const DustMote &mote : DustMotes(seed, settings.dustMotes)) {
        const auto reach = static_cast<int32_t>(std::ceil(mote.radius));
        for (int32_t y = std::max(1, static_cast<int32_t>(mote.y) - reach);
             y <= std::min(SkySensorHeight, static_cast<int32_t>(mote.y) + reach); ++y) {
            for (int32_t x = std::max(1, static_cast<int32_t>(mote.x) - reach);
                 x <= std::min(SkySensorWidth, static_cast<int32_t>(mote.x) + reach); ++x) {
                const double r = std::hypot(x - mote.x, y - mote.y) / mote.radius;
                if (r >= 1.0)
                    continue;
                // With depth 0.10 the light taken is 0.05 at the middle, 0.0905 at r = 0.9 and
                // 0.048 at r = 0.95, reaching 0 at the rim without a step.
                const double edge = std::min(1.0, (1.0 - r) * 10.0);
                const double taken = mote.depth * (0.5 + 0.5 * r * r) * edge;
                // Multiplying lets overlapping shadows compound and keeps the vignetting and
                // sensitivity already stored.
                optics->factor[static_cast<size_t>(y - 1) * SkySensorWidth + static_cast<size_t>(x - 1)] *=
                    static_cast<float>(1.0 - taken);
            }
        }
    }
    return optics;
}

std::vector<HotPixel> MakeHotPixels(uint64_t seed) {
    Draws draws(Mix(seed ^ HotPixelSalt));
    std::vector<HotPixel> hot;
    constexpr int hotCount = 10;
    for (int i = 0; i < hotCount; ++i) {
        // Truncation spreads the draws evenly over the columns from 1: a draw of 0.5 gives 385.
        // Two hot pixels may land on the same place; RenderSky then adds both.
        const auto x = static_cast<int32_t>(1 + draws.Uniform() * SkySensorWidth);
        const auto y = static_cast<int32_t>(1 + draws.Uniform() * SkySensorHeight);
        // The rates are even in their logarithm, from 100 to about 3162 ADU/s, with the median
        // near 562.
        hot.push_back({x, y, 100.0 * std::pow(10.0, 1.5 * draws.Uniform())});
    }
    return hot;
}

SkyScene MakeSky(uint64_t seed) {
    Draws draws(seed);
    SkyScene scene;
    constexpr int starCount = 150;
    scene.stars.reserve(starCount);
    for (int i = 0; i < starCount; ++i) {
        // Centres may lie up to 10 pixels off the sensor, so that some stars light the edge from
        // outside.
        const double x = draws.Between(-10.0, SkySensorWidth + 10.0);
        const double y = draws.Between(-10.0, SkySensorHeight + 10.0);
        // Many faint stars, a few bright ones: 100 to about 316000 ADU/s.
        const double u = draws.Uniform();
        // Squaring u crowds the stars towards the faint end: u = 0.5 gives 10^0.875 * 100, about
        // 750 ADU/s.
        scene.stars.push_back({x, y, 100.0 * std::pow(10.0, 3.5 * u * u)});
    }
    scene.hotPixels = MakeHotPixels(seed);
    scene.optics = MakeOptics(seed, OpticsSettings{});
    return scene;
}

SkyScene MakeScene(SceneKind kind, uint64_t seed) {
    // The whole sky is built first and then stripped, so all kinds share the seed's hot pixels and
    // optics.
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
        break;
    }
    return scene;
}

uint64_t ExposureNoiseSeed(uint64_t seed, uint64_t exposure) {
    // Exposure 0 uses the seed itself, so a single image can be reproduced by passing that seed
    // straight to RenderSky.
    return exposure == 0 ? seed : Mix(seed ^ Mix(exposure * 0x9E3779B97F4A7C15ull));
}

uint64_t FreshNoiseSeed() {
    static uint64_t calls = 0;
    const auto wall = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const auto steady = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto process = static_cast<uint64_t>(CORVANE_PROCESS_ID());
    int local = 0;
    const auto place = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local));
    // The counter separates calls that fall within one clock tick.
    return Mix(Mix(wall ^ Mix(steady + ++calls)) ^ Mix(process << 20 ^ place));
}

SkyImage RenderSky(const SkyScene &scene, uint64_t noiseSeed, double exposureSeconds,
                   const SensorWindow &window) {
    SkyImage image;
    // The negated comparison refuses NaN as well as negative times; zero is allowed and gives bias
    // and read noise.
    if (!ValidWindow(window) || !(exposureSeconds >= 0.0))
        return image;
    const int32_t binning = window.binning;
    // Integer division drops leftover columns and rows: 10 columns at binning 4 give 2, and the
    // last two are not read.
    image.width = (window.x2 - window.x1 + 1) / binning;
    image.height = (window.y2 - window.y1 + 1) / binning;
    if (image.width == 0 || image.height == 0) {
        image.width = image.height = 0;
        return image;
    }

    // The light on the unbinned pixels the binned image is made of: the sky or
    // the screen and the stars, through the optics.
    const int32_t width = image.width * binning;
    const int32_t height = image.height * binning;
    const auto count = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<float> light(count, static_cast<float>(scene.skyAduPerSecond + scene.flatAduPerSecond));
    AddStars(scene, window.x1, window.y1, width, height, light);
    if (scene.optics != nullptr) {
        for (int32_t row = 0; row < height; ++row) {
            float *cells = light.data() + static_cast<size_t>(row) * static_cast<size_t>(width);
            for (int32_t column = 0; column < width; ++column)
                cells[column] *= scene.optics->At(window.x1 + column, window.y1 + row);
        }
    }
    // Added after the optics because this is dark current, not light; dust and vignetting must not
    // dim it.
    for (const HotPixel &hot : scene.hotPixels) {
        if (hot.x >= window.x1 && hot.x < window.x1 + width && hot.y >= window.y1 &&
            hot.y < window.y1 + height)
            light[static_cast<size_t>(hot.y - window.y1) * static_cast<size_t>(width) +
                  static_cast<size_t>(hot.x - window.x1)] += static_cast<float>(hot.aduPerSecond);
    }

    // The charge of each binned pixel (its binning x binning pixels summed in
    // the register), read once: one bias, one read noise, the shot noise of
    // the whole charge, then clipped at the binned full scale.
    const double t = exposureSeconds;
    const double darkPerPixel = scene.darkAduPerSecond * t;
    const double readVariance = scene.readNoiseAdu * scene.readNoiseAdu;
    const double shotPerAdu = scene.electronsPerAdu > 0.0 ? 1.0 / scene.electronsPerAdu : 0.0;
    const double fullScale = BinnedSaturationAdu(binning);
    const uint64_t noiseKey = Mix(noiseSeed ^ NoiseSalt);
    // Summing on the chip collects the dark current of all the pixels: 1.5 ADU/s for 10 s at
    // binning 2 gives 60 ADU.
    const double darkPerBinnedPixel = darkPerPixel * binning * binning;
    image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    for (int32_t row = 0; row < image.height; ++row) {
        for (int32_t column = 0; column < image.width; ++column) {
            double charge = 0.0;
            for (int32_t dy = 0; dy < binning; ++dy) {
                const float *cells = light.data() +
                                     static_cast<size_t>(row * binning + dy) * static_cast<size_t>(width) +
                                     static_cast<size_t>(column * binning);
                for (int32_t dx = 0; dx < binning; ++dx)
                    charge += static_cast<double>(cells[dx]);
            }
            const double signal = charge * t + darkPerBinnedPixel;
            // Variances add, and the bias carries no shot noise: a signal of 230 ADU gives 16 +
            // 230 / 2.3 = 116, so sigma is 10.8.
            const double sigma = std::sqrt(readVariance + signal * shotPerAdu);
            // The noise is keyed to the group's first sensor pixel. A binned subframe thus matches
            // the full frame when its corner lies on the same binning grid.
            const int32_t x = window.x1 + column * binning, y = window.y1 + row * binning;
            const double value = scene.biasAdu + signal + sigma * NormalFromHash(PixelHash(noiseKey, x, y));
            // Rounded to the nearest integer, and clamped before the cast, because converting an
            // out-of-range double to uint16_t is undefined.
            image.pixels[static_cast<size_t>(row) * static_cast<size_t>(image.width) +
                         static_cast<size_t>(column)] =
                static_cast<uint16_t>(std::clamp(std::floor(value + 0.5), 0.0, fullScale));
        }
    }
    return image;
}

} // namespace corvane::sim
