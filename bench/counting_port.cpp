/*
 * Stands in for port hardware with a table lookup. The port functions and CountingPort work on one
 * shared Port object: a control write is remembered, and the next status read turns it into a
 * status byte through StatusTable. Reset has to run before a measurement, since it sets the
 * addresses that accesses are sorted by and clears the counts. Nothing here is synchronised, so
 * one thread at a time may use it.
 */
#include "counting_port.h"

#include "link/port_seam.h"
#include "link/registers.h"

#include <array>
#include <ctime>

namespace corvane::bench {
namespace {

namespace wire = corvane::wire;

constexpr uint8_t ReadyAckHigh = wire::StatusBusy | wire::StatusAck;
constexpr uint8_t ReadyAckLow = wire::StatusBusy;
constexpr uint8_t ReleasedAckHigh = wire::StatusAck;
// The nibble readings: bits 7..4 all show, so that the assembled pixel is not a constant zero.
constexpr uint8_t NibbleReading = 0x70;

constexpr std::array<uint8_t, 256> StatusByControl() {
    std::array<uint8_t, 256> table{};
    // The fill comes first so that the entries below can override it. Idle and any control value
    // not listed answer as ready with ACK high.
    table.fill(ReadyAckHigh);
    table[wire::ControlStrobeAsserted] = ReadyAckLow;
    table[wire::ControlPixelTaken] = ReleasedAckHigh;
    table[wire::ControlSelectHigh] = NibbleReading;
    table[wire::ControlSelectLow] = NibbleReading;
    table[wire::ControlSelectMiddle] = NibbleReading;
    return table;
}

constexpr std::array<uint8_t, 256> StatusTable = StatusByControl();

struct Port {
    uint16_t data = 0x378;
    uint16_t status = 0x379;
    uint16_t control = 0x37A;
    uint8_t lastControl = wire::ControlIdle;
    bool clockArmed = false;
    int64_t clockNoteNs = 0;
    PortCounts counts;
};

Port port;

} // namespace

int64_t SteadyNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widening before the multiplication keeps the product in 64 bits. 2 s and 5 ns give
    // 2000000005.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void CountingPort::Reset(uint16_t base) {
    // A fresh Port also drops an armed or stored clock note. The addresses must be set after it,
    // or they would fall back to the defaults.
    port = Port{};
    port.data = base;
    port.status = static_cast<uint16_t>(base + wire::StatusOffset);
    port.control = static_cast<uint16_t>(base + wire::ControlOffset);
}

const PortCounts &CountingPort::Counts() {
    // This is a live reference, so a caller who wants a difference has to copy the counts
    // beforehand.
    return port.counts;
}

void CountingPort::ArmClockNote() {
    port.clockArmed = true;
}

int64_t CountingPort::ClockNoteNanoseconds() {
    return port.clockNoteNs;
}

} // namespace corvane::bench

using corvane::bench::port;

extern "C" {

bool PortOpen(uint16_t) noexcept {
    return true;
}

void PortWrite(uint8_t value, uint16_t address) noexcept {
    if (address == port.control) {
        ++port.counts.controlWrites;
        port.lastControl = value;
    } else if (address == port.data) {
        ++port.counts.dataWrites;
    } else {
        ++port.counts.otherWrites;
    }
}

uint8_t PortRead(uint16_t address) noexcept {
    if (address != port.status) {
        ++port.counts.otherReads;
        return 0xFF;
    }
    ++port.counts.statusReads;
    return corvane::bench::StatusTable[port.lastControl];
}

void DisableInterrupts(void) noexcept {
    // Shares its counter with EnableInterrupts, so one masked section adds two.
    ++port.counts.interruptToggles;
}

void EnableInterrupts(void) noexcept {
    ++port.counts.interruptToggles;
}

// Millisecond resolution, as the hardware backends give it: CLOCK_MONOTONIC truncated.
uint64_t ClockMilliseconds(void) noexcept {
    ++port.counts.clockCalls;
    const int64_t nowNs = corvane::bench::SteadyNanoseconds();
    // Arming works once: the first call stores its time and disarms, and later calls leave the
    // note alone. The note keeps full nanoseconds, while the return value is cut down, so 1999999
    // ns is returned as 1.
    if (port.clockArmed) {
        port.clockArmed = false;
        port.clockNoteNs = nowNs;
    }
    return static_cast<uint64_t>(nowNs / 1000000);
}

} // extern "C"
