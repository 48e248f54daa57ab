// What the benchmarks share: the host's side of a capture (image, time
// source, settings) and the bare readout loop the plug-in is measured against.
#pragma once

#include "plugin/description.h"

#include <cstdint>
#include <vector>

namespace corvane::bench {

inline constexpr uint16_t Base = 0x378;
inline constexpr int32_t FullWidth = plugin::SensorWidth;
inline constexpr int32_t FullHeight = plugin::SensorHeight;

// The host's image: one block of cells, a table of row addresses, the variable
// holding the table's address.
struct HostImage {
    HostImage(int32_t width, int32_t height);
    std::vector<uint16_t> cells;
    std::vector<uint16_t *> rows;
    uint16_t **table;
};

// Full frame, binning 1, the given settle count, interrupts masked around the
// readout; registers a time source and sets a short emptying delay. The
// plug-in state is reset first.
void ConfigureFullFrame(uint32_t settleReads, double emptyingDelaySeconds = 0.001);

// The least a readout can do on the wire: for every pixel the ready settle,
// three selected and settled nibbles, pixel taken, one settle and the release
// reads, back to idle; the pixel goes straight to the host's row. Unbounded
// waits, no row buffer, no checks.
void BaselineReadout(uint16_t port, int32_t width, int32_t height, uint32_t settleReads,
                     uint16_t *const *rows);

} // namespace corvane::bench
