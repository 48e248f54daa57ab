/*
 * Turns a port base into a device path by comparing it with the number the kernel reports for each
 * candidate port. FindParportDevice tries the numbers upward and ReadBase parses one file at a
 * time; a missing or unreadable entry just moves the search on. The first match decides the
 * result.
 */
#include "parport_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace corvane::backend {
namespace {

// Ports the kernel may number; each is probed by name, so nothing is allocated.
constexpr int MaxPorts = 64;

// The first number of a base-addr file: the port's base, in decimal.
bool ReadBase(const char *path, unsigned long &base) {
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    char text[32];
    const ssize_t length = read(descriptor, text, sizeof text);
    close(descriptor);
    if (length <= 0)
        return false;
    base = 0;
    ssize_t digits = 0;
    for (; digits < length && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        base = base * 10 + static_cast<unsigned long>(text[digits] - '0');
        // Tested after each digit, so base stays at or below 65535 * 10 + 9 and cannot wrap.
        if (base > 0xFFFF)
            return false;
    }
    return digits > 0;
}

} // namespace

bool FindParportDevice(uint16_t base, const char *procDir, const char *devDir, char *devicePath,
                       std::size_t devicePathSize) {
    for (int number = 0; number < MaxPorts; ++number) {
        char path[512];
        if (std::snprintf(path, sizeof path, "%s/parport%d/base-addr", procDir, number) >=
            static_cast<int>(sizeof path))
            return false;
        unsigned long portBase = 0;
        if (!ReadBase(path, portBase) || portBase != base)
            continue;
        // snprintf returns the length it needed, without the terminator, so a length equal to
        // devicePathSize already means a cut path.
        const int length = std::snprintf(devicePath, devicePathSize, "%s/parport%d", devDir, number);
        return length > 0 && static_cast<std::size_t>(length) < devicePathSize;
    }
    return false;
}

} // namespace corvane::backend
