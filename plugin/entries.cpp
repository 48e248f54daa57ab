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

// No temperature sensor: a reading that no host can mistake for a temperature.
constexpr double NoTemperature = std::numeric_limits<double>::quiet_NaN();
// No amplifier switching: nothing to wait for.
constexpr double NoAmplifierDelaySeconds = 0.0;

} // namespace

extern "C" {

// Lifecycle and host environment.
CorvaneBool CORVANE_CALL PluginOpen(void) {
    return True;
}
void CORVANE_CALL PluginClose(void) {}
CorvaneBool CORVANE_CALL PluginIsConnectedAndOK(void) {
    return True;
}
CorvaneBool CORVANE_CALL PluginHasCfgWindow(void) {
    return False;
}
CorvaneBool CORVANE_CALL PluginShowCfgWindow(void) {
    return True;
}

// Camera description.
CorvaneText CORVANE_CALL PluginGetName(void) {
    return DeviceName;
}
CorvaneInt CORVANE_CALL PluginGetXSize(void) {
    return SensorWidth;
}
CorvaneInt CORVANE_CALL PluginGetYSize(void) {
    return SensorHeight;
}
CorvaneReal CORVANE_CALL PluginGetXPixelSize(void) {
    return PixelPitchX;
}
CorvaneReal CORVANE_CALL PluginGetYPixelSize(void) {
    return PixelPitchY;
}
CorvaneInt CORVANE_CALL PluginGetSaturationLevel(void) {
    return SaturationLevel;
}
CorvaneInt CORVANE_CALL PluginGetNbplans(void) {
    return Planes;
}
CorvaneInt CORVANE_CALL PluginGetTypeData(void) {
    return TypeData;
}
CorvaneBool CORVANE_CALL PluginIs16Bits(void) {
    return False;
}
CorvaneBool CORVANE_CALL PluginIsAValidBinning(uint8_t binning) {
    return Answer(IsAdvertisedBinning(binning));
}

// Capabilities this camera lacks.
CorvaneBool CORVANE_CALL PluginHasTemperature(void) {
    return False;
}
CorvaneReal CORVANE_CALL PluginGetTemperature(void) {
    return NoTemperature;
}
void CORVANE_CALL PluginSetTemperature(double) {}
CorvaneBool CORVANE_CALL PluginCanCutAmpli(void) {
    return False;
}
CorvaneReal CORVANE_CALL PluginGetDelayToSwitchOffAmpli(void) {
    return NoAmplifierDelaySeconds;
}
CorvaneReal CORVANE_CALL PluginGetDelayToSwitchOnAmpli(void) {
    return NoAmplifierDelaySeconds;
}
void CORVANE_CALL PluginAmpliOn(void) {}
void CORVANE_CALL PluginAmpliOff(void) {}
CorvaneBool CORVANE_CALL PluginHasAShutter(void) {
    return False;
}
void CORVANE_CALL PluginShutterOpen(void) {}
void CORVANE_CALL PluginShutterClosed(void) {}
void CORVANE_CALL PluginShutterSynchro(void) {}
CorvaneBool CORVANE_CALL PluginNeedCloseShutterDelay(void) {
    return False;
}
void CORVANE_CALL PluginSetShutterCloseDelay(double) {}

// Delays the host must supply.
CorvaneBool CORVANE_CALL PluginNeedEmptyingDelay(void) {
    return True;
}
CorvaneBool CORVANE_CALL PluginNeedReadingDelay(void) {
    return True;
}

// Acquisition settings.
void CORVANE_CALL PluginSetPort(CorvanePort port) {
    SetPort(port);
}
CorvaneBool CORVANE_CALL PluginSetWindow(CorvaneInt x1, CorvaneInt y1, CorvaneInt x2, CorvaneInt y2) {
    return Answer(SetWindow(x1, y1, x2, y2));
}
CorvaneBool CORVANE_CALL PluginSetBinning(CorvaneInt binning) {
    return Answer(SetBinning(binning));
}
CorvaneBool CORVANE_CALL PluginSetPose(double exposureSeconds) {
    return Answer(SetPose(exposureSeconds));
}
CorvaneBool CORVANE_CALL PluginSetEmptyingDelay(double seconds) {
    return Answer(SetEmptyingDelay(seconds));
}
CorvaneBool CORVANE_CALL PluginSetReadingDelay(double delay) {
    return Answer(SetReadingDelay(delay));
}
// The offset of the PC clock from Universal Time: nothing here depends on it.
void CORVANE_CALL PluginSetPCMinusUT(double) {}
void CORVANE_CALL PluginIsUsedUnderNT(void) {
    SetUsedUnderNT(true);
}
void CORVANE_CALL PluginIsNotUsedUnderNT(void) {
    SetUsedUnderNT(false);
}

// Time source and exposure stamps.
void CORVANE_CALL PluginSetHourServer(HourServer server) {
    SetHourServer(server);
}
void CORVANE_CALL PluginGetCCDDateBegin(uint16_t *year, uint16_t *month, uint16_t *day) {
    ReportDate(State().BeginStamp, year, month, day);
}
void CORVANE_CALL PluginGetCCDTimeBegin(uint16_t *hour, uint16_t *minute, uint16_t *second,
                                        uint16_t *millisecond) {
    ReportTime(State().BeginStamp, hour, minute, second, millisecond);
}
void CORVANE_CALL PluginGetCCDDateEnd(uint16_t *year, uint16_t *month, uint16_t *day) {
    ReportDate(State().EndStamp, year, month, day);
}
void CORVANE_CALL PluginGetCCDTimeEnd(uint16_t *hour, uint16_t *minute, uint16_t *second,
                                      uint16_t *millisecond) {
    ReportTime(State().EndStamp, hour, minute, second, millisecond);
}

// Exposure control and readout.
CorvaneBool CORVANE_CALL PluginStartPose(void) {
    return Answer(StartExposure());
}
CorvaneBool CORVANE_CALL PluginStopPose(void) {
    StopExposure();
    return True;
}
CorvaneBool CORVANE_CALL PluginReadCCD(uint16_t ***image) {
    return Answer(ReadExposure(image));
}

} // extern "C"
