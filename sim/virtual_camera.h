// The virtual camera behind the port seam: how tests and hosts that link it
// statically set it up and look at what it did.
//
// The backend (sim/port_backend.cpp) defines the six functions of link/port_seam.h and
// answers them as a Corvane camera plugged into the parallel port at one base
// address would: the command handshake on STROBE and ACK, the exposure frame,
// a timed exposure of a synthetic sky, and the pixel readout on the status
// lines. It knows the wire from the camera's side only.
//
// Not thread-safe: one thread at a time, like the plug-in's entries.
#pragma once

#include "sky_model.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::sim {

// Ways the camera or its cable can misbehave. faultPixel (k, counted from 0 in
// readout order) says where the pixel faults strike.
enum class Fault {
    None,
    NoCamera,        // nothing on the cable: every line floats high
    AckStuckLow,     // ACK is low whatever happens
    AckNeverLowered, // bytes are latched but ACK never goes low
    StallAfterPixel, // pixels 0..k are delivered, then no pixel is offered again
    NeverRelease,    // pixel k is offered and taken but BUSY is never released
    ShortReadyPulse, // pixel k's ready shows on exactly one status read, then is withdrawn
    UnplugAtPixel,   // pixels 0..k-1 are delivered, then the cable is gone: lines float
    FewerPixels,     // only k pixels are offered, then the camera is idle as if done
    // Pixels 0..k-1 are delivered, then the readout is held before pixel k
    // while holdPath exists; the camera's clock stands still from each status
    // read of the hold to the next write, so a host polling for the pixel
    // never times out.
    HoldAtPixel,
};

struct CameraConfig {
    uint16_t base = 0x378; // the port the camera hangs on: base+1 status, base+2 control
    uint64_t seed = 1;     // the faint stars, hot pixels and optics (sensitivity map, dust)
    // Where the noise of the first exposure comes from (each exposure has its
    // own after it): fixed here, so that a test's calls always see the same
    // images; none: a seed of the process's own (FreshNoiseSeed), drawn when
    // the camera is set up, so that no two runs share their noise. The shipped
    // library has none unless CORVANE_SIM names one (LibraryDefaults()).
    std::optional<uint64_t> noiseSeed = 1;
    // Status reads a newly selected nibble needs before it shows on the lines;
    // the reads before show the previous lines. 0 counts as 1.
    uint32_t nibbleSettleReads = 1;
    // Pause before each pixel is offered, on the camera's clock.
    uint32_t pixelPauseMicroseconds = 0;
    Fault fault = Fault::None;
    uint64_t faultPixel = 0; // pixel index k, 0-based
    // When not empty, every image the camera generates is also written there as
    // a binary PGM (P5, maxval 16383, 16-bit big-endian samples).
    std::string oraclePath;
    // HoldAtPixel: the camera creates this file when it holds a readout and
    // goes on once the file is gone (removing it itself when the readout ends
    // otherwise: an abort, a new exposure, a new setup). Empty: nothing is held.
    std::string holdPath;
    // What the sensor looks at: the star field, the cap on (darks and biases),
    // or an evenly lit screen (flats).
    SceneKind scene = SceneKind::Sky;
    // The sky: pointing, optics, seeing, focus and tracking (sim/sky/sky_model.h).
    SkySettings sky;
    // The side channel: a state file the host writes before each exposure and
    // the camera reads when the exposure frame arrives (sim/sky/sky_state.h).
    // Empty: the host says nothing, and the settings above hold.
    std::string skyStatePath;

    // The camera's clock (sim/clock.h), which also answers ClockMilliseconds.
    // Virtual time unless realTime: it moves on only as the host uses the
    // camera, accessNanoseconds per port access and clockReadingNanoseconds per
    // ClockMilliseconds reading, so a wait for the camera costs polls, not
    // time. The shipped library runs on real time (LibraryDefaults() in settings.h).
    bool realTime = false;
    uint64_t accessNanoseconds = 1000;
    uint64_t clockReadingNanoseconds = 1'000'000;
};

// Resets the camera to idle with this configuration: no frame in progress, no
// exposure, no last image, no exposure taken yet (the next one has the first
// exposure's noise), the port's data register 0 and control register idle
// (0x0C). The clock goes on: virtual time is not moved back.
void Configure(const CameraConfig &config);
CameraConfig Configuration();

// The camera's clock now, in nanoseconds (virtual time, or the steady clock);
// reading it here moves nothing on.
uint64_t ClockNanoseconds();
// Virtual time only (no effect on real time): moves the clock on, as for a
// host that waits without touching the camera; or sets it, for a fixed start.
void AdvanceClock(uint64_t nanoseconds);
void SetClock(uint64_t nanoseconds);

struct OracleImage {
    int32_t width = 0, height = 0;
    std::vector<uint16_t> pixels; // row-major, the exact values put on the wire
};

// The image of the last exposure the camera offered (empty before the first).
OracleImage LastImage();

// DisableInterrupts called without a matching EnableInterrupts.
bool InterruptsMasked();

// PortRead + PortWrite calls so far (any address); never reset.
uint64_t PortAccesses();

// A logic analyser on the port: records accesses while on, up to a limit.
struct PortAccess {
    bool write;
    uint16_t address;
    uint8_t value; // written, or what the read returned
    bool operator==(const PortAccess &) const = default;
};
void StartTrace(size_t limit); // clears the record and starts recording
void StopTrace();
std::vector<PortAccess> Trace();

// A watch on the whole seam: called after each of its calls is answered, with
// the camera's clock when the call came. For the clock reading, the answer
// was nanoseconds / 1000000.
struct SeamCall {
    enum class Kind : uint8_t { Read, Write, ClockReading, DisableInterrupts, EnableInterrupts };
    Kind kind;
    uint16_t address;     // Read, Write
    uint8_t value;        // Read, Write: written, or what the read returned
    uint64_t nanoseconds; // the camera's clock at the call
};
using SeamWatch = void (*)(const SeamCall &call, void *context);
void WatchSeam(SeamWatch watch, void *context); // nullptr: no watch

} // namespace corvane::sim
