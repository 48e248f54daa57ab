// A scripted port backend for the link's tests: it records every access and
// interrupt call, serves status bytes from the test's script and has a clock
// the test sets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane::test {

struct Access {
    enum class Kind { Open, Write, Read, DisableInterrupts, EnableInterrupts, Stamp };
    Kind kind;
    uint16_t address = 0;
    uint8_t value = 0;
    bool operator==(const Access &) const = default;
};

std::string Describe(const Access &access);
std::string Describe(const std::vector<Access> &trace);

// Shorthands for writing expected traces by hand.
inline Access Write(uint16_t address, uint8_t value) {
    return {Access::Kind::Write, address, value};
}
inline Access Read(uint16_t address, uint8_t value) {
    return {Access::Kind::Read, address, value};
}
inline Access Open(uint16_t address) {
    return {Access::Kind::Open, address, 0};
}
inline Access Disable() {
    return {Access::Kind::DisableInterrupts};
}
inline Access Enable() {
    return {Access::Kind::EnableInterrupts};
}
inline Access Stamp() {
    return {Access::Kind::Stamp};
}

// A stamp callback (the link's StampHook::take) that records Stamp() in the trace.
void RecordStamp(void *context);

// Answers a status read: the address and how many reads came before it.
using StatusScript = std::function<uint8_t(uint16_t address, uint64_t readIndex)>;

struct ScriptedPort {
    static void Reset();
    // Reads answer from the script; without one they answer 0xFF.
    static void SetStatus(StatusScript script);
    // Reads answer each byte in turn, then repeat the last one.
    static void SetStatusSequence(std::vector<uint8_t> sequence);
    static void RefuseOpen(bool refuse);
    static void SetClock(uint64_t milliseconds);
    // Each ClockMilliseconds call advances the clock by this much after answering.
    static void SetClockStep(uint64_t milliseconds);
    static void Record(const Access &access);
    // Recording can be turned off for long readouts; counts are always kept.
    static void SetRecording(bool recording);

    static const std::vector<Access> &Trace();
    static uint64_t Reads();
    static uint64_t Writes();
    static uint64_t ClockCalls();
    static bool InterruptsMasked();
    // The last value written to address, or before when nothing was.
    static uint8_t LastWrite(uint16_t address, uint8_t before);
};

} // namespace corvane::test
