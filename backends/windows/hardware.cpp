// The port backend for 32-bit Windows.
//
// Two ways to the registers, tried in this order at every PortOpen:
//  - direct: the processor's in and out instructions, and the interrupt flag
//    with cli and sti, with nothing in between;
//  - inpout32: where the process may not run in and out, each register access
//    is one call of inpout32.dll's Inp32 or Out32, which its kernel driver
//    carries out.
// Neither available: PortOpen answers false.
//
// Windows 9x lets a user process run all four instructions. On the NT family a
// user process runs with IOPL 0: in and out raise a privileged-instruction
// fault unless a helper driver has opened the process's I/O permission map, and
// cli and sti fault even then. Wine does not emulate port I/O either. So the
// instructions that the platform may refuse are first run under a vectored
// exception handler that steps over a faulting one and notes the refusal:
//  - PortOpen reads the status register once that way and takes the direct
//    route when the read runs; PortWrite and PortRead then run bare, since the
//    link touches the registers only after PortOpen answered true;
//  - DisableInterrupts and EnableInterrupts leave the flag alone where the
//    platform refuses them (a host on NT that forgot to declare itself still
//    gets its image instead of a crash).
// The handler is installed for the one instruction and removed at once: the
// library leaves nothing behind in the host process between calls.
//
// inpout32.dll is loaded at run time, never imported, so this library loads
// without it. It is taken by full path only, from the folder that holds this
// library and, when there is none there, from the system directory; never by
// bare name, which would also search the current directory and the PATH. The
// first of the two that exists is the one used: when it lacks Inp32 or Out32,
// or its IsInpOutDriverOpen (newer builds) answers false, PortOpen answers
// false and the DLL is unloaded again, so the next PortOpen tries afresh. One
// that works stays loaded for the rest of the process (this library runs no
// code when it is unloaded). On this route the process has IOPL 0, so the
// interrupt flag is left alone without asking.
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
// The linker's name for the start of the image this code is linked into: the
// module handle of this library, with no call and on every Windows version.
extern IMAGE_DOS_HEADER __ImageBase;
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
using SetThreadErrors = BOOL(WINAPI *)(DWORD mode, DWORD *previous);

// inpout32's entries: the port travels as a signed 16-bit value and the byte
// in the low half of a 16-bit one.
using InpRead = short(__stdcall *)(short port);
using OutWrite = void(__stdcall *)(short port, short data);
using DriverQuery = BOOL(__stdcall *)(void);

// The flags that restrict where a DLL's own imports are looked for (Windows 8,
// and 7 with its loader update); kernel32 then exports AddDllDirectory.
constexpr DWORD SearchDllFolder = 0x00000100;    // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
constexpr DWORD SearchSystemFolder = 0x00000800; // LOAD_LIBRARY_SEARCH_SYSTEM32
// No "cannot load" message box on a damaged DLL: the host must not block.
constexpr DWORD QuietErrors = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;

// A full path in characters, terminator included. Longer install folders get
// the system directory only.
constexpr DWORD PathCapacity = 1024;
constexpr wchar_t InpOutName[] = L"inpout32.dll";

enum class Route : uint8_t { None, Direct, InpOut };

// Everything the backend keeps, created with the library.
struct Backend {
    // Found in kernel32 on first use; absent on older systems.
    bool systemLookedUp;
    bool ntFamily;
    AddHandler addHandler;           // Windows XP and later
    RemoveHandler removeHandler;     // Windows XP and later
    SetThreadErrors setThreadErrors; // Windows 7 and later
    bool restrictedSearch;           // LOAD_LIBRARY_SEARCH_* understood

    volatile bool instructionRefused;
    uint64_t counterFrequency; // counts per second; 0 until first read

    Route route;
    HMODULE inpout;
    InpRead inp;
    OutWrite out;
};

Backend backend;

