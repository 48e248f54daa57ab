/*
 * Host interface of the Corvane 12 bits camera plug-in.
 *
 * This is the only header a host program needs. It declares the 48 entries the
 * plug-in library exports by name, the value types that cross the boundary and
 * the host's time-source procedure. It compiles as C and as C++.
 *
 * Every entry and the time source use CORVANE_CALL: __stdcall on 32-bit
 * Windows, the platform's default C convention everywhere else. A boolean
 * result is one byte (0 or 1); a host written in another language must read
 * only the low byte of the result register.
 */
#ifndef CORVANE_PLUGIN_H
#define CORVANE_PLUGIN_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define CORVANE_CALL __stdcall
#else
#define CORVANE_CALL
#endif

/*
 * No entry lets an exception out: to a C++ host they are noexcept. A failure
 * inside is answered with the entry's failure value.
 */
#ifdef __cplusplus
#define CORVANE_NOTHROW noexcept
#else
#define CORVANE_NOTHROW
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Value types at the boundary. */
typedef uint8_t CorvaneBool; /* 0 = false, 1 = true, never another value */
typedef int32_t CorvaneInt;
typedef double CorvaneReal;
typedef const char *CorvaneText;
typedef uint16_t CorvanePort;

/*
 * The host's time source: called with the addresses of seven 16-bit cells,
 * it writes year, month, day, hour, minute, second and millisecond into them.
 * It is called inside PluginStartPose and PluginReadCCD; should it throw, the
 * plug-in ends the call there and keeps what it had written.
 */
typedef void(CORVANE_CALL *HourServer)(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour,
                                       uint16_t *minute, uint16_t *second, uint16_t *millisecond);

/* Lifecycle and host environment. */
CorvaneBool CORVANE_CALL PluginOpen(void) CORVANE_NOTHROW;
void CORVANE_CALL PluginClose(void) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginIsConnectedAndOK(void) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginHasCfgWindow(void) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginShowCfgWindow(void) CORVANE_NOTHROW;

/* Camera description. */
CorvaneText CORVANE_CALL PluginGetName(void) CORVANE_NOTHROW;
CorvaneInt CORVANE_CALL PluginGetXSize(void) CORVANE_NOTHROW;
CorvaneInt CORVANE_CALL PluginGetYSize(void) CORVANE_NOTHROW;
CorvaneReal CORVANE_CALL PluginGetXPixelSize(void) CORVANE_NOTHROW;
CorvaneReal CORVANE_CALL PluginGetYPixelSize(void) CORVANE_NOTHROW;
CorvaneInt CORVANE_CALL PluginGetSaturationLevel(void) CORVANE_NOTHROW;
CorvaneInt CORVANE_CALL PluginGetNbplans(void) CORVANE_NOTHROW;
CorvaneInt CORVANE_CALL PluginGetTypeData(void) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginIs16Bits(void) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginIsAValidBinning(uint8_t binning) CORVANE_NOTHROW;

/* Capabilities this camera lacks. */
CorvaneBool CORVANE_CALL PluginHasTemperature(void) CORVANE_NOTHROW;
CorvaneReal CORVANE_CALL PluginGetTemperature(void) CORVANE_NOTHROW;
void CORVANE_CALL PluginSetTemperature(double ignored) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginCanCutAmpli(void) CORVANE_NOTHROW;
CorvaneReal CORVANE_CALL PluginGetDelayToSwitchOffAmpli(void) CORVANE_NOTHROW;
CorvaneReal CORVANE_CALL PluginGetDelayToSwitchOnAmpli(void) CORVANE_NOTHROW;
void CORVANE_CALL PluginAmpliOn(void) CORVANE_NOTHROW;
void CORVANE_CALL PluginAmpliOff(void) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginHasAShutter(void) CORVANE_NOTHROW;
void CORVANE_CALL PluginShutterOpen(void) CORVANE_NOTHROW;
void CORVANE_CALL PluginShutterClosed(void) CORVANE_NOTHROW;
void CORVANE_CALL PluginShutterSynchro(void) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginNeedCloseShutterDelay(void) CORVANE_NOTHROW;
void CORVANE_CALL PluginSetShutterCloseDelay(double ignored) CORVANE_NOTHROW;

/* Delays the host must supply. */
CorvaneBool CORVANE_CALL PluginNeedEmptyingDelay(void) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginNeedReadingDelay(void) CORVANE_NOTHROW;

/* Acquisition settings. */
void CORVANE_CALL PluginSetPort(CorvanePort port) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginSetWindow(CorvaneInt x1, CorvaneInt y1, CorvaneInt x2,
                                         CorvaneInt y2) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginSetBinning(CorvaneInt binning) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginSetPose(double exposureSeconds) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginSetEmptyingDelay(double seconds) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginSetReadingDelay(double delay) CORVANE_NOTHROW;
void CORVANE_CALL PluginSetPCMinusUT(double offset) CORVANE_NOTHROW;
void CORVANE_CALL PluginIsUsedUnderNT(void) CORVANE_NOTHROW;
void CORVANE_CALL PluginIsNotUsedUnderNT(void) CORVANE_NOTHROW;

/* Time source and exposure stamps. */
void CORVANE_CALL PluginSetHourServer(HourServer server) CORVANE_NOTHROW;
void CORVANE_CALL PluginGetCCDDateBegin(uint16_t *year, uint16_t *month, uint16_t *day) CORVANE_NOTHROW;
void CORVANE_CALL PluginGetCCDTimeBegin(uint16_t *hour, uint16_t *minute, uint16_t *second,
                                        uint16_t *millisecond) CORVANE_NOTHROW;
void CORVANE_CALL PluginGetCCDDateEnd(uint16_t *year, uint16_t *month, uint16_t *day) CORVANE_NOTHROW;
void CORVANE_CALL PluginGetCCDTimeEnd(uint16_t *hour, uint16_t *minute, uint16_t *second,
                                      uint16_t *millisecond) CORVANE_NOTHROW;

/* Exposure control and readout. */
CorvaneBool CORVANE_CALL PluginStartPose(void) CORVANE_NOTHROW;
CorvaneBool CORVANE_CALL PluginStopPose(void) CORVANE_NOTHROW;
/*
 * image: the address of the host's image variable. That variable holds the
 * address of a table of ImageHeight row addresses; each row holds at least
 * ImageWidth 16-bit cells.
 */
CorvaneBool CORVANE_CALL PluginReadCCD(uint16_t ***image) CORVANE_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_PLUGIN_H */
