// The registers of a camera on the usual port, 0x378 (the virtual camera's
// own base when nothing else is set), placed as the link's register map
// places them: what the wire tests drive and check.
#pragma once

#include "link/registers.h"

#include <cstdint>

namespace corvane::test {

inline constexpr uint16_t Base = 0x378;
inline constexpr uint16_t Data = Base + wire::DataOffset;
inline constexpr uint16_t Status = Base + wire::StatusOffset;
inline constexpr uint16_t Control = Base + wire::ControlOffset;

} // namespace corvane::test
