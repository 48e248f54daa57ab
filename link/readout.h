// The pixel readout: ready and release handshake on BUSY, four status readings
// per pixel, rows handed to the host only when complete.
#pragma once

#include "exposure.h"

#include <cstdint>

namespace corvane::link {

struct ReadoutRequest {
    uint16_t port;
    int32_t width;          // pixels per row, 1..768
    int32_t height;         // rows, >= 1
    uint32_t settleReads;   // N >= 1: status reads that settle each nibble
    bool maskInterrupts;    // false when the host runs on Windows NT
    uint64_t exposureEndMs; // link clock at which the camera's exposure is due to end
};

enum class ReadoutResult {
    Complete,          // every pixel read, end stamp taken
    PortRefused,       // the platform refused access: no register touched
    FirstPixelTimeout, // the camera never offered its first pixel
    ReadyTimeout,      // the camera stopped offering pixels mid-frame
    ReleaseTimeout,    // the camera never released a pixel
};

// How long the camera may take past the end of the exposure to offer the first
// pixel, and past the last progress to offer or release the next one.
inline constexpr uint64_t FirstPixelGraceMs = 10000;
inline constexpr uint64_t StallLimitMs = 1000;

struct ReadoutOutcome {
    ReadoutResult result;
    int32_t rowsCompleted; // rows copied to the host, also when the readout stopped
};

// rows: ImageHeight row addresses, none null, each with at least width cells.
ReadoutOutcome ReadImage(const ReadoutRequest &request, uint16_t *const *rows, StampHook endStamp);

} // namespace corvane::link
