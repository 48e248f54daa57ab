// Two frames of the same size compared pixel by pixel: the mean and the
// standard deviation of their difference (noise alone, when the two are frames
// of one scene with noise of their own).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::sim::testing {

struct Difference {
    double mean;
    double deviation;
};

inline Difference DifferenceOf(const std::vector<uint16_t> &first, const std::vector<uint16_t> &second) {
    double sum = 0.0, squares = 0.0;
    for (size_t i = 0; i < first.size(); ++i) {
        const double d = static_cast<double>(first[i]) - static_cast<double>(second[i]);
        sum += d;
        squares += d * d;
    }
    const auto n = static_cast<double>(first.size());
    const double mean = sum / n;
    return {mean, std::sqrt(squares / n - mean * mean)};
}

} // namespace corvane::sim::testing
