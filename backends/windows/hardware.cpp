// The port backend for 32-bit Windows.
//
// The registers are reached with the processor's in and out instructions and
// the interrupt flag with cli and sti, with nothing in between.
//
// Windows 9x lets a user process run all four. On the NT family a user process
// runs with IOPL 0: in and out raise a privileged-instruction fault unless a
// helper driver has opened the process's I/O permission map, and cli and sti
// fault even then. Wine does not emulate port I/O either. So the instructions
// that the platform may refuse are first run under a vectored exception handler
// that steps over a faulting one and notes the refusal:
//  - PortOpen reads the status register once that way and answers false when
//    the read faults; PortWrite and PortRead then run bare, since the link
//    touches the registers only after PortOpen answered true;
//  - DisableInterrupts and EnableInterrupts leave the flag alone where the
//    platform refuses them (a host on NT that forgot to declare itself still
//    gets its image instead of a crash).
// The handler is installed for the one instruction and removed at once: the
// library leaves nothing behind in the host process between calls.
//
// The clock is the performance counter, which keeps counting while interrupts
// are masked; the tick count would stand still.
#include "link/port_seam.h"

#if !defined(__GNUC__) || !defined(__i386__)
#error "the Windows port backend is written for 32-bit x86 with GCC-style inline assembly"
#endif

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The instructions the platform may refuse, each one byte long and each the
// only instruction of its site, so the handler can step over it by address.
extern "C" {
uint8_t CorvaneProbeRead(uint16_t address);
void CorvaneMaskInterrupts(void);
void CorvaneUnmaskInterrupts(void);
extern const unsigned char CorvaneProbeReadSite[];
extern const unsigned char CorvaneMaskSite[];
extern const unsigned char CorvaneUnmaskSite[];
}

asm(R"(
    .text
    .p2align 4
_CorvaneProbeRead:
    movzwl 4(%esp), %edx
    movl $0xFF, %eax
_CorvaneProbeReadSite:
    inb %dx, %al
    ret

    .p2align 4
_CorvaneMaskInterrupts:
_CorvaneMaskSite:
    cli
    ret

    .p2align 4
_CorvaneUnmaskInterrupts:
_CorvaneUnmaskSite:
    sti
    ret
)");

namespace {

// Ports below 0x100 belong to the system board (DMA, interrupt controller,
// timer, keyboard): no parallel port sits there, and a read can disturb them.
constexpr uint16_t LowestPortBase = 0x100;
// The three registers must not run past the last port.
constexpr uint16_t HighestPortBase = 0xFFFD;
constexpr size_t SiteLength = 1;

using AddHandler = PVOID(WINAPI *)(ULONG first, PVECTORED_EXCEPTION_HANDLER handler);
using RemoveHandler = ULONG(WINAPI *)(PVOID handle);

// Windows XP and later have vectored exception handling; looked up at run time
// so the library still loads on Windows 9x, where nothing is refused.
struct VectoredHandling {
    AddHandler add = nullptr;
    RemoveHandler remove = nullptr;
    bool ntFamily = false;
};

template <typename Procedure> Procedure Lookup(HMODULE module, const char *name) {
    // Through the generic function type, which converts to any other without a warning.
    return reinterpret_cast<Procedure>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

VectoredHandling FindVectoredHandling() {
    VectoredHandling found;
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel != nullptr) {
        found.add = Lookup<AddHandler>(kernel, "AddVectoredExceptionHandler");
        found.remove = Lookup<RemoveHandler>(kernel, "RemoveVectoredExceptionHandler");
    }
    // The top bit of the version word is set on Windows 9x.
    found.ntFamily = (GetVersion() & 0x80000000u) == 0;
    return found;
}

// Found on first use. Kept out of function-local statics, whose thread-safe
// initialisation would pull the C++ runtime's exception machinery into the
// library; the entries are never called concurrently.
VectoredHandling vectoredHandling;
bool vectoredHandlingFound = false;

const VectoredHandling &Vectored() {
    if (!vectoredHandlingFound) {
        vectoredHandling = FindVectoredHandling();
        vectoredHandlingFound = true;
    }
    return vectoredHandling;
}

volatile bool instructionRefused = false;

bool IsRefusableSite(const void *address) {
    return address == CorvaneProbeReadSite || address == CorvaneMaskSite || address == CorvaneUnmaskSite;
}

LONG CALLBACK StepOverRefusedInstruction(EXCEPTION_POINTERS *fault) {
    const EXCEPTION_RECORD &record = *fault->ExceptionRecord;
    const bool refusal = record.ExceptionCode == EXCEPTION_PRIV_INSTRUCTION ||
                         record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
    if (!refusal || !IsRefusableSite(record.ExceptionAddress))
        return EXCEPTION_CONTINUE_SEARCH;
    instructionRefused = true;
    fault->ContextRecord->Eip += SiteLength;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Runs one refusable site; true when the processor executed it.
template <typename Site> bool RunRefusable(Site site) {
    const VectoredHandling &handling = Vectored();
    if (handling.add == nullptr || handling.remove == nullptr) {
        // Windows 9x refuses none of them. An NT system this old offers no
        // way to run them without risking the host: they are not run.
        if (handling.ntFamily)
            return false;
        site();
        return true;
    }
    instructionRefused = false;
    void *const handler = handling.add(1, &StepOverRefusedInstruction);
    if (handler == nullptr)
        return false;
    site();
    handling.remove(handler);
    return !instructionRefused;
}

uint64_t counterFrequency = 0; // counts per second; 0 until first read

uint64_t CounterFrequency() {
    if (counterFrequency == 0) {
        LARGE_INTEGER frequency{};
        if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0)
            counterFrequency = static_cast<uint64_t>(frequency.QuadPart);
    }
    return counterFrequency;
}

} // namespace

extern "C" {

bool PortOpen(uint16_t base) {
    if (base < LowestPortBase || base > HighestPortBase)
        return false;
    const auto status = static_cast<uint16_t>(base + 1);
    return RunRefusable([status] { CorvaneProbeRead(status); });
}

void PortWrite(uint8_t value, uint16_t address) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(address));
}

uint8_t PortRead(uint16_t address) {
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(address));
    return value;
}

void DisableInterrupts(void) {
    RunRefusable(CorvaneMaskInterrupts);
}

void EnableInterrupts(void) {
    RunRefusable(CorvaneUnmaskInterrupts);
}

uint64_t ClockMilliseconds(void) {
    const uint64_t countsPerSecond = CounterFrequency();
    if (countsPerSecond == 0) {
        // Only a machine without a performance counter, which Windows XP and
        // later rule out, gets here; the tick count stops while interrupts are masked.
        return GetTickCount();
    }
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const auto counts = static_cast<uint64_t>(now.QuadPart);
    return counts / countsPerSecond * 1000u + counts % countsPerSecond * 1000u / countsPerSecond;
}

} // extern "C"
