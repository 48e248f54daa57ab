// Finding the ppdev device that drives a given port base.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::backend {

// Looks through procDir (normally /proc/sys/dev/parport) for a parportN whose
// base-addr file starts with base (in decimal, as the kernel writes it; parport0
// to parport63 are probed by name) and
// writes "<devDir>/parportN" to devicePath. False when none matches or the
// path does not fit. Allocates nothing.
bool FindParportDevice(uint16_t base, const char *procDir, const char *devDir, char *devicePath,
                       std::size_t devicePathSize);

} // namespace corvane::backend
