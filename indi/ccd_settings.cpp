/*
 * Converts a client's frame and binning factors to the camera's window and single factor, and
 * derives the limits shown for both. Each conversion rejects fractions, NaN and infinities before
 * it clamps and casts, and reports a refusal through the caller's string. The sensor is not
 * consulted there, so a returned value may still be one the camera refuses.
 */
#include "ccd_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvane::indi {
namespace {

constexpr double FarOff = 1 << 30;

bool IsWhole(double value) {
    // The finite test is needed because infinity equals its own floor.
    return std::isfinite(value) && std::floor(value) == value;
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Clamping first keeps the cast defined: a double beyond the integer's range has no valid
// conversion.
int64_t Held(double value) {
    return static_cast<int64_t>(std::clamp(value, -FarOff, FarOff));
}

// Two held values can sum to 2^30 + 2^30 = 2^31, one more than int32_t holds; this gives 2^31 - 1.
int32_t Narrow(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

} // namespace

std::optional<host::Window> WindowFromFrame(const Frame &frame, std::string &refusal) {
    if (!IsWhole(frame.x) || !IsWhole(frame.y) || !IsWhole(frame.width) || !IsWhole(frame.height)) {
        refusal = "frame " + FrameText(frame) + " refused: the camera takes whole pixels";
        return std::nullopt;
    }
    const int64_t x = Held(frame.x), y = Held(frame.y);
    // X=700 with width 768 becomes columns 701 to 1468, both ends included.
    return host::Window{Narrow(x + 1), Narrow(y + 1), Narrow(x + Held(frame.width)),
                        Narrow(y + Held(frame.height))};
}

Frame FrameFromWindow(const host::Window &window) {
    return {double(window.x1 - 1), double(window.y1 - 1), double(window.x2 - window.x1 + 1),
            double(window.y2 - window.y1 + 1)};
}

std::optional<int32_t> BinningFromFactors(double horizontal, double vertical, std::string &refusal) {
    const std::string asked = "binning " + Number(horizontal) + " x " + Number(vertical);
    if (!IsWhole(horizontal) || !IsWhole(vertical)) {
        refusal = asked + " refused: the camera takes whole factors";
        return std::nullopt;
    }
    if (horizontal != vertical) {
        refusal = asked + " refused: the camera bins by the same factor in x and y";
        return std::nullopt;
    }
    return static_cast<int32_t>(std::clamp(horizontal, -FarOff, FarOff));
}

std::string FrameText(const Frame &frame) {
    return "X=" + Number(frame.x) + ", Y=" + Number(frame.y) + ", " + Number(frame.width) + " x " +
           Number(frame.height);
}

FrameLimits FrameLimitsOf(const host::CameraDescription &camera) {
    const double side = camera.smallestWindowPixels;
    // The largest origin still leaves room for the smallest window.
    return {{0, camera.sensorWidth - side},
            {0, camera.sensorHeight - side},
            {side, double(camera.sensorWidth)},
            {side, double(camera.sensorHeight)}};
}

Range BinningLimitsOf(const host::CameraDescription &camera) {
    if (camera.binnings.empty())
        return {1, 1};
    // Relies on the factors being listed in ascending order.
    return {double(camera.binnings.front()), double(camera.binnings.back())};
}

} // namespace corvane::indi
