// The virtual camera's settings as a host that loads libcorvane-sim gives them:
// one environment variable, CORVANE_SIM, read once when the library loads.
//
//   CORVANE_SIM = item { "," item }
//   item = "port=" number | "seed=" number | "settle=" number | "pause-us=" number
//        | "fault=" fault | "oracle=" path | "hold-file=" path | "scene=" ("sky" | "covered" | "flat")
//   fault = "none" | "no-camera" | "ack-stuck-low" | "ack-never-lowered"
//         | ("stall-after" | "never-release" | "short-ready" | "unplug-at" | "fewer-pixels"
//            | "hold-at") ":" number
//   number = decimal digits | "0x" hex digits
//
// An item that is malformed (unknown key, a number that does not parse or does
// not fit, settle 0, an unknown fault, a pixel fault without its pixel) is
// skipped and the setting keeps its value. The oracle and hold-file paths run to
// the next comma.
#pragma once

#include "virtual_camera.h"

#include <string_view>

namespace corvane::sim {

inline constexpr const char *SettingsVariable = "CORVANE_SIM";

// config with the items of text applied in order.
CameraConfig ParseSettings(std::string_view text, CameraConfig config);

// What libcorvane-sim starts from before CORVANE_SIM is applied: CameraConfig's
// defaults, on real time, with noise of the run's own.
CameraConfig LibraryDefaults();

} // namespace corvane::sim
