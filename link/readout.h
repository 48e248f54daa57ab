// The pixel readout: ready and release handshake on BUSY, four status readings
// per pixel, rows handed to the host only when complete.
#pragma once

#include "exposure.h"

#include <cstdint>

namespace corvane::link {

struct ReadoutRequest {
    uint16_t port;          // a base whose registers fit the I/O space (wire::IsPortBase)
    int32_t width;          // pixels per row, 1..768 (the row buffer's length)
    int32_t height;         // rows, 1..512
    uint32_t settleReads;   // N >= 1: status reads that settle each nibble
    bool maskInterrupts;    // false when the host runs on Windows NT
    uint64_t exposureEndMs; // link clock at which the camera's exposure is due to end
};

enum class ReadoutResult {
    Complete,          // every pixel read, end stamp taken
    Refused,           // the request is outside what the link serves: port not opened, nothing touched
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

// Reading an image out: PluginReadCCD, through plugin::ReadExposure, here; the
// session's readout after each exposure above (host/session/camera_session.cpp).
// rows: height row addresses, each with at least width cells. Refused unless
// every field is within its range above, the table and each of its height rows
// are there and the hook has a function.
ReadoutOutcome ReadImage(const ReadoutRequest &request, uint16_t *const *rows, StampHook endStamp);

} // namespace corvane::link
