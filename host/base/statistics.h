// Robust statistics the analyses share.
#pragma once

#include <vector>

namespace corvane::host {

// The median of values, which it reorders; the mean of the two middle ones for
// an even count, 0 for none.
double MedianOf(std::vector<double> &values);

// 1.4826 x the median absolute deviation is the standard deviation of Gaussian noise.
inline constexpr double MadToSigma = 1.4826;

} // namespace corvane::host
