// Calling an entry at the machine level, to see what it does to the caller's
// registers and stack: what a host written in another language relies on and
// what a C++ caller's own code would paper over.
#pragma once

#include <cstdint>

extern "C" {

struct CallRecord {
    double realResult;           // st(0), popped by the call helper when the entry pushed one
    uint32_t eax;                // the whole result register
    int32_t argumentBytesPopped; // what the entry removed from the stack on return
    uint16_t fpuStatusBefore;    // x87 status word before and after the call (TOP is bits 13..11)
    uint16_t fpuStatusAfter;
    // Bit 0 EBX, 1 ESI, 2 EDI changed; bit 3 direction flag left set; bit 4 x87
    // control word changed (the helper puts it back).
    uint32_t registersDamaged;
};

// Pushes argumentWords[count-1] .. argumentWords[0] (so word 0 is the first
// argument), calls entry, and records what it finds on return.
void CallRecorded(const void *entry, const uint32_t *argumentWords, uint32_t count, CallRecord *record);
}

inline constexpr uint32_t DamagedEbx = 1u << 0;
inline constexpr uint32_t DamagedEsi = 1u << 1;
inline constexpr uint32_t DamagedEdi = 1u << 2;
inline constexpr uint32_t DirectionFlagSet = 1u << 3;
inline constexpr uint32_t FpuControlChanged = 1u << 4;

// Registers the x87 stack grew by during the call: 1 for a real result, 0 otherwise.
inline int FpuPushes(const CallRecord &record) {
    const int topBefore = (record.fpuStatusBefore >> 11) & 7;
    const int topAfter = (record.fpuStatusAfter >> 11) & 7;
    return (topBefore - topAfter) & 7;
}
