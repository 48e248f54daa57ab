/*
 * Finds the median by partial selection, which only partitions the values around the middle
 * instead of sorting them all.
 */
#include "statistics.h"

#include <algorithm>
#include <cstddef>

namespace corvane::host {

double MedianOf(std::vector<double> &values) {
    if (values.empty())
        return 0;
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    const double upper = values[middle];
    if (values.size() % 2 == 1)
        return upper;
    // Everything before middle is now at most upper, so its largest is the other middle value: 4 1
    // 3 2 gives 2 and 3, hence 2.5.
    const double lower =
        *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
    return (lower + upper) / 2;
}

} // namespace corvane::host
