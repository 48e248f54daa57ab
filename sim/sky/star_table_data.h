// The bytes of the star table built into the library.
#pragma once

#include <span>

namespace corvane::sim {

std::span<const unsigned char> BuiltInStarTable();

} // namespace corvane::sim
