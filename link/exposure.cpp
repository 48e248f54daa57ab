#include "exposure.h"

#include "port_seam.h"
#include "registers.h"
#include "rounding.h"

#include <optional>

namespace corvane::link {
namespace {

uint16_t DataRegister(uint16_t port) {
    return static_cast<uint16_t>(port + wire::DataOffset);
}
uint16_t StatusRegister(uint16_t port) {
    return static_cast<uint16_t>(port + wire::StatusOffset);
}
uint16_t ControlRegister(uint16_t port) {
    return static_cast<uint16_t>(port + wire::ControlOffset);
}

// A handshake wait: one status poll per turn until ACK shows the level waited
// for, at most HandshakeLimit polls.
bool WaitForAck(uint16_t port, bool high) {
    for (uint32_t poll = 0; poll < HandshakeLimit; ++poll) {
        const bool ackHigh = (PortRead(StatusRegister(port)) & wire::StatusAck) != 0;
        if (ackHigh == high)
            return true;
    }
    return false;
}

// Lets the data lines settle before STROBE: a pure processor delay.
void SpinBeforeStrobe() {
    for (uint32_t turn = 0; turn < StrobeSpin; ++turn) {
        // An empty statement the optimiser must keep: the loop is the delay.
        asm volatile("" ::: "memory");
    }
}

} // namespace

/// The one-byte handshake:
/// 1. wait for ACK high (nothing written on failure);
/// 2. put the byte on the data lines;
/// 3. spin StrobeSpin empty turns;
/// 4. assert STROBE (control 0x0D);
/// 5. wait for ACK low (on failure STROBE stays asserted);
/// 6. release STROBE (control 0x0C).
bool SendByte(uint16_t port, uint8_t value) {
    if (!WaitForAck(port, true))
        return false;
    PortWrite(value, DataRegister(port));
    SpinBeforeStrobe();
    PortWrite(wire::ControlStrobeAsserted, ControlRegister(port));
    if (!WaitForAck(port, false))
        return false;
    PortWrite(wire::ControlIdle, ControlRegister(port));
    return true;
}

/// Exposure start (step 1, the image size, is the caller's):
/// 2. data lines to 0xFF; 3. the tick count (worked out with the request's
/// checks, before any traffic); 4. the attention byte 0x81;
/// 5. control 0x0C twice, then 0x0D twice (STROBE asserted, each level held two writes);
/// 6. wait for ACK low, with no wait for ACK high before it;
/// 7. control 0x0C; 8. the 14 frame bytes with the handshake;
/// 9. control 0x0C twice; 10. the emptying wait on the clock, polled without sleeping;
/// 11. the begin stamp; 12. started.
StartOutcome StartPose(const ExposureRequest &request, StampHook beginStamp) {
    const uint16_t port = request.port;
    const std::optional<uint32_t> ticks = PoseTicks(request.exposureSeconds);
    if (!wire::IsPortBase(port) || !IsServableWindow(request.window) || !ticks ||
        !(request.emptyingDelaySeconds >= 0.0) || beginStamp.take == nullptr)
        return {StartResult::Refused, 0};
    if (!PortOpen(port))
        return {StartResult::PortRefused, 0};

    PortWrite(wire::DataIdle, DataRegister(port));
    PortWrite(wire::CmdAttention, DataRegister(port));
    PortWrite(wire::ControlIdle, ControlRegister(port));
    PortWrite(wire::ControlIdle, ControlRegister(port));
    PortWrite(wire::ControlStrobeAsserted, ControlRegister(port));
    PortWrite(wire::ControlStrobeAsserted, ControlRegister(port));
    if (!WaitForAck(port, false))
        return {StartResult::AttentionTimeout, 0};
    PortWrite(wire::ControlIdle, ControlRegister(port));

    for (const uint8_t byte : EncodeFrame(*ticks, request.window)) {
        if (!SendByte(port, byte))
            return {StartResult::FrameTimeout, 0};
    }
    PortWrite(wire::ControlIdle, ControlRegister(port));
    PortWrite(wire::ControlIdle, ControlRegister(port));

    const uint64_t frameAcceptedMs = ClockMilliseconds();
    const double emptyingMs = request.emptyingDelaySeconds * 1000.0;
    while (static_cast<double>(ClockMilliseconds() - frameAcceptedMs) < emptyingMs) {
    }
    beginStamp.take(beginStamp.context);
    return {StartResult::Started, frameAcceptedMs};
}

StopResult StopPose(uint16_t port) {
    if (!wire::IsPortBase(port))
        return StopResult::Refused;
    if (!PortOpen(port))
        return StopResult::PortRefused;
    return SendByte(port, wire::CmdStopPose) ? StopResult::Sent : StopResult::Timeout;
}

} // namespace corvane::link
