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
// Changes how a listed device answers from now on.
void SetRegistersFail(int number, bool fail);
// ioperm grants every range when true, refuses (ENOSYS) when false.
void GrantDirectIo(bool granted);
// What inb answers where permission was granted.
void SetDirectStatus(uint8_t status);

// The calls made since Reset or the last Take.
std::vector<std::string> Take();
// Descriptors open now.
int OpenDescriptors();

} // namespace corvane::test::linux_system
