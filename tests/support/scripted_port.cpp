/*
 * Replaces the port and the clock with one model shared by the whole program. The extern "C"
 * functions change its state and append to the trace; the ScriptedPort methods set it up
 * beforehand and read it back afterwards. State lasts from one test to the next until Reset, which
 * also drops the script, so Reset comes before the other settings.
 */
#include "scripted_port.h"

#include "link/port_seam.h"

#include <cstdio>
#include <map>
#include <utility>

namespace corvane::test {
namespace {

struct PortModel {
    std::vector<Access> trace;
    StatusScript status;
    bool refuseOpen = false;
    // Holds back only the trace: counters, the mask flag and lastWrites go on changing, so scripts
    // built on LastWrite still work with recording off.
    bool recording = true;
    bool masked = false;
    uint64_t clockMs = 0;
    uint64_t clockStepMs = 1; // time passes unless a test stops it
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t clockCalls = 0;
    std::map<uint16_t, uint8_t> lastWrites;
};

PortModel model;

} // namespace

std::string Describe(const Access &access) {
    char text[64];
    switch (access.kind) {
    case Access::Kind::Open:
        std::snprintf(text, sizeof text, "open 0x%03X", access.address);
        break;
    case Access::Kind::Write:
        std::snprintf(text, sizeof text, "write 0x%03X <- 0x%02X", access.address, access.value);
        break;
    case Access::Kind::Read:
        std::snprintf(text, sizeof text, "read 0x%03X -> 0x%02X", access.address, access.value);
        break;
    case Access::Kind::DisableInterrupts:
        return "cli";
    case Access::Kind::EnableInterrupts:
        return "sti";
    case Access::Kind::Stamp:
        return "stamp";
    }
    return text;
}

std::string Describe(const std::vector<Access> &trace) {
    std::string text;
    for (const Access &access : trace)
        text += Describe(access) + "\n";
    return text;
}

void RecordStamp(void *) {
    ScriptedPort::Record({Access::Kind::Stamp});
}

void ScriptedPort::Reset() {
    // A reference from Trace() stays valid and now shows an empty trace.
    model = PortModel{};
}
void ScriptedPort::SetStatus(StatusScript script) {
    model.status = std::move(script);
}
void ScriptedPort::SetStatusSequence(std::vector<uint8_t> sequence) {
    // The index counts reads of all addresses since Reset, not since this call. From a fresh
    // model, {0x40, 0x00} gives 0x40, 0x00, then 0x00 for every later read. The sequence must hold
    // at least one value, since the last one is repeated.
    model.status = [sequence = std::move(sequence)](uint16_t, uint64_t index) {
        return index < sequence.size() ? sequence[index] : sequence.back();
    };
}
void ScriptedPort::RefuseOpen(bool refuse) {
    model.refuseOpen = refuse;
}
void ScriptedPort::SetClock(uint64_t milliseconds) {
    model.clockMs = milliseconds;
}
void ScriptedPort::SetClockStep(uint64_t milliseconds) {
    model.clockStepMs = milliseconds;
}
void ScriptedPort::Record(const Access &access) {
    if (model.recording)
        model.trace.push_back(access);
}
void ScriptedPort::SetRecording(bool recording) {
    model.recording = recording;
}
const std::vector<Access> &ScriptedPort::Trace() {
    return model.trace;
}
uint64_t ScriptedPort::Reads() {
    return model.reads;
}
uint64_t ScriptedPort::Writes() {
    return model.writes;
}
uint64_t ScriptedPort::ClockCalls() {
    return model.clockCalls;
}
bool ScriptedPort::InterruptsMasked() {
    return model.masked;
}
uint8_t ScriptedPort::LastWrite(uint16_t address, uint8_t before) {
    const auto found = model.lastWrites.find(address);
    return found == model.lastWrites.end() ? before : found->second;
}

} // namespace corvane::test

using corvane::test::Access;
using corvane::test::model;
using corvane::test::ScriptedPort;

extern "C" {

bool PortOpen(uint16_t base) noexcept {
    // A refused open is in the trace too.
    ScriptedPort::Record({Access::Kind::Open, base, 0});
    return !model.refuseOpen;
}

void PortWrite(uint8_t value, uint16_t address) noexcept {
    ++model.writes;
    model.lastWrites[address] = value;
    ScriptedPort::Record({Access::Kind::Write, address, value});
}

uint8_t PortRead(uint16_t address) noexcept {
    // The script runs before the count goes up, so the first read has index 0. With no script set,
    // reads give 0xFF.
    const uint8_t value = model.status ? model.status(address, model.reads) : 0xFF;
    ++model.reads;
    ScriptedPort::Record({Access::Kind::Read, address, value});
    return value;
}

void DisableInterrupts(void) noexcept {
    // A flag, not a depth: one enable undoes several disables.
    model.masked = true;
    ScriptedPort::Record({Access::Kind::DisableInterrupts});
}

void EnableInterrupts(void) noexcept {
    model.masked = false;
    ScriptedPort::Record({Access::Kind::EnableInterrupts});
}

uint64_t ClockMilliseconds(void) noexcept {
    ++model.clockCalls;
    // The caller gets the time before the step: from 100 with a step of 5, calls return 100, 105,
    // 110. A step of 0 stops the clock.
    const uint64_t now = model.clockMs;
    model.clockMs += model.clockStepMs;
    return now;
}

} // extern "C"
