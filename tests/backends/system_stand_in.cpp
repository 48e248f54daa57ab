/*
 * Answers the backend's system calls and port instructions from one in-memory model instead of the
 * kernel. A test calls Reset first, adds devices or a camera and then runs the backend, whose
 * calls look up the model, change it, and leave a text record and counts for the test to take.
 * Both routes to a port, ioctls on an open device and direct inb and outb, reach the same camera
 * state when the base matches.
 */
#include "system_stand_in.h"

#include "link/registers.h"
#include "system_calls.h"

#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace corvane::test::linux_system {
namespace {

namespace wire = corvane::wire;

// The claim and the control copy belong to the descriptor and not to the device, so two opens of
// one port are claimed separately.
struct OpenDevice {
    int number;
    bool claimed;
    uint8_t controlCopy; // the driver's copy of the control register, PPRCONTROL's answer
};

// The always-ready camera of AttachCamera.
struct Camera {
    bool attached = false;
    uint16_t base = 0;
    uint8_t control = wire::ControlIdle;

    // Depends on nothing but the last control value, so reading twice gives the same answer. A
    // control value without a case of its own reads as StatusBusy and StatusAck together.
    uint8_t Status() const {
        switch (control) {
        case wire::ControlStrobeAsserted:
            return wire::StatusBusy;
        case wire::ControlPixelTaken:
            return wire::StatusAck;
        case wire::ControlSelectHigh:
            return 0x50;
        case wire::ControlSelectLow:
            return 0x30;
        case wire::ControlSelectMiddle:
            return 0x60;
        default:
            return wire::StatusBusy | wire::StatusAck;
        }
    }
};

struct System {
    std::string procDir;
    std::string deviceDir;
    std::map<int, Device> devices; // by number
    std::map<int, OpenDevice> descriptors;
    // Only grows until Reset, so a closed descriptor is not reissued and its late use is reported
    // as not open. Starting at 3 leaves 0 to 2 to the standard streams.
    int nextDescriptor = 3;
    bool directGranted = false;
    std::set<unsigned long> permitted; // port addresses ioperm granted
    uint8_t directStatus = 0x87;
    Camera camera;
    bool recording = true;
    std::vector<std::string> calls;
    Counts counts{};
};

// Never destroyed, so that the backend's release at unload or exit still finds it.
System &model = *new System;

// The width is a minimum, filled with zeros: Hex(5, 2) gives "0x05" and Hex(0x1278, 3) gives
// "0x1278".
std::string Hex(unsigned long value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*lX", digits, value);
    return text;
}

std::string Name(int number) {
    return "parport" + std::to_string(number);
}

void Note(std::string call) {
    if (model.recording)
        model.calls.push_back(std::move(call));
}

bool AtCamera(uint16_t base) {
    return model.camera.attached && model.camera.base == base;
}

int Fail(int error) {
    errno = error;
    return -1;
}

} // namespace

// Must come before AddDevice, which writes under procDir. What root's proc folder held is deleted,
// while the dev folder is only a prefix that Open compares and is not created.
void Reset(const std::string &root) {
    model = System{};
    model.procDir = root + "/proc";
    model.deviceDir = root + "/dev";
    std::filesystem::remove_all(model.procDir);
    std::filesystem::create_directories(model.procDir);
}

// Adding a number again replaces its device and rewrites its entry. For base 0x378 the file holds
// 888, a tab and 1912, which is 888 + 1024.
void AddDevice(const Device &device) {
    model.devices[device.number] = device;
    const std::filesystem::path entry = std::filesystem::path(model.procDir) / Name(device.number);
    std::filesystem::create_directories(entry);
    // Decimal, then the ECP registers' base, as the kernel writes it.
    std::ofstream(entry / "base-addr") << device.base << "\t" << device.base + 0x400 << "\n";
}

// The device must have been added, since at() throws for an unknown number. The change also
// reaches descriptors already open, because Ioctl looks the device up at each call.
void Set(int number, bool Device::*what, bool on) {
    model.devices.at(number).*what = on;
}

