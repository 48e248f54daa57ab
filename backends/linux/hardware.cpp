// The port backend for x86 Linux.
//
// Two ways to the registers, tried in this order:
//  - ppdev: /dev/parportN whose base address is the camera's port. Needs only
//    membership of the device's group (lp); the port is claimed once and kept
//    for the library's life. Each register access is one ioctl.
//  - direct I/O: ioperm() on the calling thread, then inb/outb. Needs
//    CAP_SYS_RAWIO and a kernel built with I/O permission support.
// Neither available: PortOpen answers false.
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

enum class Access { None, Ppdev, Direct };

struct Port {
    Access access = Access::None;
    uint16_t base = 0;
    int descriptor = -1;
};

Port port;

bool OpenPpdev(uint16_t base) {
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
    if (port.descriptor >= 0)
        sys::Close(port.descriptor);
    port = {Access::Ppdev, base, descriptor};
    return true;
}

bool OpenDirect(uint16_t base) {
#if CORVANE_HAVE_DIRECT_IO
    // The permission is per thread, so it is asked for on every open.
    if (sys::Ioperm(base, 3, 1) != 0)
        return false;
    if (port.access != Access::Ppdev)
        port = {Access::Direct, base, -1};
    return true;
#else
    (void)base;
    return false;
#endif
}

int Offset(uint16_t address) {
    return static_cast<int>(static_cast<uint16_t>(address - port.base));
}

} // namespace

extern "C" {

bool PortOpen(uint16_t base) {
    if (port.access == Access::Ppdev && port.base == base)
        return true;
    if (OpenPpdev(base))
        return true;
    return OpenDirect(base);
}

void PortWrite(uint8_t value, uint16_t address) {
    switch (port.access) {
    case Access::Ppdev: {
        unsigned char byte = value;
        const int offset = Offset(address);
        if (offset == corvane::wire::DataOffset)
            sys::Ioctl(port.descriptor, PPWDATA, &byte);
        else if (offset == corvane::wire::ControlOffset)
            sys::Ioctl(port.descriptor, PPWCONTROL, &byte);
        break;
    }
    case Access::Direct:
#if CORVANE_HAVE_DIRECT_IO
        sys::Outb(value, address);
#endif
        break;
    case Access::None:
        break;
    }
}

uint8_t PortRead(uint16_t address) {
    switch (port.access) {
    case Access::Ppdev: {
        unsigned char byte = 0xFF;
        if (Offset(address) == corvane::wire::StatusOffset)
            sys::Ioctl(port.descriptor, PPRSTATUS, &byte);
        return byte;
    }
    case Access::Direct:
#if CORVANE_HAVE_DIRECT_IO
        return sys::Inb(address);
#else
        return 0xFF;
#endif
    case Access::None:
        break;
    }
    return 0xFF;
}

void DisableInterrupts(void) {}
void EnableInterrupts(void) {}

uint64_t ClockMilliseconds(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

} // extern "C"
