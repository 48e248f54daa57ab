#include "state.h"

namespace corvane::plugin {
namespace {

constexpr PluginState InitialState{
    .Port = 0,
    .X1 = 0,
    .Y1 = 0,
    .X2 = 0,
    .Y2 = 0,
    .Binning = 0,
    .ImageWidth = 0,
    .ImageHeight = 0,
    .PoseSeconds = 0.0,
    .EmptyingDelay = 0.0,
    .ReadingDelay = 0.0,
    .UsedUnderNT = false,
    .TimeSource = nullptr,
    .BeginStamp = ZeroDateTime,
    .EndStamp = ZeroDateTime,
    .ExposureEndMs = 0,
};

// Constant-initialised: no code runs when the library is loaded.
constinit PluginState pluginState = InitialState;

} // namespace

PluginState &State() {
    return pluginState;
}

void ResetState() {
    pluginState = InitialState;
}

void TakeStamp(TimeStamp &stamp) noexcept {
    if (pluginState.TimeSource == nullptr)
        return;
    // The stamps are taken in the middle of the wire's work, the end stamp with
    // interrupts masked: an exception from a C++ host's time source must not
    // unwind through the link, which would leave them masked.
    try {
        pluginState.TimeSource(&stamp.year, &stamp.month, &stamp.day, &stamp.hour, &stamp.minute,
                               &stamp.second, &stamp.millisecond);
    } catch (...) {
    }
}

} // namespace corvane::plugin
