// A port backend for the benchmarks: a camera that is always ready, counting
// every access, so that what is timed is the plug-in and the seam, not a
// camera model.
//
// The status register answers from the last value written to the control
// register: idle (0x0C) shows a pixel ready with ACK high, STROBE asserted
// (0x0D) shows ACK low, pixel taken (0x0E) shows the pixel released with ACK
// high. Every handshake wait and every ready or release wait therefore ends at
// its first read, and a readout makes exactly its nominal accesses.
#pragma once

#include <cstdint>

namespace corvane::bench {

struct PortCounts {
    uint64_t statusReads = 0;
    uint64_t otherReads = 0;
    uint64_t controlWrites = 0;
    uint64_t dataWrites = 0;
    uint64_t otherWrites = 0;
    uint64_t interruptToggles = 0;
    uint64_t clockCalls = 0;
};

struct CountingPort {
    // Counts back to zero, control register idle; the camera sits at base.
    static void Reset(uint16_t base);
    static const PortCounts &Counts();
    // The next ClockMilliseconds call notes the steady clock (ns) at which it ran.
    static void ArmClockNote();
    static int64_t ClockNoteNanoseconds();
};

// The steady clock in nanoseconds, as the benchmarks read it.
int64_t SteadyNanoseconds();

} // namespace corvane::bench
