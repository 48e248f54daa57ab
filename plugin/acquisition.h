// Exposure start, abort and readout as the host asks for them: the request
// built from the state record, handed to the link (which checks it before any
// port traffic), and the link's outcome turned into the host's answer.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::plugin {

struct ImageSize {
    int32_t width;
    int32_t height;
};

// Columns and rows the camera delivers for a window and binning: the window's
// extent divided by the binning, remainder dropped. Empty when the binning is not 1..4.
std::optional<ImageSize> BinnedImageSize(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t binning);

// One act, one name a level: the entry PluginStartPose calls StartExposure,
// which hands the wire's part to link::StartPose (host::CameraSession::Start
// above); PluginStopPose, StopExposure, link::StopPose (CameraSession::Abort);
// PluginReadCCD, ReadExposure, link::ReadImage (the session's readout).
bool StartExposure();
void StopExposure();
bool ReadExposure(uint16_t ***image);

} // namespace corvane::plugin
