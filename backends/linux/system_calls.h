// The system calls the Linux port backend makes, each named once here.
//
// The shipped library calls the system itself: every function below is an
// inline call of the one underneath, nothing added. A build that defines
// CORVANE_SYSTEM_STAND_IN (the backend's own test, never a shipped library)
// gets declarations instead, and the test defines them: ppdev devices,
// /proc/sys/dev/parport and the I/O permission map stood in for, so that the
// backend's bindings can be checked call by call on a machine without a
// parallel port.
#pragma once

#include <cstdint>

#if defined(CORVANE_SYSTEM_STAND_IN) || defined(__x86_64__) || defined(__i386__)
#define CORVANE_HAVE_DIRECT_IO 1
#else
#define CORVANE_HAVE_DIRECT_IO 0
#endif

#if !defined(CORVANE_SYSTEM_STAND_IN)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if CORVANE_HAVE_DIRECT_IO
#include <sys/io.h>
#endif
#endif

namespace corvane::backend::sys {

#if defined(CORVANE_SYSTEM_STAND_IN)

int Open(const char *path, int flags);
int Close(int descriptor);
int Ioctl(int descriptor, unsigned long request, void *argument);
int Ioperm(unsigned long from, unsigned long count, int on);
uint8_t Inb(uint16_t address);
void Outb(uint8_t value, uint16_t address);
// Where the kernel lists its parallel ports, and where their ppdev devices are.
const char *ParportProcDir();
const char *DeviceDir();

#else

inline int Open(const char *path, int flags) {
    return ::open(path, flags);
}
inline int Close(int descriptor) {
    return ::close(descriptor);
}
inline int Ioctl(int descriptor, unsigned long request, void *argument) {
    return ::ioctl(descriptor, request, argument);
}
#if CORVANE_HAVE_DIRECT_IO
inline int Ioperm(unsigned long from, unsigned long count, int on) {
    return ::ioperm(from, count, on);
}
inline uint8_t Inb(uint16_t address) {
    return ::inb(address);
}
inline void Outb(uint8_t value, uint16_t address) {
    ::outb(value, address);
}
#endif
inline const char *ParportProcDir() {
    return "/proc/sys/dev/parport";
}
inline const char *DeviceDir() {
    return "/dev";
}

#endif

} // namespace corvane::backend::sys
