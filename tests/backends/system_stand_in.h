// Stand-ins for the system calls of the Linux port backend (system_calls.h):
// ppdev devices listed in a /proc tree of the test's own, an I/O permission
// map, and a record of every call in the order it was made, written the way
// a reader would say it ("PPCLAIM parport0", "outb 0x278 <- 0x55").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::test::linux_system {

// How a ppdev device answers.
struct Device {
    int number;            // /dev/parportN
    uint16_t base;         // its base-addr in the /proc tree
    bool openRefused;      // open fails (EACCES: not in the device's group)
    bool exclusiveRefused; // PPEXCL fails (EBUSY: another driver holds the port)
    bool claimRefused;     // PPCLAIM fails
    bool registersFail;    // every register ioctl fails (EIO)
    uint8_t status;        // what PPRSTATUS answers
};

// Starts afresh with an empty /proc tree under root (a directory of the
// test's own): no device, direct I/O refused.
void Reset(const std::string &root);
// Lists the device in the /proc tree and lets it be opened.
void AddDevice(const Device &device);
// Changes how a listed device answers from now on: Set(0, &Device::openRefused,
// true) makes parport0 refuse to open, as a device that went away would.
void Set(int number, bool Device::*what, bool on);
// ioperm grants every range when true, refuses (ENOSYS) when false.
void GrantDirectIo(bool granted);
// What inb answers where permission was granted.
void SetDirectStatus(uint8_t status);

// A camera on the port at base: from now on its status register answers from
// the last value written to its control register, whichever way it was
// written (PPWCONTROL on the device of that base, or outb), as an always-ready
// camera would: a pixel offered at idle, ACK low while STROBE is asserted, the
// pixel released once taken, a nibble reading under each select pattern. The
// claim leaves the control register idle.
void AttachCamera(uint16_t base);

// The calls made since Reset or the last Take.
std::vector<std::string> Take();
// Whether calls are written down for Take (they are after Reset); a long
// readout is only counted.
void Record(bool on);

struct Counts {
    uint64_t systemCalls;      // open, close, ioctl and ioperm
    uint64_t registerAccesses; // PPWDATA, PPWCONTROL and PPRSTATUS, inb and outb
};
// Since Reset.
Counts Count();
// Descriptors open now.
int OpenDescriptors();

} // namespace corvane::test::linux_system
