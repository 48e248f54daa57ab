// The 48 entries the host calls by name. Each is a thin shell over the
// description, the settings, the stamps or the acquisition; none allocates,
// logs or keeps state outside the one record.
#if defined(__GNUC__) && !defined(_WIN32)
#pragma GCC visibility push(default)
#endif
#include <corvane/plugin.h>
#if defined(__GNUC__) && !defined(_WIN32)
#pragma GCC visibility pop
#endif

#include "acquisition.h"
#include "description.h"
#include "settings.h"
#include "stamps.h"
#include "state.h"

#include <limits>

using namespace corvane::plugin;

namespace {

constexpr CorvaneBool True = 1;
constexpr CorvaneBool False = 0;

constexpr CorvaneBool Answer(bool value) {
    return value ? True : False;
}

// Nothing crosses the C boundary. An entry that answers a constant cannot
// throw; every other one runs its body here, and whatever the body throws is
// answered with the entry's failure value (false; nothing for an entry
// without a result). The host's time source is the one foreign call inside,
// and the stamps already shield the plug-in from it (state.cpp).
template <typename Body> CorvaneBool Shielded(CorvaneBool failure, const Body &body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}
template <typename Body> void Shielded(const Body &body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// No temperature sensor: a reading that no host can mistake for a temperature.
constexpr double NoTemperature = std::numeric_limits<double>::quiet_NaN();
// No amplifier switching: nothing to wait for.
constexpr double NoAmplifierDelaySeconds = 0.0;

} // namespace

extern "C" {

// Lifecycle and host environment.
CorvaneBool CORVANE_CALL PluginOpen(void) noexcept {
    return True;
}
void CORVANE_CALL PluginClose(void) noexcept {}
CorvaneBool CORVANE_CALL PluginIsConnectedAndOK(void) noexcept {
    return True;
}
CorvaneBool CORVANE_CALL PluginHasCfgWindow(void) noexcept {
    return False;
}
CorvaneBool CORVANE_CALL PluginShowCfgWindow(void) noexcept {
    return True;
}

// Camera description.
CorvaneText CORVANE_CALL PluginGetName(void) noexcept {
    return DeviceName;
}
CorvaneInt CORVANE_CALL PluginGetXSize(void) noexcept {
    return SensorWidth;
}
CorvaneInt CORVANE_CALL PluginGetYSize(void) noexcept {
    return SensorHeight;
}
CorvaneReal CORVANE_CALL PluginGetXPixelSize(void) noexcept {
    return PixelPitchX;
}
CorvaneReal CORVANE_CALL PluginGetYPixelSize(void) noexcept {
    return PixelPitchY;
}
CorvaneInt CORVANE_CALL PluginGetSaturationLevel(void) noexcept {
    return SaturationLevel;
}
CorvaneInt CORVANE_CALL PluginGetNbplans(void) noexcept {
    return Planes;
}
CorvaneInt CORVANE_CALL PluginGetTypeData(void) noexcept {
    return TypeData;
}
CorvaneBool CORVANE_CALL PluginIs16Bits(void) noexcept {
    return False;
}
CorvaneBool CORVANE_CALL PluginIsAValidBinning(uint8_t binning) noexcept {
    return Shielded(False, [&] { return Answer(IsAdvertisedBinning(binning)); });
}

// Capabilities this camera lacks.
CorvaneBool CORVANE_CALL PluginHasTemperature(void) noexcept {
    return False;
}
CorvaneReal CORVANE_CALL PluginGetTemperature(void) noexcept {
    return NoTemperature;
}
void CORVANE_CALL PluginSetTemperature(double) noexcept {}
CorvaneBool CORVANE_CALL PluginCanCutAmpli(void) noexcept {
    return False;
}
CorvaneReal CORVANE_CALL PluginGetDelayToSwitchOffAmpli(void) noexcept {
    return NoAmplifierDelaySeconds;
}
CorvaneReal CORVANE_CALL PluginGetDelayToSwitchOnAmpli(void) noexcept {
    return NoAmplifierDelaySeconds;
}
void CORVANE_CALL PluginAmpliOn(void) noexcept {}
void CORVANE_CALL PluginAmpliOff(void) noexcept {}
CorvaneBool CORVANE_CALL PluginHasAShutter(void) noexcept {
    return False;
}
void CORVANE_CALL PluginShutterOpen(void) noexcept {}
void CORVANE_CALL PluginShutterClosed(void) noexcept {}
void CORVANE_CALL PluginShutterSynchro(void) noexcept {}
CorvaneBool CORVANE_CALL PluginNeedCloseShutterDelay(void) noexcept {
    return False;
}
void CORVANE_CALL PluginSetShutterCloseDelay(double) noexcept {}

// Delays the host must supply.
CorvaneBool CORVANE_CALL PluginNeedEmptyingDelay(void) noexcept {
    return True;
}
CorvaneBool CORVANE_CALL PluginNeedReadingDelay(void) noexcept {
    return True;
}

// Acquisition settings.
void CORVANE_CALL PluginSetPort(CorvanePort port) noexcept {
    Shielded([&] { SetPort(port); });
}
CorvaneBool CORVANE_CALL PluginSetWindow(CorvaneInt x1, CorvaneInt y1, CorvaneInt x2,
                                         CorvaneInt y2) noexcept {
    return Shielded(False, [&] { return Answer(SetWindow(x1, y1, x2, y2)); });
}
CorvaneBool CORVANE_CALL PluginSetBinning(CorvaneInt binning) noexcept {
    return Shielded(False, [&] { return Answer(SetBinning(binning)); });
}
CorvaneBool CORVANE_CALL PluginSetPose(double exposureSeconds) noexcept {
    return Shielded(False, [&] { return Answer(SetPose(exposureSeconds)); });
}
CorvaneBool CORVANE_CALL PluginSetEmptyingDelay(double seconds) noexcept {
    return Shielded(False, [&] { return Answer(SetEmptyingDelay(seconds)); });
}
CorvaneBool CORVANE_CALL PluginSetReadingDelay(double delay) noexcept {
    return Shielded(False, [&] { return Answer(SetReadingDelay(delay)); });
}
// The offset of the PC clock from Universal Time: nothing here depends on it.
void CORVANE_CALL PluginSetPCMinusUT(double) noexcept {}
void CORVANE_CALL PluginIsUsedUnderNT(void) noexcept {
    Shielded([] { SetUsedUnderNT(true); });
}
void CORVANE_CALL PluginIsNotUsedUnderNT(void) noexcept {
    Shielded([] { SetUsedUnderNT(false); });
}

// Time source and exposure stamps.
void CORVANE_CALL PluginSetHourServer(HourServer server) noexcept {
    Shielded([&] { SetHourServer(server); });
}
void CORVANE_CALL PluginGetCCDDateBegin(uint16_t *year, uint16_t *month, uint16_t *day) noexcept {
    Shielded([&] { ReportDate(State().BeginStamp, year, month, day); });
}
void CORVANE_CALL PluginGetCCDTimeBegin(uint16_t *hour, uint16_t *minute, uint16_t *second,
                                        uint16_t *millisecond) noexcept {
    Shielded([&] { ReportTime(State().BeginStamp, hour, minute, second, millisecond); });
}
void CORVANE_CALL PluginGetCCDDateEnd(uint16_t *year, uint16_t *month, uint16_t *day) noexcept {
    Shielded([&] { ReportDate(State().EndStamp, year, month, day); });
}
void CORVANE_CALL PluginGetCCDTimeEnd(uint16_t *hour, uint16_t *minute, uint16_t *second,
                                      uint16_t *millisecond) noexcept {
    Shielded([&] { ReportTime(State().EndStamp, hour, minute, second, millisecond); });
}

// Exposure control and readout.
CorvaneBool CORVANE_CALL PluginStartPose(void) noexcept {
    return Shielded(False, [] { return Answer(StartExposure()); });
}
CorvaneBool CORVANE_CALL PluginStopPose(void) noexcept {
    // Always true: a time-out of the abort order is not reported, nor anything else.
    Shielded([] { StopExposure(); });
    return True;
}
CorvaneBool CORVANE_CALL PluginReadCCD(uint16_t ***image) noexcept {
    return Shielded(False, [&] { return Answer(ReadExposure(image)); });
}

} // extern "C"
