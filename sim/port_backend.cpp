// The port seam bound to the virtual camera: every PortRead and PortWrite is
// one step of the camera's wire state machine. A host that loads
// libcorvane-sim sets the camera up through CORVANE_SIM (sim/settings.h), read
// once when the library loads; tests that link this backend use
// virtual_camera.h instead.
#include "virtual_camera.h"

#include "camera.h"
#include "settings.h"

#include "link/port_seam.h"

#include <cstdlib>

namespace corvane::sim {
namespace {

struct Machine {
    Camera camera;
    uint64_t accesses = 0;
    bool interruptsMasked = false;
    bool tracing = false;
    size_t traceLimit = 0;
    std::vector<PortAccess> trace;
    SeamWatch watch = nullptr;
    void *watchContext = nullptr;

    void Record(bool write, uint16_t address, uint8_t value) {
        if (trace.size() < traceLimit)
            trace.push_back({write, address, value});
    }
    void Notify(SeamCall::Kind kind, uint16_t address, uint8_t value, uint64_t nanoseconds) const {
        watch(SeamCall{kind, address, value, nanoseconds}, watchContext);
    }
};

Machine &TheMachine() {
    static Machine machine;
    return machine;
}

// The library's configuration comes from the environment, once, at load, on
// the library's defaults (real time) when the variable is not there.
const bool configuredFromEnvironment = [] {
    const char *text = std::getenv(SettingsVariable);
    TheMachine().camera.Configure(ParseSettings(text != nullptr ? text : "", LibraryDefaults()));
    return true;
}();

} // namespace

void Configure(const CameraConfig &config) {
    TheMachine().camera.Configure(config);
}

CameraConfig Configuration() {
    return TheMachine().camera.Configuration();
}

uint64_t ClockNanoseconds() {
    return TheMachine().camera.Clock().NowNanoseconds();
}

void AdvanceClock(uint64_t nanoseconds) {
    TheMachine().camera.Clock().Advance(nanoseconds);
}

void SetClock(uint64_t nanoseconds) {
    TheMachine().camera.Clock().Set(nanoseconds);
}

OracleImage LastImage() {
    return TheMachine().camera.LastImage();
}

bool InterruptsMasked() {
    return TheMachine().interruptsMasked;
}

uint64_t PortAccesses() {
    return TheMachine().accesses;
}

void StartTrace(size_t limit) {
    Machine &machine = TheMachine();
    machine.trace.clear();
    machine.traceLimit = limit;
    machine.tracing = true;
}

void StopTrace() {
    TheMachine().tracing = false;
}

std::vector<PortAccess> Trace() {
    return TheMachine().trace;
}

void WatchSeam(SeamWatch watch, void *context) {
    Machine &machine = TheMachine();
    machine.watch = watch;
    machine.watchContext = context;
}

} // namespace corvane::sim

extern "C" {

// Any base is a port the process may use; whether a camera answers there is the wire's business.
bool PortOpen(uint16_t) {
    return true;
}

using corvane::sim::SeamCall;

void PortWrite(uint8_t value, uint16_t address) {
    corvane::sim::Machine &machine = corvane::sim::TheMachine();
    ++machine.accesses;
    const uint64_t calledNs = machine.watch != nullptr ? machine.camera.Clock().NowNanoseconds() : 0;
    machine.camera.Write(value, address);
    if (machine.tracing)
        machine.Record(true, address, value);
    if (machine.watch != nullptr)
        machine.Notify(SeamCall::Kind::Write, address, value, calledNs);
}

uint8_t PortRead(uint16_t address) {
    corvane::sim::Machine &machine = corvane::sim::TheMachine();
    ++machine.accesses;
    const uint64_t calledNs = machine.watch != nullptr ? machine.camera.Clock().NowNanoseconds() : 0;
    const uint8_t value = machine.camera.Read(address);
    if (machine.tracing)
        machine.Record(false, address, value);
    if (machine.watch != nullptr)
        machine.Notify(SeamCall::Kind::Read, address, value, calledNs);
    return value;
}

void DisableInterrupts(void) {
    corvane::sim::Machine &machine = corvane::sim::TheMachine();
    machine.interruptsMasked = true;
    if (machine.watch != nullptr)
        machine.Notify(SeamCall::Kind::DisableInterrupts, 0, 0, machine.camera.Clock().NowNanoseconds());
}

void EnableInterrupts(void) {
    corvane::sim::Machine &machine = corvane::sim::TheMachine();
    machine.interruptsMasked = false;
    if (machine.watch != nullptr)
        machine.Notify(SeamCall::Kind::EnableInterrupts, 0, 0, machine.camera.Clock().NowNanoseconds());
}

uint64_t ClockMilliseconds(void) {
    corvane::sim::Machine &machine = corvane::sim::TheMachine();
    const uint64_t calledNs = machine.watch != nullptr ? machine.camera.Clock().NowNanoseconds() : 0;
    const uint64_t milliseconds = machine.camera.ReadClockMilliseconds();
    if (machine.watch != nullptr)
        machine.Notify(SeamCall::Kind::ClockReading, 0, 0, calledNs);
    return milliseconds;
}

} // extern "C"
