// The port seam bound to the virtual camera: every PortRead and PortWrite is
// one step of the camera's wire state machine. A host that loads
// libcorvane-sim sets the camera up through CORVANE_SIM (sim/settings.h), read
// once when the library loads; tests that link this backend use
// virtual_camera.h instead.
#include "virtual_camera.h"

#include "camera.h"
#include "settings.h"

#include "link/port_seam.h"

#include <chrono>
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

    void Record(bool write, uint16_t address, uint8_t value) {
        if (trace.size() < traceLimit)
            trace.push_back({write, address, value});
    }
};

Machine &TheMachine() {
    static Machine machine;
    return machine;
}

// The library's configuration comes from the environment, once, at load.
const bool configuredFromEnvironment = [] {
    const char *text = std::getenv(SettingsVariable);
    if (text != nullptr)
        TheMachine().camera.Configure(ParseSettings(text, CameraConfig{}));
    return true;
}();

} // namespace

void Configure(const CameraConfig &config) {
    TheMachine().camera.Configure(config);
}

CameraConfig Configuration() {
    return TheMachine().camera.Configuration();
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

} // namespace corvane::sim

extern "C" {

// Any base is a port the process may use; whether a camera answers there is the wire's business.
bool PortOpen(uint16_t) {
    return true;
}

void PortWrite(uint8_t value, uint16_t address) {
    corvane::sim::Machine &machine = corvane::sim::TheMachine();
    ++machine.accesses;
    machine.camera.Write(value, address);
    if (machine.tracing)
        machine.Record(true, address, value);
}

uint8_t PortRead(uint16_t address) {
    corvane::sim::Machine &machine = corvane::sim::TheMachine();
    ++machine.accesses;
    const uint8_t value = machine.camera.Read(address);
    if (machine.tracing)
        machine.Record(false, address, value);
    return value;
}

void DisableInterrupts(void) {
    corvane::sim::TheMachine().interruptsMasked = true;
}

void EnableInterrupts(void) {
    corvane::sim::TheMachine().interruptsMasked = false;
}

uint64_t ClockMilliseconds(void) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

} // extern "C"
