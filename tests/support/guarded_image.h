// The host's image as a test hands it to PluginReadCCD, with guards: rows of
// exactly the image's width in one block, guard cells on both sides of each
// row and guard rows above and below, so that a write outside the image shows;
// and every cell of the image starts unwritten, so that a row written before
// all its pixels were in shows too. The row table has exactly one entry per row.
//
// A test may break the image as a careless host would: null the table
// variable or one row (Table(), Rows()).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::test {

class GuardedImage {
  public:
    // Neither is a pixel value: the wire carries 14 bits at most.
    static constexpr uint16_t GuardValue = 0xA5A5;
    static constexpr uint16_t UnwrittenValue = 0xC3C3;

    // width, height >= 1.
    GuardedImage(int32_t width, int32_t height, int32_t guardCells = 8, int32_t guardRows = 2)
        : width_(width), height_(height), guardCells_(guardCells), guardRows_(guardRows),
          stride_(width + 2 * guardCells),
          cells_(static_cast<size_t>(stride_) * static_cast<size_t>(height + 2 * guardRows), GuardValue),
          rows_(static_cast<size_t>(height)) {
        for (int32_t row = 0; row < height; ++row) {
            uint16_t *cells = &cells_[Index(0, row)];
            std::fill(cells, cells + width, UnwrittenValue);
            rows_[static_cast<size_t>(row)] = cells;
        }
        table_ = rows_.data();
    }
    GuardedImage(const GuardedImage &) = delete;
    GuardedImage &operator=(const GuardedImage &) = delete;

    // What PluginReadCCD takes: the address of the variable holding the row table.
    uint16_t ***Target() { return &table_; }
    uint16_t **&Table() { return table_; }
    std::vector<uint16_t *> &Rows() { return rows_; }

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    // column -guardCells .. width + guardCells - 1, row -guardRows .. height + guardRows - 1.
    uint16_t At(int32_t column, int32_t row) const { return cells_[Index(column, row)]; }

    // The image's cells of one row.
    std::vector<uint16_t> Row(size_t row) const {
        const uint16_t *cells = &cells_[Index(0, static_cast<int32_t>(row))];
        return {cells, cells + width_};
    }

    // Cells outside the image that no longer hold the guard value.
    int GuardsTouched() const {
        int touched = 0;
        for (int32_t row = -guardRows_; row < height_ + guardRows_; ++row) {
            for (int32_t column = -guardCells_; column < width_ + guardCells_; ++column) {
                const bool inside = row >= 0 && row < height_ && column >= 0 && column < width_;
                if (!inside && At(column, row) != GuardValue)
                    ++touched;
            }
        }
        return touched;
    }
    bool GuardsIntact() const { return GuardsTouched() == 0; }

    // How many rows from the first equal those of pixels (row-major, `width`
    // columns: the camera's own image), up to the first that differs. An image
    // of another width matches no row.
    int32_t LeadingRowsMatching(std::span<const uint16_t> pixels, int32_t width) const {
        if (width != width_)
            return 0;
        for (int32_t row = 0; row < height_; ++row) {
            for (int32_t column = 0; column < width_; ++column) {
                const size_t index =
                    static_cast<size_t>(row) * static_cast<size_t>(width_) + static_cast<size_t>(column);
                if (index >= pixels.size() || At(column, row) != pixels[index])
                    return row;
            }
        }
        return height_;
    }

    // Every row from firstRow on still holds only unwritten cells.
    bool UnwrittenFrom(int32_t firstRow) const {
        for (int32_t row = firstRow; row < height_; ++row) {
            for (int32_t column = 0; column < width_; ++column) {
                if (At(column, row) != UnwrittenValue)
                    return false;
            }
        }
        return true;
    }

    // Nothing written at all, inside the image or out.
    bool Untouched() const { return UnwrittenFrom(0) && GuardsIntact(); }

    // The image's cells, row after row.
    std::vector<uint16_t> Pixels() const {
        std::vector<uint16_t> pixels;
        pixels.reserve(static_cast<size_t>(width_) * static_cast<size_t>(height_));
        for (int32_t row = 0; row < height_; ++row) {
            const uint16_t *cells = &cells_[Index(0, row)];
            pixels.insert(pixels.end(), cells, cells + width_);
        }
        return pixels;
    }

  private:
    size_t Index(int32_t column, int32_t row) const {
        return static_cast<size_t>(row + guardRows_) * static_cast<size_t>(stride_) +
               static_cast<size_t>(column + guardCells_);
    }

    int32_t width_, height_, guardCells_, guardRows_, stride_;
    std::vector<uint16_t> cells_;
    std::vector<uint16_t *> rows_;
    uint16_t **table_;
};

} // namespace corvane::test
