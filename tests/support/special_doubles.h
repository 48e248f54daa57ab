// The doubles that are not numbers or not finite, which every setting's
// refusals are tried with.
#pragma once

#include <limits>

namespace corvane::test {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double Inf = std::numeric_limits<double>::infinity();

} // namespace corvane::test
