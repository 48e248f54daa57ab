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
    uint16_t port;
    ExposureWindow window;
    double exposureSeconds;      // 0 .. 50331.645
    double emptyingDelaySeconds; // waited out after the frame
};

enum class StartResult {
    Started,          // frame acknowledged, emptying delay waited, begin stamp taken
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

StartOutcome StartPose(const ExposureRequest &request, StampHook beginStamp);

// Sends the abort order; a refused port or a missing camera is not reported.
void StopPose(uint16_t port);

} // namespace corvane::link
