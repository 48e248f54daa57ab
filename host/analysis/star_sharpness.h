// A sharpness figure for framing and focusing: the half-flux radius (HFR) of
// the brightest stars in a frame, smaller when the focus is better.
//
// Background and noise are the frame's median and 1.4826 x its median absolute
// deviation; a star is a group of at least three touching pixels above the
// background by DetectionSpreads noise, whose peak is below the largest value
// of the binning (a clipped star has no true profile) and whose aperture lies
// inside the frame. Each star's aperture has twice the radius of the group
// plus two pixels (at least four); its local background is the median of a
// ring four pixels wide around it. The HFR is the true half-flux radius: the
// radius of the circle about the star's centroid that holds half the star's
// flux above that background, each pixel's flux spread evenly over its area
// (5 x 5 parts of it are summed), as source-extractor's FLUX_RADIUS and
// photutils measure it. For a Gaussian star of standard deviation s it is
// s sqrt(2 ln 2) = 1.1774 s (half the FWHM); for a Moffat star of scale a and
// beta b it is a sqrt(2^(1 / (b - 1)) - 1): 0.6436 a for beta 3 (0.631 FWHM).
// A pixel's own width widens it a little for small stars, as it does on the
// sky.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::host {

struct StarMeasurement {
    double x = 0;    // centroid, pixels from the first column's centre
    double y = 0;    // from the first row's centre, in the order the frame holds them
    double flux = 0; // above the local background, ADU
    int32_t peak = 0;
    double hfr = 0; // pixels of this frame (binned pixels for a binned frame)
};

struct SharpnessOptions {
    double detectionSpreads = 5;
    std::size_t brightestStars = 10; // the figure is the median HFR of these
};

struct Sharpness {
    double background = 0;
    double noise = 0;
    std::vector<StarMeasurement> stars; // brightest first, at most brightestStars
    std::optional<double> hfr;          // the median of the stars' HFR; none without a star
};

// pixels: width x height values, row after row. clippedValue: a peak at or
// above it is saturated (the largest value of the frame's binning).
Sharpness MeasureSharpness(std::span<const uint16_t> pixels, int32_t width, int32_t height,
                           int32_t clippedValue, const SharpnessOptions &options = {});

} // namespace corvane::host
