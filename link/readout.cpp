#include "readout.h"

#include "pixel.h"
#include "port_seam.h"
#include "registers.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane::link {
namespace {

struct Lines {
    uint16_t status;
    uint16_t control;
    uint32_t settleReads;
};

// N consecutive status reads; the last one counts.
inline uint8_t Settle(const Lines &lines) {
    uint8_t reading = 0;
    for (uint32_t read = 0; read < lines.settleReads; ++read)
        reading = PortRead(lines.status);
    return reading;
}

inline bool Ready(uint8_t reading) {
    return (reading & wire::StatusBusy) != 0;
}

enum class PixelResult { Read, NotOffered, NotReleased };

// The clock is read only once a wait has failed its first try, so a camera
// that keeps pace costs no time and no port access for the bound.
PixelResult ReadPixel(const Lines &lines, uint64_t readyDeadlineMs, uint16_t &pixel) {
    // 1. Settle until BUSY shows low at the pin (bit 7 set): the pixel is ready.
    uint8_t r1 = Settle(lines);
    if (!Ready(r1)) {
        const uint64_t deadlineMs = std::max(readyDeadlineMs, ClockMilliseconds() + StallLimitMs);
        do {
            r1 = Settle(lines);
            if (!Ready(r1) && ClockMilliseconds() >= deadlineMs)
                return PixelResult::NotOffered;
        } while (!Ready(r1));
    }
    // 2..4. Select each nibble and let it settle.
    PortWrite(wire::ControlSelectHigh, lines.control);
    const uint8_t r2 = Settle(lines);
    PortWrite(wire::ControlSelectLow, lines.control);
    const uint8_t r3 = Settle(lines);
    PortWrite(wire::ControlSelectMiddle, lines.control);
    const uint8_t r4 = Settle(lines);
    // 5. Pixel taken.
    PortWrite(wire::ControlPixelTaken, lines.control);
    // 6. Assemble.
    pixel = AssemblePixel(r1, r2, r3, r4);
    // 7. Settle once, then single reads until the camera releases the pixel.
    Settle(lines);
    if (Ready(PortRead(lines.status))) {
        const uint64_t deadlineMs = ClockMilliseconds() + StallLimitMs;
        while (Ready(PortRead(lines.status))) {
            if (ClockMilliseconds() >= deadlineMs)
                return PixelResult::NotReleased;
        }
    }
    // 8. Back to idle.
    PortWrite(wire::ControlIdle, lines.control);
    return PixelResult::Read;
}

bool IsServable(const ReadoutRequest &request, uint16_t *const *rows, StampHook endStamp) {
    if (!wire::IsPortBase(request.port) || request.width < 1 || request.width > wire::SensorWidth ||
        request.height < 1 || request.height > wire::SensorHeight || request.settleReads == 0 ||
        rows == nullptr || endStamp.take == nullptr)
        return false;
    for (int32_t row = 0; row < request.height; ++row) {
        if (rows[row] == nullptr)
            return false;
    }
    return true;
}

} // namespace

/// The whole readout:
/// 1. the settle count (the caller's); 2. zero the row buffer and counters;
/// 3. mask interrupts unless the host runs on NT; 4. read a pixel into the row buffer;
/// 5. hand a complete row to the host; 6. repeat until the last row;
/// 7. the end stamp, interrupts still masked; 8. unmask; 9. done.
ReadoutOutcome ReadImage(const ReadoutRequest &request, uint16_t *const *rows, StampHook endStamp) {
    if (!IsServable(request, rows, endStamp))
        return {ReadoutResult::Refused, 0};
    if (!PortOpen(request.port))
        return {ReadoutResult::PortRefused, 0};

    const Lines lines{static_cast<uint16_t>(request.port + wire::StatusOffset),
                      static_cast<uint16_t>(request.port + wire::ControlOffset), request.settleReads};
    const auto width = static_cast<uint16_t>(request.width);
    const auto height = static_cast<uint16_t>(request.height);
    std::array<uint16_t, wire::SensorWidth> rowBuffer{};
    uint16_t column = 0;
    uint16_t row = 0;

    if (request.maskInterrupts)
        DisableInterrupts();

    ReadoutResult result = ReadoutResult::Complete;
    uint64_t readyDeadlineMs = request.exposureEndMs + FirstPixelGraceMs;
    while (row < height) {
        uint16_t pixel = 0;
        const PixelResult pixelResult = ReadPixel(lines, readyDeadlineMs, pixel);
        if (pixelResult != PixelResult::Read) {
            const bool first = row == 0 && column == 0;
            result = pixelResult == PixelResult::NotReleased ? ReadoutResult::ReleaseTimeout
                     : first                                 ? ReadoutResult::FirstPixelTimeout
                                                             : ReadoutResult::ReadyTimeout;
            break;
        }
        readyDeadlineMs = 0;
        rowBuffer[column] = pixel;
        ++column;
        if (column >= width) {
            std::memcpy(rows[row], rowBuffer.data(), width * sizeof(uint16_t));
            ++row;
            column = 0;
        }
    }

    if (result == ReadoutResult::Complete)
        endStamp.take(endStamp.context);
    if (request.maskInterrupts)
        EnableInterrupts();
    return {result, row};
}

} // namespace corvane::link
