// Command handshake and exposure control: the attention byte, the exposure
// frame, the emptying wait and the abort order.
#pragma once

#include "frame.h"

#include <cstdint>

namespace corvane::link {

// What the link calls back when a stamp is due; the plug-in owns the stamps.
struct StampHook {
    void (*take)(void *context);
    void *context;
};

struct ExposureRequest {
    uint16_t port;               // a base whose registers fit the I/O space (wire::IsPortBase)
    ExposureWindow window;       // servable (IsServableWindow)
    double exposureSeconds;      // 0 .. 50331.645
    double emptyingDelaySeconds; // >= 0, waited out after the frame; infinity waits for ever
};

enum class StartResult {
    Started,          // frame acknowledged, emptying delay waited, begin stamp taken
    Refused,          // the request is outside what the link serves: port not opened, nothing touched
    PortRefused,      // the platform refused access to the port: no register touched
    AttentionTimeout, // no ACK to the attention strobe
    FrameTimeout,     // a frame byte was not acknowledged
};

struct StartOutcome {
    StartResult result;
    uint64_t frameAcceptedMs; // link clock when the last frame byte was acknowledged
};

// Most status polls in one handshake wait, and empty turns between data and strobe.
inline constexpr uint32_t HandshakeLimit = 10000;
inline constexpr uint32_t StrobeSpin = 10000;

// The one-byte handshake on an opened port: true when the camera acknowledged it.
bool SendByte(uint16_t port, uint8_t value);

// Starting an exposure: PluginStartPose, through plugin::StartExposure, here;
// host::CameraSession::Start above. Refused unless every field is within its
// range above and the hook has a function.
StartOutcome StartPose(const ExposureRequest &request, StampHook beginStamp);

enum class StopResult {
    Sent,        // the camera acknowledged the abort order
    Refused,     // not a port base (wire::IsPortBase): port not opened, nothing touched
    PortRefused, // the platform refused access to the port: no register touched
    Timeout,     // the order was not acknowledged
};

// Sends the abort order. Stopping an exposure: PluginStopPose, through
// plugin::StopExposure, here; host::CameraSession::Abort above.
StopResult StopPose(uint16_t port);

} // namespace corvane::link