void GrantDirectIo(bool granted) {
    model.directGranted = granted;
}

void SetDirectStatus(uint8_t status) {
    model.directStatus = status;
}

void AttachCamera(uint16_t base) {
    model.camera = {true, base, wire::ControlIdle};
}

void Record(bool on) {
    model.recording = on;
}

Counts Count() {
    return model.counts;
}

std::vector<std::string> Take() {
    std::vector<std::string> calls;
    calls.swap(model.calls);
    return calls;
}

int OpenDescriptors() {
    return static_cast<int>(model.descriptors.size());
}

} // namespace corvane::test::linux_system

namespace corvane::backend::sys {

using corvane::test::linux_system::AtCamera;
using corvane::test::linux_system::Device;
using corvane::test::linux_system::Fail;
using corvane::test::linux_system::Hex;
using corvane::test::linux_system::model;
using corvane::test::linux_system::Name;
using corvane::test::linux_system::Note;
using corvane::test::linux_system::OpenDevice;

int Open(const char *path, int flags) {
    ++model.counts.systemCalls;
    for (const auto &[number, device] : model.devices) {
        if (path != model.deviceDir + "/" + Name(number))
            continue;
        // The access mode is a field and not a single bit, hence the mask. Further flags, such as
        // O_NONBLOCK, pass without remark.
        if ((flags & O_ACCMODE) != O_RDWR || (flags & O_CLOEXEC) == 0) {
            Note("open " + Name(number) + " with flags other than O_RDWR | O_CLOEXEC");
            return Fail(EINVAL);
        }
        if (device.openRefused) {
            Note("open " + Name(number) + " refused");
            return Fail(EACCES);
        }
        Note("open " + Name(number));
        const int descriptor = model.nextDescriptor++;
        model.descriptors[descriptor] = {number, false, wire::ControlIdle};
        return descriptor;
    }
    Note(std::string("open ") + path + ": no such device");
    return Fail(ENOENT);
}

// Closing a claimed descriptor drops its claim with it, and no PPRELEASE is recorded unless the
// backend made that call.
int Close(int descriptor) {
    ++model.counts.systemCalls;
    const auto found = model.descriptors.find(descriptor);
    if (found == model.descriptors.end()) {
        Note("close of descriptor " + std::to_string(descriptor) + ", which is not open");
        return Fail(EBADF);
    }
    Note("close " + Name(found->second.number));
    model.descriptors.erase(found);
    return 0;
}

int Ioctl(int descriptor, unsigned long request, void *argument) {
    ++model.counts.systemCalls;
    const auto found = model.descriptors.find(descriptor);
    if (found == model.descriptors.end()) {
        Note("ioctl on descriptor " + std::to_string(descriptor) + ", which is not open");
        return Fail(EBADF);
    }
    OpenDevice &opened = found->second;
    const Device &device = model.devices.at(opened.number);
    const std::string name = Name(opened.number);
    // Dereferenced only in the register cases, after their checks, so the requests that use no
    // argument may pass null.
    auto *byte = static_cast<unsigned char *>(argument);
    switch (request) {
    case PPEXCL:
        if (opened.claimed) {
            Note("PPEXCL " + name + " after the claim");
            return Fail(EINVAL);
        }
        Note("PPEXCL " + name + (device.exclusiveRefused ? " refused" : ""));
        return device.exclusiveRefused ? Fail(EBUSY) : 0;
    // A claim starts from an idle control register, both in the driver's copy and in the camera,
    // so no value written under an earlier claim carries over.
    case PPCLAIM:
        Note("PPCLAIM " + name + (device.claimRefused ? " refused" : ""));
        if (device.claimRefused)
            return Fail(EBUSY);
        opened.claimed = true;
        opened.controlCopy = wire::ControlIdle;
        if (AtCamera(device.base))
            model.camera.control = wire::ControlIdle;
        return 0;
    case PPRELEASE:
        Note("PPRELEASE " + name + (opened.claimed ? "" : " unclaimed"));
        if (!opened.claimed)
            return Fail(EINVAL);
        opened.claimed = false;
        return 0;
    case PPWDATA:
    case PPWCONTROL:
    case PPRSTATUS:
    case PPRCONTROL: {
        const bool read = request == PPRSTATUS || request == PPRCONTROL;
        // PPRCONTROL answers from the driver's copy without touching the port, so it counts as a
        // system call but not as a register access.
        const bool reachesRegister = request != PPRCONTROL;
        const char *what = request == PPWDATA      ? "PPWDATA "
                           : request == PPWCONTROL ? "PPWCONTROL "
                           : request == PPRSTATUS  ? "PPRSTATUS "
                                                   : "PPRCONTROL ";
        if (!opened.claimed) {
            Note(what + name + " unclaimed");
            return Fail(EINVAL);
        }
        if (device.registersFail) {
            Note(what + name + " failed");
            return Fail(EIO);
        }
        if (reachesRegister)
            ++model.counts.registerAccesses;
        if (request == PPRSTATUS)
            *byte = AtCamera(device.base) ? model.camera.Status() : device.status;
        else if (request == PPRCONTROL)
            *byte = opened.controlCopy;
        else if (request == PPWCONTROL) {
            // The copy is kept whether or not a camera is there, so that PPRCONTROL gives back the
            // last value written. A PPWDATA byte changes no state beyond the count and the record.
            opened.controlCopy = *byte;
            if (AtCamera(device.base))
                model.camera.control = *byte;
        }
        // Note tests this too, but testing it first saves building the text for each byte of a
        // long readout.
        if (model.recording)
            Note(what + name + (read ? " -> " : " <- ") + Hex(*byte, 2));
        return 0;
    }
    default:
        Note("ioctl " + Hex(request, 8) + " on " + name);
        return Fail(ENOTTY);
    }
}

int Ioperm(unsigned long from, unsigned long count, int on) {
    ++model.counts.systemCalls;
    Note("ioperm " + Hex(from, 3) + " " + std::to_string(count) + (on != 0 ? " on" : " off") +
         (model.directGranted ? "" : " refused"));
    if (!model.directGranted)
        return Fail(ENOSYS);
    // Permission is kept address by address: from 0x278 with a count of 3 covers 0x278, 0x279 and
    // 0x27A, and a later call may take back a part of it.
    for (unsigned long address = from; address < from + count; ++address) {
        if (on != 0)
            model.permitted.insert(address);
        else
            model.permitted.erase(address);
    }
    return 0;
}

// Without permission the real instruction kills the process; here it is noted.
uint8_t Inb(uint16_t address) {
    if (model.permitted.count(address) == 0) {
        Note("inb " + Hex(address, 3) + " without permission");
        return 0xFF;
    }
    ++model.counts.registerAccesses;
    // Taking the offset off gives the base whose status register this would be. Other permitted
    // addresses, data and control registers included, answer directStatus.
    const bool status = AtCamera(static_cast<uint16_t>(address - wire::StatusOffset));
    const uint8_t answer = status ? model.camera.Status() : model.directStatus;
    if (model.recording)
        Note("inb " + Hex(address, 3) + " -> " + Hex(answer, 2));
    return answer;
}

// A write has no result to fail with, so without permission the note is its only trace: the camera
// keeps its control value and no access is counted.
void Outb(uint8_t value, uint16_t address) {
    const bool permitted = model.permitted.count(address) != 0;
    if (permitted) {
        ++model.counts.registerAccesses;
        if (AtCamera(static_cast<uint16_t>(address - wire::ControlOffset)))
            model.camera.control = value;
    }
    if (model.recording)
        Note("outb " + Hex(address, 3) + " <- " + Hex(value, 2) + (permitted ? "" : " without permission"));
}

// Points into the model's own string, so the pointer is good only until the next Reset.
const char *ParportProcDir() {
    return model.procDir.c_str();
}

const char *DeviceDir() {
    return model.deviceDir.c_str();
}

} // namespace corvane::backend::sys
