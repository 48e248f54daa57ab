// The image a host hands to PluginReadCCD: rows of 16-bit cells in one block,
// the table of row addresses, and the variable holding the table's address.
#pragma once

#include "facts/camera_facts.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::host {

struct ImageSize {
    int32_t width;
    int32_t height;
};

// The size the readout delivers for a window (sensor pixels counted from 1,
// both ends included) and a binning factor: the plug-in's own arithmetic, the
// extent divided by the binning with the remainder dropped. binning >= 1.
constexpr ImageSize BinnedImageSize(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t binning) {
    return {facts::BinnedExtent(x1, x2, binning), facts::BinnedExtent(y1, y2, binning)};
}

class ImageBuffer {
  public:
    // width and height >= 1; every cell starts at zero.
    ImageBuffer(int32_t width, int32_t height)
        : width_(width), height_(height),
          cells_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)),
          rows_(static_cast<std::size_t>(height)) {
        for (std::size_t row = 0; row < rows_.size(); ++row)
            rows_[row] = cells_.data() + row * static_cast<std::size_t>(width);
        table_ = rows_.data();
    }

    // The vectors keep their storage when moved, so the row table stays valid;
    // only the table's address has to follow.
    ImageBuffer(ImageBuffer &&other) noexcept
        : width_(other.width_), height_(other.height_), cells_(std::move(other.cells_)),
          rows_(std::move(other.rows_)), table_(rows_.data()) {}
    ImageBuffer &operator=(ImageBuffer &&other) noexcept {
        width_ = other.width_;
        height_ = other.height_;
        cells_ = std::move(other.cells_);
        rows_ = std::move(other.rows_);
        table_ = rows_.data();
        return *this;
    }
    ImageBuffer(const ImageBuffer &) = delete;
    ImageBuffer &operator=(const ImageBuffer &) = delete;

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }

    // What PluginReadCCD takes: the address of the variable holding the row table.
    uint16_t ***ReadoutTarget() { return &table_; }

    // All cells, row after row, in the order the readout delivered them.
    std::span<const uint16_t> Pixels() const { return cells_; }
    std::span<uint16_t> Pixels() { return cells_; }
    uint16_t At(int32_t x, int32_t y) const {
        return cells_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                      static_cast<std::size_t>(x)];
    }

  private:
    int32_t width_;
    int32_t height_;
    std::vector<uint16_t> cells_;
    std::vector<uint16_t *> rows_;
    uint16_t **table_;
};

} // namespace corvane::host
