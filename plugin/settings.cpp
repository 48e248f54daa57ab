#include "settings.h"

#include "description.h"
#include "state.h"

#include "facts/camera_facts.h"

#include <limits>

namespace corvane::plugin {

void SetPort(uint16_t port) {
    State().Port = port;
}

bool SetWindow(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    const bool xInSensor = x1 >= 1 && x2 >= 1 && x1 < SensorWidth + 1 && x2 < SensorWidth + 1;
    const bool yInSensor = y1 >= 1 && y2 >= 1 && y1 < SensorHeight + 1 && y2 < SensorHeight + 1;
    // In the sensor, so the extents below cannot overflow.
    if (!xInSensor || !yInSensor || x2 - x1 + 1 < facts::SmallestWindowPixels ||
        y2 - y1 + 1 < facts::SmallestWindowPixels)
        return false;
    PluginState &state = State();
    state.X1 = x1;
    state.Y1 = y1;
    state.X2 = x2;
    state.Y2 = y2;
    return true;
}

bool SetBinning(int32_t binning) {
    if (binning < 1 || binning > facts::LargestBinning)
        return false;
    State().Binning = binning;
    return true;
}

namespace {

// The real-valued settings take only values above zero; written so that NaN
// fails the test too.
bool StorePositive(double value, double PluginState::*field) {
    if (!(value > 0.0))
        return false;
    State().*field = value;
    return true;
}

} // namespace

bool SetPose(double exposureSeconds) {
    return StorePositive(exposureSeconds > MaxPoseSeconds ? MaxPoseSeconds : exposureSeconds,
                         &PluginState::PoseSeconds);
}

// An infinite delay would keep PluginStartPose waiting for ever; every finite
// one is taken, however long (the hosts bound it).
bool SetEmptyingDelay(double seconds) {
    if (seconds == std::numeric_limits<double>::infinity())
        return false;
    return StorePositive(seconds, &PluginState::EmptyingDelay);
}

bool SetReadingDelay(double delay) {
    return StorePositive(delay, &PluginState::ReadingDelay);
}

void SetUsedUnderNT(bool usedUnderNT) {
    State().UsedUnderNT = usedUnderNT;
}

bool IsAdvertisedBinning(uint8_t binning) {
    return binning == 1 || binning == 2 || binning == 4;
}

} // namespace corvane::plugin
