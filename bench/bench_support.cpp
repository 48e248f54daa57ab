/*
 * Puts the plug-in into a fixed full-frame setup through its exported setters, supplies the row
 * table a readout fills, and offers a loop that speaks the wire protocol directly through PortRead
 * and PortWrite. The setup lives in the plug-in's own state, so callers make it before they start
 * an exposure. The direct loop takes its port, size and settle count as arguments instead.
 */
#include "bench_support.h"

#include "link/pixel.h"
#include "link/port_seam.h"
#include "link/registers.h"
#include "plugin/state.h"

#include <corvane/plugin.h>

#include <cstddef>

namespace corvane::bench {
namespace {

void CORVANE_CALL FixedTimeSource(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour,
                                  uint16_t *minute, uint16_t *second, uint16_t *millisecond) {
    *year = 2026;
    *month = 12;
    *day = 22;
    *hour = 10;
    *minute = 30;
    *second = 36;
    *millisecond = 597;
}

// The last reading is the one returned; the earlier ones just let the lines settle. With
// settleReads 0 the result is 0, which would keep the ready loop in BaselineReadout spinning
// forever, so callers pass at least 1.
inline uint8_t Settle(uint16_t status, uint32_t settleReads) {
    uint8_t reading = 0;
    for (uint32_t read = 0; read < settleReads; ++read)
        reading = PortRead(status);
    return reading;
}

} // namespace

HostImage::HostImage(int32_t width, int32_t height)
    : cells(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)),
      rows(static_cast<std::size_t>(height)) {
    // These pointers stay good as long as cells is not resized. For a width of 768, row 2 begins
    // at cell 1536.
    for (std::size_t row = 0; row < rows.size(); ++row)
        rows[row] = &cells[row * static_cast<std::size_t>(width)];
    table = rows.data();
}

void ConfigureFullFrame(uint32_t settleReads, double emptyingDelaySeconds) {
    plugin::ResetState();
    PluginSetPort(Base);
    PluginSetWindow(1, 1, FullWidth, FullHeight);
    PluginSetBinning(1);
    PluginSetPose(0.01);
    PluginSetEmptyingDelay(emptyingDelaySeconds);
    PluginSetReadingDelay(static_cast<double>(settleReads));
    PluginIsNotUsedUnderNT();
    PluginSetHourServer(&FixedTimeSource);
}

void BaselineReadout(uint16_t port, int32_t width, int32_t height, uint32_t settleReads,
                     uint16_t *const *rows) {
    const auto status = static_cast<uint16_t>(port + wire::StatusOffset);
    const auto control = static_cast<uint16_t>(port + wire::ControlOffset);
    for (int32_t row = 0; row < height; ++row) {
        uint16_t *cells = rows[row];
        for (int32_t column = 0; column < width; ++column) {
            uint8_t r1 = 0;
            // The reading that ends this wait is kept as r1, so readiness costs no extra read.
            // With the camera always ready a pixel takes 5 * settleReads + 1 status reads and 5
            // writes, 11 accesses for a settle count of 1.
            do {
                r1 = Settle(status, settleReads);
            } while ((r1 & wire::StatusBusy) == 0);
            PortWrite(wire::ControlSelectHigh, control);
            const uint8_t r2 = Settle(status, settleReads);
            PortWrite(wire::ControlSelectLow, control);
            const uint8_t r3 = Settle(status, settleReads);
            PortWrite(wire::ControlSelectMiddle, control);
            const uint8_t r4 = Settle(status, settleReads);
            PortWrite(wire::ControlPixelTaken, control);
            Settle(status, settleReads);
            while ((PortRead(status) & wire::StatusBusy) != 0) {
            }
            PortWrite(wire::ControlIdle, control);
            cells[column] = link::AssemblePixel(r1, r2, r3, r4);
        }
    }
}

} // namespace corvane::bench
