// A stand-in for inpout32.dll, for tests under wine: the virtual camera
// (sim/) sits behind Inp32 and Out32, so the hardware corvane.dll talks to it
// through the same calls it makes to the real inpout32. The camera takes its
// settings from CORVANE_SIM when the double is loaded, as corvane-sim.dll does.
//
// One source, built in several variants that differ in what inpout32 they
// pretend to be:
//   CORVANE_DOUBLE_HAS_INP32            exports Inp32 (an incomplete DLL does not)
//   CORVANE_DOUBLE_HAS_DRIVER_QUERY     exports IsInpOutDriverOpen (newer builds)
//   CORVANE_DOUBLE_DRIVER_OPEN          what IsInpOutDriverOpen answers
// Out32 is always there. Every variant counts the calls of each entry and can
// record the accesses (inpout_double.h).
#include "inpout_double.h"

#include "link/port_seam.h"
#include "virtual_camera.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <vector>

#define DOUBLE_EXPORT extern "C" __declspec(dllexport)

namespace {

uint32_t calls[3] = {};

} // namespace

#if CORVANE_DOUBLE_HAS_INP32
DOUBLE_EXPORT short __stdcall Inp32(short port) {
    ++calls[InpOutInp32];
    return PortRead(static_cast<uint16_t>(port));
}
#endif

DOUBLE_EXPORT void __stdcall Out32(short port, short data) {
    ++calls[InpOutOut32];
    PortWrite(static_cast<uint8_t>(data), static_cast<uint16_t>(port));
}

#if CORVANE_DOUBLE_HAS_DRIVER_QUERY
DOUBLE_EXPORT BOOL __stdcall IsInpOutDriverOpen(void) {
    ++calls[InpOutDriverQuery];
    return CORVANE_DOUBLE_DRIVER_OPEN;
}
#endif

DOUBLE_EXPORT uint32_t __stdcall InpOutDoubleCalls(uint32_t entry) {
    return entry < 3 ? calls[entry] : 0;
}

DOUBLE_EXPORT void __stdcall InpOutDoubleStartTrace(uint32_t limit) {
    corvane::sim::StartTrace(limit);
}

DOUBLE_EXPORT uint32_t __stdcall InpOutDoubleTrace(InpOutAccess *accesses, uint32_t capacity) {
    const std::vector<corvane::sim::PortAccess> trace = corvane::sim::Trace();
    uint32_t count = 0;
    for (const corvane::sim::PortAccess &access : trace) {
        if (count == capacity)
            break;
        accesses[count++] = {static_cast<uint8_t>(access.write ? 1 : 0), access.value, access.address};
    }
    return count;
}
