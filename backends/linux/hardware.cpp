// The port backend for x86 Linux.
//
// The backend is bound to at most one port base at a time. PortOpen first
// tries to claim the ppdev device of the base, then asks for direct I/O, and
// binds in one of three ways by what it got:
//  - claimed direct: the ppdev claim and direct I/O both. The claim keeps the
//    kernel's printer driver and every other program off the port; each
//    register access is one inb/outb, no system call. Needs CAP_SYS_RAWIO
//    (root, or setcap cap_sys_rawio+ep on the program) and a kernel built with
//    I/O permission support, besides a /dev/parportN for the base.
//  - ppdev: the claim only (direct I/O refused). Needs only membership of the
//    device's group (lp). Each register access is one ioctl.
//  - direct I/O: ioperm() only (no device for the base, or it would not open
//    or be claimed). Nothing keeps other drivers off the port.
// The claim is PPEXCL, then PPCLAIM, and it is kept while the base stays the
// same. The I/O permission is per thread, so it is asked for at every
// PortOpen that may go on with direct I/O.
//
// The states and what moves between them:
//  - unbound: no access reaches anything; reads answer 0xFF, the value of
//    floating lines, on which every handshake and pixel wait of the link
//    times out.
//  - PortOpen(base) while bound by ppdev to that same base: true, nothing done.
//  - PortOpen(base) while claimed direct on that same base: the claim is
//    checked with PPRCONTROL (it answers from the driver's copy of the control
//    register and touches no register, but fails once the claim is gone), then
//    direct I/O is asked for again for the calling thread. Granted: claimed
//    direct still. Refused: ppdev, the claim kept, so this thread never makes
//    an access it has no permission for. A failed check counts as a lost
//    claim: let go, and the base is bound afresh as below.
//  - any other PortOpen(base): the current binding is let go first (a claim
//    released with PPRELEASE and its descriptor closed), then the claim and
//    direct I/O are tried for the new base. True when either was had; false,
//    and unbound, when neither was, or when the base is no parallel port's:
//    below 0x100 (the system board's DMA, interrupt controller, timer and
//    keyboard, which the link's writes could upset through direct I/O) or
//    with registers past 0xFFFF. A device that opened but refused PPEXCL or
//    PPCLAIM is closed again before direct I/O is asked for.
//  - a register ioctl that fails on ppdev (the device went away, the claim
//    was lost): the claim is let go and the backend is unbound, so the rest of
//    the operation times out in the link instead of half-working; the next
//    PortOpen claims the port anew. Claimed direct makes no register ioctl, so
//    it notices a lost claim at the next PortOpen.
// A bound backend reaches only the three registers of its base, each the way
// the link uses it (data and control written, status read); any other access
// is dropped, which with direct I/O also spares the process the fault of a
// port it has no permission for. Every binding makes the same register
// accesses, in the same order, for the same traffic of the link.
//
// Unloading the library (or the process's exit) lets the claim go.
//
// User space on current Linux cannot mask interrupts (cli faults), so the
// interrupt calls leave the flag alone: a Linux host declares itself as NT
// (PluginIsUsedUnderNT) and the readout then does not ask.
#include "link/port_seam.h"

#include "link/registers.h"
#include "parport_map.h"
#include "system_calls.h"

#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include <ctime>

