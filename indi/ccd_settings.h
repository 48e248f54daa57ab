// What only the INDI driver translates: CCD_FRAME's origin and extent to the
// camera's window, CCD_BINNING's two factors to the camera's one, and the
// limits a client is shown for both. Whether the camera takes the result is
// the session's to judge (host/session/camera_settings.h), in its words.
//
// Plain functions with no INDI and no plug-in behind them.
#pragma once

#include "host/session/camera_settings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::indi {

// CCD_FRAME: origin counted from 0, extent in unbinned sensor pixels.
struct Frame {
    double x, y, width, height;
    bool operator==(const Frame &) const = default;
};

// Frame (x, y, w, h) is columns x+1 .. x+w and rows y+1 .. y+h. Refused (with
// the reason in refusal) unless every value is a whole number; values far off
// any sensor are held at +-2^30 so that the window stays off it.
std::optional<host::Window> WindowFromFrame(const Frame &frame, std::string &refusal);
Frame FrameFromWindow(const host::Window &window);

// The camera bins by one factor in both directions: the two must be equal
// whole numbers. Which factors the camera has is the session's to judge.
std::optional<int32_t> BinningFromFactors(double horizontal, double vertical, std::string &refusal);

// "X=700, Y=0, 768 x 512": a frame as the client sent it, for messages.
std::string FrameText(const Frame &frame);

struct Range {
    double least, most;
    bool operator==(const Range &) const = default;
};

// What CCD_FRAME's elements may hold so that each frame inside all four
// ranges that also ends on the sensor is one the camera takes.
struct FrameLimits {
    Range x, y, width, height;
};
FrameLimits FrameLimitsOf(const host::CameraDescription &camera);

// CCD_BINNING's range, step 1: the camera's smallest to largest factor.
Range BinningLimitsOf(const host::CameraDescription &camera);

} // namespace corvane::indi
