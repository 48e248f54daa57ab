// The seam between the camera link and the machine.
//
// Exactly one backend defines these six functions in each built library (the
// x86 port backends, the virtual camera, a test's scripted port). The link code
// reaches the hardware through nothing else, and cannot tell which one is bound.
// None of them throws: a backend answers its own failures (a refused open, a
// read of lines that float) and lets no exception into the link.
#pragma once

#include <cstdint>

extern "C" {
// Makes base..base+2 usable from the calling thread; false if the platform refuses.
bool PortOpen(uint16_t base) noexcept;
// One byte-wide output to the I/O port at address.
void PortWrite(uint8_t value, uint16_t address) noexcept;
// One byte-wide input from the I/O port at address.
uint8_t PortRead(uint16_t address) noexcept;
// Clear and set the processor's interrupt flag (where the platform allows it).
void DisableInterrupts(void) noexcept;
void EnableInterrupts(void) noexcept;
// Monotonic, millisecond resolution; keeps counting while interrupts are masked.
uint64_t ClockMilliseconds(void) noexcept;
}
