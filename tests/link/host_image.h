// The host's image for the link's readout: a row table over rows of cells
// pre-filled so that untouched cells show, each row one cell longer than the
// width so that a write past it shows too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::test {

inline constexpr uint16_t Untouched = 0xAAAA;

struct HostImage {
    HostImage(int32_t columns, int32_t rowCount)
        : width(static_cast<size_t>(columns)), stride(width + 1),
          cells(stride * static_cast<size_t>(rowCount), Untouched), rows(static_cast<size_t>(rowCount)) {
        for (size_t row = 0; row < rows.size(); ++row)
            rows[row] = &cells[row * stride];
    }

    // The first width cells of a row.
    std::vector<uint16_t> Row(size_t row) const {
        const auto first = cells.begin() + static_cast<std::ptrdiff_t>(row * stride);
        return {first, first + static_cast<std::ptrdiff_t>(width)};
    }
    // The cell just past the width of a row.
    uint16_t PastTheEnd(size_t row) const { return cells[row * stride + width]; }
    bool AllUntouched() const {
        for (const uint16_t cell : cells) {
            if (cell != Untouched)
                return false;
        }
        return true;
    }

    size_t width;
    size_t stride;
    std::vector<uint16_t> cells;
    std::vector<uint16_t *> rows;
};

} // namespace corvane::test
