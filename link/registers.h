// The parallel port's registers and lines as the camera uses them.
//
// Standard PC parallel port (IEEE 1284 compatibility-mode registers). The port
// inverts control bits 0 (STROBE), 1 (AUTOFEED) and 3 (SELECT IN) on their way
// to the pins, and status bit 7 reads the inverse of the BUSY pin.
#pragma once

#include "facts/camera_facts.h"

#include <cstdint>

namespace corvane::wire {

// Register offsets from the port base.
inline constexpr uint16_t DataOffset = 0;    // written: D0..D7
inline constexpr uint16_t StatusOffset = 1;  // read: handshake and pixel nibbles
inline constexpr uint16_t ControlOffset = 2; // written: strobe and readout patterns

// A base whose three registers all lie in the 16-bit I/O space; 0 is no port.
constexpr bool IsPortBase(uint16_t base) {
    return base != 0 && base <= 0xFFFF - ControlOffset;
}

// Status register bits.
inline constexpr uint8_t StatusBusy = 0x80;     // pin 11, register reads its inverse
inline constexpr uint8_t StatusAck = 0x40;      // pin 10
inline constexpr uint8_t StatusPaperEnd = 0x20; // pin 12
inline constexpr uint8_t StatusSelect = 0x10;   // pin 13

// Control register bits (bits 4..7 are always written 0: port interrupt off, data lines driven).
inline constexpr uint8_t ControlStrobe = 0x01;   // pin 1, inverted
inline constexpr uint8_t ControlAutoFeed = 0x02; // pin 14, inverted
inline constexpr uint8_t ControlInit = 0x04;     // pin 16
inline constexpr uint8_t ControlSelectIn = 0x08; // pin 17, inverted
inline constexpr uint8_t ControlInvertedBits = ControlStrobe | ControlAutoFeed | ControlSelectIn;
inline constexpr uint8_t StatusInvertedBits = StatusBusy;

// Control values the protocol writes.
inline constexpr uint8_t ControlIdle = 0x0C;           // STROBE released; end of every pixel
inline constexpr uint8_t ControlStrobeAsserted = 0x0D; // STROBE pin low
inline constexpr uint8_t ControlSelectHigh = 0x04;     // pixel bits 11..8
inline constexpr uint8_t ControlSelectLow = 0x00;      // pixel bits 3..0
inline constexpr uint8_t ControlSelectMiddle = 0x0A;   // pixel bits 7..4
inline constexpr uint8_t ControlPixelTaken = 0x0E;     // before the release wait

// Command bytes.
inline constexpr uint8_t CmdAttention = 0x81;
inline constexpr uint8_t CmdStartPose = 0x96;
inline constexpr uint8_t FrameEnd = 0x01;
inline constexpr uint8_t CmdStopPose = 0x4C;
inline constexpr uint8_t DataIdle = 0xFF; // data lines before the attention byte

inline constexpr int FrameLength = 14;
// The unit of the frame's exposure count.
inline constexpr double TickSeconds = facts::TickSeconds;

// Sensor geometry the frame window is checked against.
inline constexpr int32_t SensorWidth = 768;
inline constexpr int32_t SensorHeight = 512;

} // namespace corvane::wire
