// The virtual camera's sensor and optics: what its sensor would digitise.
//
// Plain functions, no wire: a scene (the stars in sensor coordinates, the sky's
// light or a flat screen's, hot pixels, the sensor's bias, dark current and
// noise, and one optics for all the light), and the rendering of one window of
// it for an exposure time, binned on the chip. Everything is deterministic: the
// same scene, noise seed, exposure time and window give the same pixels, and a
// pixel's noise depends only on the noise seed and its sensor coordinates, so a
// subframe is exactly the matching part of the full frame. Where the stars come
// from (a pointing, a catalogue, focus, tracking) is sky_model.h's business.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace corvane::sim {

inline constexpr int32_t SkySensorWidth = 768;
inline constexpr int32_t SkySensorHeight = 512;
// Full scale of one unbinned pixel (12 bits) and of a binned sum (the wire's 14 bits).
inline constexpr uint16_t PixelFullScaleAdu = 4095;
inline constexpr uint16_t BinnedFullScaleAdu = 0x3FFF;

// The largest value a pixel at this binning can read: the charge of binning x
// binning full pixels, as far as the wire's 14 bits go (4095, 16380, 16383, 16383).
constexpr uint16_t BinnedSaturationAdu(int32_t binning) {
    const int32_t full = PixelFullScaleAdu * binning * binning;
    return static_cast<uint16_t>(full < BinnedFullScaleAdu ? full : BinnedFullScaleAdu);
}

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

// Where the image of every star was during the exposure, in pixels from its
// mean place, each for an equal share of the time: a mount's tracking error
// smears the stars along these points.
struct Offset {
    double dx;
    double dy;
};

// The light's path to the sensor, one factor per pixel of the full sensor
// (row-major, SkySensorWidth x SkySensorHeight): vignetting, the pixels'
// differing sensitivity and the shadows of dust. It scales the sky, the stars
// and the flat screen alike, never the bias or the dark current.
struct Optics {
    std::vector<float> factor;
    float At(int32_t x, int32_t y) const {
        return factor[static_cast<size_t>(y - 1) * SkySensorWidth + static_cast<size_t>(x - 1)];
    }
};

// A dust mote on the window before the sensor: out of focus, its shadow is a
// ring (a doughnut) of the optics' beam, darker at the rim than at the middle.
struct DustMote {
    double x;
    double y;
    double radius; // outer radius of the shadow, in pixels
    double depth;  // the fraction of light taken at the shadow's rim
};

struct OpticsSettings {
    // (1 - vignetting) of the centre's light reaches the very corners, falling
    // as the square of the distance from the centre.
    double vignetting = 0.15;
    double sensitivitySpread = 0.01; // standard deviation of the pixel-to-pixel sensitivity
    int dustMotes = 4;
};

// The seed's optics: vignetting, a sensitivity map and a few dust motes; the
// same seed always gives the same optics.
std::shared_ptr<const Optics> MakeOptics(uint64_t seed, const OpticsSettings &settings);
// The dust motes MakeOptics places for the seed.
std::vector<DustMote> DustMotes(uint64_t seed, int count);

struct SkyScene {
    double biasAdu = 200.0;
    double darkAduPerSecond = 1.5; // every pixel
    double readNoiseAdu = 4.0;     // standard deviation, once for each pixel read
    double skyAduPerSecond = 10.0; // background light on every pixel (before the optics)
    // An evenly lit screen (a flat field) before the optics.
    double flatAduPerSecond = 0.0;
    // Shot noise: a signal of s ADU has variance s / electronsPerAdu; 0 turns it off.
    double electronsPerAdu = 2.3;
    double fwhmPixels = 2.5; // Moffat profile of every star
    double moffatBeta = 3.0;
    std::vector<Star> stars;
    std::vector<Offset> smear; // empty: the stars stood still
    std::vector<HotPixel> hotPixels;
    std::shared_ptr<const Optics> optics; // none: every pixel takes all the light
};

// A sky of about 150 stars at random from faint to saturating in a second, ten
// hot pixels, the default sensor and the seed's optics: the camera's scene
// when it knows nothing of where it points.
SkyScene MakeSky(uint64_t seed);
// The seed's ten hot pixels.
std::vector<HotPixel> MakeHotPixels(uint64_t seed);

// What the sensor looks at.
enum class SceneKind : uint8_t {
    Sky,     // the night sky
    Covered, // the cap on: no light at all; bias, dark current and read noise, hot pixels included
    Flat,    // an evenly lit screen, FlatAduPerSecond through the optics; no stars, hot pixels included
};
inline constexpr double FlatAduPerSecond = 1500.0; // a third of full scale in a second, with the bias

// The scene of that kind on the seed's sensor and optics (the same hot pixels
// and the same optics in each).
SkyScene MakeScene(SceneKind kind, uint64_t seed);

// The noise seed of the camera's exposure number `exposure` (0 for the first
// after it is set up) in a run whose noise starts from `seed`.
uint64_t ExposureNoiseSeed(uint64_t seed, uint64_t exposure);

// A noise seed of this process's own: from the clock and the process, so that
// two runs never share their noise.
uint64_t FreshNoiseSeed();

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
// (y2 - y1 + 1) div binning rows. Binning is on the chip: the charge of the
// binning x binning pixels is summed and read once, with one bias and one read
// noise, and the reading is clipped at BinnedSaturationAdu(binning). An
// invalid window or binning gives an empty image.
SkyImage RenderSky(const SkyScene &scene, uint64_t noiseSeed, double exposureSeconds,
                   const SensorWindow &window);

} // namespace corvane::sim
