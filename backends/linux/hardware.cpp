// The port backend for x86 Linux.
//
// The backend is bound to at most one port base at a time, in one of two ways,
// tried in this order by PortOpen:
//  - ppdev: /dev/parportN whose base address is the camera's port. Needs only
//    membership of the device's group (lp). The port is claimed (PPEXCL, then
//    PPCLAIM) and the claim is kept while the base stays the same. Each
//    register access is one ioctl.
//  - direct I/O: ioperm() for the three registers, then inb/outb. Needs
//    CAP_SYS_RAWIO and a kernel built with I/O permission support. The
//    permission is per thread, so it is asked for at every PortOpen.
//
// The states and what moves between them:
//  - unbound: no access reaches anything; reads answer 0xFF, the value of
//    floating lines, on which every handshake and pixel wait of the link
//    times out.
//  - PortOpen(base) while bound by ppdev to that same base: true, nothing done.
//  - any other PortOpen(base): the current binding is let go first (a ppdev
//    claim released with PPRELEASE and its descriptor closed), then ppdev and
//    direct I/O are tried for the new base. True when one of them bound it;
//    false, and unbound, when neither did, when the base is no port (0, or
//    registers past 0xFFFF) or when the device opened but PPEXCL or PPCLAIM
//    failed (its descriptor is closed again).
//  - a register ioctl that fails (the device went away, the claim was lost):
//    the claim is let go and the backend is unbound, so the rest of the
//    operation times out in the link instead of half-working; the next
//    PortOpen claims the port anew.
// A bound backend reaches only the three registers of its base, each the way
// the link uses it (data and control written, status read); any other access
// is dropped, which with direct I/O also spares the process the fault of a
// port it has no permission for.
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

enum class Binding { None, Ppdev, Direct };

struct Port {
    Binding binding = Binding::None;
    uint16_t base = 0;
    int descriptor = -1; // the claimed ppdev device, when bound by ppdev
};

// The backend's one record.
Port port;

void Unbind() {
    if (port.binding == Binding::Ppdev) {
        // Closing releases the claim too; PPRELEASE first hands the port back
        // to the kernel's other users at once, whatever close then does.
        sys::Ioctl(port.descriptor, PPRELEASE, nullptr);
        sys::Close(port.descriptor);
    }
    port = Port{};
}

bool BindPpdev(uint16_t base) {
    char device[256];
    if (!corvane::backend::FindParportDevice(base, sys::ParportProcDir(), sys::DeviceDir(), device,
                                             sizeof device))
        return false;
    const int descriptor = sys::Open(device, O_RDWR | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    if (sys::Ioctl(descriptor, PPEXCL, nullptr) != 0 || sys::Ioctl(descriptor, PPCLAIM, nullptr) != 0) {
        sys::Close(descriptor);
        return false;
    }
    port = {Binding::Ppdev, base, descriptor};
    return true;
}

bool BindDirect(uint16_t base) {
#if CORVANE_HAVE_DIRECT_IO
    if (sys::Ioperm(base, wire::ControlOffset + 1, 1) != 0)
        return false;
    port = {Binding::Direct, base, -1};
    return true;
#else
    (void)base;
    return false;
#endif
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
    if (port.binding == Binding::Ppdev && port.base == base)
        return true;
    Unbind();
    if (!wire::IsPortBase(base))
        return false;
    return BindPpdev(base) || BindDirect(base);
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
