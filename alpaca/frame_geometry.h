// From the subframe an Alpaca client sets (StartX, StartY, NumX, NumY in
// binned pixels, origin 0) to the window the plug-in reads (sensor pixels
// counted from 1, both ends included), and back.
//
// The camera reads at least 2 x 2 sensor pixels. A subframe narrower than that
// (one column or one row at binning 1) is read with its neighbour, on the side
// that stays on the sensor, and the client is given exactly its own pixels.
#pragma once

#include "host/session/camera_settings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::alpaca {

struct Subframe {
    int32_t startX = 0;
    int32_t startY = 0;
    int32_t numX = 0;
    int32_t numY = 0;
    int32_t binning = 1;
};

// Set when the subframe does not lie on the binned sensor (CameraXSize / BinX
// columns, CameraYSize / BinY rows, integer division): names the value.
std::optional<std::string> RefuseSubframe(const host::CameraDescription &camera, const Subframe &subframe);

struct FramePlan {
    host::Window window; // what the camera reads
    int32_t left = 0;    // where the subframe starts in the image read, binned pixels
    int32_t top = 0;
    int32_t imageWidth = 0; // the image read, binned pixels
    int32_t imageHeight = 0;
};

// For a subframe RefuseSubframe accepts.
FramePlan PlanFrame(const host::CameraDescription &camera, const Subframe &subframe);

} // namespace corvane::alpaca
