// The port seam bound to the virtual camera: every PortRead and PortWrite is
// one step of the camera's wire state machine. A host that loads
// libcorvane-sim sets the camera up through CORVANE_SIM (sim/settings.h), read
// once when the library loads; tests that link this backend use
// virtual_camera.h instead.
#include "virtual_camera.h"

#include "camera.h"
#include "settings.h"

#include "link/port_seam.h"
#include "link/registers.h"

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

    // Out of line, as the trace and the watch are off on most runs: each
    // access's own path then keeps nothing in memory (a frame a sanitizer
    // would have to guard on every access).
    [[gnu::noinline]] void Record(bool write, uint16_t address, uint8_t value) {
        if (trace.size() < traceLimit)
            trace.push_back({write, address, value});
    }
    [[gnu::noinline]] void Notify(SeamCall::Kind kind, uint16_t address, uint8_t value,
                                  uint64_t nanoseconds) const {
        watch(SeamCall{kind, address, value, nanoseconds}, watchContext);
    }
};

// The status register with nothing driving its lines: every pin high.
constexpr uint8_t FloatingLines = 0xFF ^ wire::StatusInvertedBits;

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

// None of the six lets an exception into the link: the camera's own work can
// allocate (the rendered sky, the trace) and a test's watch is foreign code.
// What was answered stands; a read the camera could not answer reads as lines
// that float, as with no camera on the cable; a write it could not take is
// lost, as on a cable that drops it.
extern "C" {

// Any base is a port the process may use; whether a camera answers there is the wire's business.
bool PortOpen(uint16_t) noexcept {
    return true;
}

using corvane::sim::SeamCall;

void PortWrite(uint8_t value, uint16_t address) noexcept {
    corvane::sim::Machine &machine = corvane::sim::TheMachine();
    ++machine.accesses;
    try {
        const uint64_t calledNs = machine.watch != nullptr ? machine.camera.Clock().NowNanoseconds() : 0;
        machine.camera.Write(value, address);
        if (machine.tracing)
            machine.Record(true, address, value);
        if (machine.watch != nullptr)
            machine.Notify(SeamCall::Kind::Write, address, value, calledNs);
    } catch (...) {
    }
}

uint8_t PortRead(uint16_t address) noexcept {
    corvane::sim::Machine &machine = corvane::sim::TheMachine();
    ++machine.accesses;
    uint8_t value = corvane::sim::FloatingLines;
    try {
        const uint64_t calledNs = machine.watch != nullptr ? machine.camera.Clock().NowNanoseconds() : 0;
        value = machine.camera.Read(address);
        if (machine.tracing)
            machine.Record(false, address, value);
        if (machine.watch != nullptr)
            machine.Notify(SeamCall::Kind::Read, address, value, calledNs);
    } catch (...) {
    }
    return value;
}

void DisableInterrupts(void) noexcept {
    corvane::sim::Machine &machine = corvane::sim::TheMachine();
    machine.interruptsMasked = true;
    try {
        if (machine.watch != nullptr)
            machine.Notify(SeamCall::Kind::DisableInterrupts, 0, 0, machine.camera.Clock().NowNanoseconds());
    } catch (...) {
    }
}

void EnableInterrupts(void) noexcept {
    corvane::sim::Machine &machine = corvane::sim::TheMachine();
    machine.interruptsMasked = false;
    try {
        if (machine.watch != nullptr)
            machine.Notify(SeamCall::Kind::EnableInterrupts, 0, 0, machine.camera.Clock().NowNanoseconds());
    } catch (...) {
    }
}

uint64_t ClockMilliseconds(void) noexcept {
    corvane::sim::Machine &machine = corvane::sim::TheMachine();
    uint64_t milliseconds = 0;
    try {
        const uint64_t calledNs = machine.watch != nullptr ? machine.camera.Clock().NowNanoseconds() : 0;
        milliseconds = machine.camera.ReadClockMilliseconds();
        if (machine.watch != nullptr)
            machine.Notify(SeamCall::Kind::ClockReading, 0, 0, calledNs);
    } catch (...) {
    }
    return milliseconds;
}

} // extern "C"
