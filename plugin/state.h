// The plug-in's one record of state, and the operations on it that the
// exported entries are built from. Internal: hosts see only plugin.h.
#pragma once

#include <corvane/plugin.h>

#include <cstdint>

namespace corvane::plugin {

// Seven 16-bit date and time values, in the order the host's time source fills them.
struct TimeStamp {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
};

// The zero date-time the stamps hold before the first one is taken.
inline constexpr TimeStamp ZeroDateTime{1899, 12, 30, 0, 0, 0, 0};

struct PluginState {
    uint16_t Port;
    int32_t X1, Y1, X2, Y2; // window, sensor pixels counted from 1, inclusive
    int32_t Binning;
    int32_t ImageWidth, ImageHeight; // derived at each exposure start
    double PoseSeconds;
    double EmptyingDelay; // seconds
    double ReadingDelay;  // settle count before rounding
    bool UsedUnderNT;
    HourServer TimeSource;
    TimeStamp BeginStamp, EndStamp;
    // Clock reading (link clock, ms) at which the camera's exposure is due to end;
    // bounds the readout's wait for the first pixel. Zero before any start.
    uint64_t ExposureEndMs;
};

// The record itself. It is created with the library in its initial state.
PluginState &State();

// Puts the record back in its initial state. Never reached from the host
// entries; tests and the fuzzer use it between cases.
void ResetState();

// Calls the host's time source once with the seven fields of stamp; without a
// registered time source the stamp is left as it was. Whatever the time source
// throws ends its call there: the stamp keeps what it had written.
void TakeStamp(TimeStamp &stamp) noexcept;

} // namespace corvane::plugin
