// The virtual camera's synthetic sky: what its sensor would digitise.
//
// Plain functions, no wire: a scene drawn from a seed (stars, hot pixels, the
// sensor's bias, dark current and noise), and the rendering of one window of it
// for an exposure time, binned on the chip. Everything is deterministic: the
// same scene, noise seed, exposure time and window give the same pixels, and a
// pixel's noise depends only on the noise seed and its sensor coordinates, so a
// subframe is exactly the matching part of the full frame. The camera draws a
// fresh noise seed for each exposure (ExposureNoiseSeed), so that frames of one
// scene differ by their noise alone.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::sim {

inline constexpr int32_t SkySensorWidth = 768;
inline constexpr int32_t SkySensorHeight = 512;
// Full scale of one unbinned pixel (12 bits) and of a binned sum (the wire's 14 bits).
inline constexpr uint16_t PixelFullScaleAdu = 4095;
inline constexpr uint16_t BinnedFullScaleAdu = 0x3FFF;

// Sensor coordinates count from 1, as on the wire: columns 1..768, rows 1..512.
struct Star {
    double x;                // centre column; pixel x spans x - 0.5 .. x + 0.5
    double y;                // centre row
    double fluxAduPerSecond; // total over the star's image
};

struct HotPixel {
    int32_t x;
    int32_t y;
    double aduPerSecond; // extra dark current of this pixel
};

struct SkyScene {
    double biasAdu = 200.0;
    double darkAduPerSecond = 1.5; // every pixel
    double readNoiseAdu = 4.0;     // standard deviation
    double skyAduPerSecond = 10.0; // background light on every pixel
    // Even illumination (a flat-field screen) at the centre of the sensor,
    // falling off by vignetting (a fraction) towards the corners as the square
    // of the distance from the centre: (1 - vignetting) of it reaches a corner.
    double flatAduPerSecond = 0.0;
    double vignetting = 0.0;
    // Shot noise: a signal of s ADU has variance s / electronsPerAdu; 0 turns it off.
    double electronsPerAdu = 2.3;
    double fwhmPixels = 2.5; // Moffat profile of every star
    double moffatBeta = 3.0;
    std::vector<Star> stars;
    std::vector<HotPixel> hotPixels;
};

// The seeded sky: about 150 stars from faint to saturating in a second, ten hot
// pixels, and the default sensor.
SkyScene MakeSky(uint64_t seed);

// What the sensor looks at.
enum class SceneKind : uint8_t {
    Sky,     // MakeSky
    Covered, // the cap on: no sky, no stars; bias, dark current and read noise, hot pixels included
    Flat,    // an evenly lit screen, FlatAduPerSecond with FlatVignetting; no stars, hot pixels included
};
inline constexpr double FlatAduPerSecond = 1500.0; // a third of full scale in a second, with the bias
inline constexpr double FlatVignetting = 0.15;

// The scene of that kind on the seed's sensor (the same hot pixels in each).
SkyScene MakeScene(SceneKind kind, uint64_t seed);

// The noise seed of the camera's exposure number `exposure` (0 for the first
// after it is set up): the same seed gives the same series of frames, each
// with noise of its own.
uint64_t ExposureNoiseSeed(uint64_t seed, uint64_t exposure);

// A window in sensor coordinates, inclusive, and the binning factor 1..4.
struct SensorWindow {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
    int32_t binning;
};

struct SkyImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint16_t> pixels; // row-major, row 0 is the window's first row
};

// The window read out after exposureSeconds: (x2 - x1 + 1) div binning columns by
// (y2 - y1 + 1) div binning rows. Each unbinned pixel is clamped to 0..4095; a
// binned pixel is the sum of its binning x binning pixels, capped at 0x3FFF. An
// invalid window or binning gives an empty image.
SkyImage RenderSky(const SkyScene &scene, uint64_t noiseSeed, double exposureSeconds,
                   const SensorWindow &window);

} // namespace corvane::sim