template <typename Procedure> Procedure Lookup(HMODULE module, const char *name) {
    // Through the generic function type, which converts to any other without a warning.
    return reinterpret_cast<Procedure>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Looked up at run time so the library still loads on Windows 9x, where
// nothing is refused. Kept out of function-local statics, whose thread-safe
// initialisation would pull the C++ runtime's exception machinery into the
// library; the entries are never called concurrently.
const Backend &System() {
    if (!backend.systemLookedUp) {
        const HMODULE kernel = GetModuleHandleA("kernel32.dll");
        if (kernel != nullptr) {
            backend.addHandler = Lookup<AddHandler>(kernel, "AddVectoredExceptionHandler");
            backend.removeHandler = Lookup<RemoveHandler>(kernel, "RemoveVectoredExceptionHandler");
            backend.setThreadErrors = Lookup<SetThreadErrors>(kernel, "SetThreadErrorMode");
            backend.restrictedSearch = GetProcAddress(kernel, "AddDllDirectory") != nullptr;
        }
        // The top bit of the version word is set on Windows 9x.
        backend.ntFamily = (GetVersion() & 0x80000000u) == 0;
        backend.systemLookedUp = true;
    }
    return backend;
}

bool IsRefusableSite(const void *address) {
    return address == CorvaneProbeReadSite || address == CorvaneMaskSite || address == CorvaneUnmaskSite;
}

LONG CALLBACK StepOverRefusedInstruction(EXCEPTION_POINTERS *fault) {
    const EXCEPTION_RECORD &record = *fault->ExceptionRecord;
    const bool refusal = record.ExceptionCode == EXCEPTION_PRIV_INSTRUCTION ||
                         record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
    if (!refusal || !IsRefusableSite(record.ExceptionAddress))
        return EXCEPTION_CONTINUE_SEARCH;
    backend.instructionRefused = true;
    fault->ContextRecord->Eip += SiteLength;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Runs one refusable site; true when the processor executed it.
template <typename Site> bool RunRefusable(Site site) {
    const Backend &system = System();
    if (system.addHandler == nullptr || system.removeHandler == nullptr) {
        // Windows 9x refuses none of them. An NT system this old offers no
        // way to run them without risking the host: they are not run.
        if (system.ntFamily)
            return false;
        site();
        return true;
    }
    backend.instructionRefused = false;
    void *const handler = system.addHandler(1, &StepOverRefusedInstruction);
    if (handler == nullptr)
        return false;
    site();
    system.removeHandler(handler);
    return !backend.instructionRefused;
}

// Appends the DLL's name to the folder in path[0..length) (which ends in a
// separator); false when it does not fit.
bool AppendInpOutName(wchar_t *path, DWORD length) {
    constexpr DWORD nameLength = sizeof InpOutName / sizeof InpOutName[0]; // with the terminator
    if (length == 0 || length + nameLength > PathCapacity)
        return false;
    for (DWORD i = 0; i < nameLength; ++i)
        path[length + i] = InpOutName[i];
    return true;
}

// <folder of this library>\inpout32.dll
bool BesideThisLibrary(wchar_t *path) {
    const DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, PathCapacity);
    // A full buffer means a cut path, not necessarily terminated.
    if (length == 0 || length >= PathCapacity)
        return false;
    DWORD folder = length;
    while (folder > 0 && path[folder - 1] != L'\\' && path[folder - 1] != L'/')
        --folder;
    return AppendInpOutName(path, folder);
}

// <system directory>\inpout32.dll (SysWOW64 for a 32-bit process on 64-bit Windows)
bool InSystemDirectory(wchar_t *path) {
    const UINT length = GetSystemDirectoryW(path, PathCapacity);
    if (length == 0 || length >= PathCapacity)
        return false;
    DWORD folder = length;
    if (path[folder - 1] != L'\\')
        path[folder++] = L'\\';
    return AppendInpOutName(path, folder);
}

bool Exists(const wchar_t *path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Loads the DLL at this full path; its own imports are looked for beside it
// and in the system directory only where the system allows saying so.
HMODULE LoadByFullPath(const wchar_t *path) {
    const Backend &system = System();
    const DWORD flags =
        system.restrictedSearch ? SearchDllFolder | SearchSystemFolder : LOAD_WITH_ALTERED_SEARCH_PATH;
    DWORD previousErrors = 0;
    const bool quiet =
        system.setThreadErrors != nullptr && system.setThreadErrors(QuietErrors, &previousErrors);
    const HMODULE module = LoadLibraryExW(path, nullptr, flags);
    if (quiet)
        system.setThreadErrors(previousErrors, nullptr);
    return module;
}

void UnloadInpOut() {
    FreeLibrary(backend.inpout);
    backend.inpout = nullptr;
    backend.inp = nullptr;
    backend.out = nullptr;
}

// True when inpout32 is loaded, has both entries and its driver is open.
bool OpenInpOut() {
    if (backend.inpout == nullptr) {
        wchar_t path[PathCapacity];
        if (!(BesideThisLibrary(path) && Exists(path)) && !(InSystemDirectory(path) && Exists(path)))
            return false;
        backend.inpout = LoadByFullPath(path);
        if (backend.inpout == nullptr)
            return false;
        backend.inp = Lookup<InpRead>(backend.inpout, "Inp32");
        backend.out = Lookup<OutWrite>(backend.inpout, "Out32");
        if (backend.inp == nullptr || backend.out == nullptr) {
            UnloadInpOut();
            return false;
        }
    }
    // Older builds have no such entry and report a closed driver no other way.
    const auto driverOpen = Lookup<DriverQuery>(backend.inpout, "IsInpOutDriverOpen");
    if (driverOpen != nullptr && !driverOpen()) {
        UnloadInpOut();
        return false;
    }
    return true;
}

uint64_t CounterFrequency() {
    if (backend.counterFrequency == 0) {
        LARGE_INTEGER frequency{};
        if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0)
            backend.counterFrequency = static_cast<uint64_t>(frequency.QuadPart);
    }
    return backend.counterFrequency;
}

} // namespace

extern "C" {

bool PortOpen(uint16_t base) noexcept {
    backend.route = Route::None;
    if (base < LowestPortBase || base > HighestPortBase)
        return false;
    const auto status = static_cast<uint16_t>(base + 1);
    if (RunRefusable([status] { CorvaneProbeRead(status); }))
        backend.route = Route::Direct;
    else if (OpenInpOut())
        backend.route = Route::InpOut;
    return backend.route != Route::None;
}

void PortWrite(uint8_t value, uint16_t address) noexcept {
    if (backend.route == Route::InpOut)
        backend.out(static_cast<short>(address), static_cast<short>(value));
    else
        asm volatile("outb %0, %1" : : "a"(value), "Nd"(address));
}

uint8_t PortRead(uint16_t address) noexcept {
    if (backend.route == Route::InpOut)
        return static_cast<uint8_t>(static_cast<uint16_t>(backend.inp(static_cast<short>(address))) & 0xFFu);
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(address));
    return value;
}

void DisableInterrupts(void) noexcept {
    if (backend.route != Route::InpOut)
        RunRefusable(CorvaneMaskInterrupts);
}

void EnableInterrupts(void) noexcept {
    if (backend.route != Route::InpOut)
        RunRefusable(CorvaneUnmaskInterrupts);
}

uint64_t ClockMilliseconds(void) noexcept {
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
