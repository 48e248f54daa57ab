// What the link's tests share: the registers of the usual port, the stamp
// hook that records each stamp, and the worked start of the exposure
// diagrams.
#pragma once

#include "link/exposure.h"
#include "scripted_port.h"
#include "special_doubles.h"
#include "usual_port.h"

#include <cstdint>

namespace corvane::test {

inline constexpr link::StampHook Stamping{&RecordStamp, nullptr};

// Window (1, 1, 768, 512), binning 2, 1 s, a 2 ms emptying delay.
inline const link::ExposureRequest WorkedStart{Base, {1, 1, 768, 512, 2}, 1.0, 0.002};

} // namespace corvane::test