namespace {

namespace sys = corvane::backend::sys;
namespace wire = corvane::wire;

enum class Binding { None, Ppdev, Direct, ClaimedDirect };

struct Port {
    Binding binding = Binding::None;
    uint16_t base = 0;
    int descriptor = -1; // the claimed ppdev device, when bound by ppdev or claimed direct
};

// The backend's one record.
Port port;

// Ports below it belong to the system board; no parallel port sits there.
constexpr uint16_t LowestPortBase = 0x100;

void Unbind() {
    if (port.descriptor >= 0) {
        // Closing releases the claim too; PPRELEASE first hands the port back
        // to the kernel's other users at once, whatever close then does.
        sys::Ioctl(port.descriptor, PPRELEASE, nullptr);
        sys::Close(port.descriptor);
    }
    port = Port{};
}

// The claimed ppdev device of base, or -1 when there is none or it could not
// be claimed (then it is closed again).
int Claim(uint16_t base) {
    char device[256];
    if (!corvane::backend::FindParportDevice(base, sys::ParportProcDir(), sys::DeviceDir(), device,
                                             sizeof device))
        return -1;
    const int descriptor = sys::Open(device, O_RDWR | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    if (sys::Ioctl(descriptor, PPEXCL, nullptr) != 0 || sys::Ioctl(descriptor, PPCLAIM, nullptr) != 0) {
        sys::Close(descriptor);
        return -1;
    }
    return descriptor;
}

// Direct I/O on the three registers of base for the calling thread.
bool PermitDirect(uint16_t base) {
#if CORVANE_HAVE_DIRECT_IO
    return sys::Ioperm(base, wire::ControlOffset + 1, 1) == 0;
#else
    (void)base;
    return false;
#endif
}

// A host that unloads the library and loads it again would otherwise meet the
// old claim, still held by a descriptor nothing knows of, and be refused.
__attribute__((destructor)) void ReleaseAtUnload() {
    Unbind();
}

// Binds an unbound backend to base, each way it is allowed to.
bool Bind(uint16_t base) {
    const int descriptor = Claim(base);
    const bool direct = PermitDirect(base);
    if (descriptor >= 0)
        port = {direct ? Binding::ClaimedDirect : Binding::Ppdev, base, descriptor};
    else if (direct)
        port = {Binding::Direct, base, -1};
    return port.binding != Binding::None;
}

// Whether the claim still holds: PPRCONTROL answers from the driver's copy of
// the control register, without a register access, and fails unclaimed.
bool ClaimHolds() {
    unsigned char copy = 0;
    return sys::Ioctl(port.descriptor, PPRCONTROL, &copy) == 0;
}

// The register offset of address from the bound base; -1 when it is none of
// the three registers.
int RegisterOffset(uint16_t address) {
    const auto offset = static_cast<uint16_t>(address - port.base);
    return offset <= wire::ControlOffset ? offset : -1;
}

// One register ioctl on the claimed device; a failure unbinds.
void PpdevAccess(unsigned long request, unsigned char &byte) {
    if (sys::Ioctl(port.descriptor, request, &byte) != 0)
        Unbind();
}

} // namespace

extern "C" {

bool PortOpen(uint16_t base) noexcept {
    if (port.base == base && port.binding == Binding::Ppdev)
        return true;
    if (port.base == base && port.binding == Binding::ClaimedDirect && ClaimHolds()) {
        if (!PermitDirect(base))
            port.binding = Binding::Ppdev;
        return true;
    }
    Unbind();
    if (base < LowestPortBase || !wire::IsPortBase(base))
        return false;
    return Bind(base);
}

void PortWrite(uint8_t value, uint16_t address) noexcept {
    const int offset = RegisterOffset(address);
    switch (port.binding) {
    case Binding::Ppdev: {
        unsigned char byte = value;
        if (offset == wire::DataOffset)
            PpdevAccess(PPWDATA, byte);
        else if (offset == wire::ControlOffset)
            PpdevAccess(PPWCONTROL, byte);
        break;
    }
    case Binding::Direct:
    case Binding::ClaimedDirect:
#if CORVANE_HAVE_DIRECT_IO
        if (offset >= 0)
            sys::Outb(value, address);
#endif
        break;
    case Binding::None:
        break;
    }
}

uint8_t PortRead(uint16_t address) noexcept {
    const int offset = RegisterOffset(address);
    switch (port.binding) {
    case Binding::Ppdev: {
        unsigned char byte = 0xFF;
        if (offset == wire::StatusOffset)
            PpdevAccess(PPRSTATUS, byte);
        return port.binding == Binding::Ppdev ? byte : 0xFF;
    }
    case Binding::Direct:
    case Binding::ClaimedDirect:
#if CORVANE_HAVE_DIRECT_IO
        if (offset >= 0)
            return sys::Inb(address);
#endif
        break;
    case Binding::None:
        break;
    }
    return 0xFF;
}

void DisableInterrupts(void) noexcept {}
void EnableInterrupts(void) noexcept {}

uint64_t ClockMilliseconds(void) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

} // extern "C"
