// Stars of the virtual camera's sky for tests that need one in their window:
// found in the scene the camera would render, so that the tests follow the
// sky wherever it points.
#pragma once

#include "sky.h"
#include "sky_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace corvane::sim::testing {

inline constexpr SensorWindow FullFrame{1, 1, 768, 512, 1};

// Peak of a star's profile, ADU per second on its brightest pixel.
inline double PeakRate(const SkyScene &scene, const Star &star) {
    const double beta = scene.moffatBeta;
    const double alpha = scene.fwhmPixels / (2.0 * std::sqrt(std::pow(2.0, 1.0 / beta) - 1.0));
    return star.fluxAduPerSecond * (beta - 1.0) / (std::numbers::pi * alpha * alpha);
}

// The scene of a light with these settings and the sky-state the host gave.
inline SkyScene LightScene(uint64_t seed, const SkySettings &settings, const SkyState &state = {}) {
    SkyModel model;
    model.Configure(seed, settings, SceneKind::Sky);
    return model.SceneFor(state, 0.0, 1.0);
}

// The brightest star whose peak rate lies in [low, high] and that stands at
// least `margin` pixels inside the sensor.
inline std::optional<Star> StarPeakingWithin(const SkyScene &scene, double low, double high, double margin) {
    std::optional<Star> best;
    for (const Star &star : scene.stars) {
        const double peak = PeakRate(scene, star);
        if (peak < low || peak > high || star.x < margin || star.x > SkySensorWidth - margin ||
            star.y < margin || star.y > SkySensorHeight - margin)
            continue;
        if (!best || star.fluxAduPerSecond > best->fluxAduPerSecond)
            best = star;
    }
    return best;
}

} // namespace corvane::sim::testing
