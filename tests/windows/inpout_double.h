// The test-only entries of the inpout32.dll doubles (inpout_double.cpp), beside
// the three of inpout32 itself: how many times each inpout32 entry was called,
// and a record of the port accesses made through them.
#pragma once

#include <cstdint>

extern "C" {

// One access through Inp32 or Out32, as the camera behind the double saw it.
struct InpOutAccess {
    uint8_t write; // 1 for Out32, 0 for Inp32
    uint8_t value; // written, or what the read returned
    uint16_t address;
};

enum InpOutEntry : uint32_t { InpOutInp32 = 0, InpOutOut32 = 1, InpOutDriverQuery = 2 };

using InpOutDoubleCallsEntry = uint32_t(__stdcall *)(uint32_t entry);
using InpOutDoubleStartTraceEntry = void(__stdcall *)(uint32_t limit);
using InpOutDoubleTraceEntry = uint32_t(__stdcall *)(InpOutAccess *accesses, uint32_t capacity);
}
