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
 */
typedef void(CORVANE_CALL *HourServer)(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour,
                                       uint16_t *minute, uint16_t *second, uint16_t *millisecond);

/* Lifecycle and host environment. */
CorvaneBool CORVANE_CALL PluginOpen(void);
void CORVANE_CALL PluginClose(void);
CorvaneBool CORVANE_CALL PluginIsConnectedAndOK(void);
CorvaneBool CORVANE_CALL PluginHasCfgWindow(void);
CorvaneBool CORVANE_CALL PluginShowCfgWindow(void);

/* Camera description. */
CorvaneText CORVANE_CALL PluginGetName(void);
CorvaneInt CORVANE_CALL PluginGetXSize(void);
CorvaneInt CORVANE_CALL PluginGetYSize(void);
CorvaneReal CORVANE_CALL PluginGetXPixelSize(void);
CorvaneReal CORVANE_CALL PluginGetYPixelSize(void);
CorvaneInt CORVANE_CALL PluginGetSaturationLevel(void);
CorvaneInt CORVANE_CALL PluginGetNbplans(void);
CorvaneInt CORVANE_CALL PluginGetTypeData(void);
CorvaneBool CORVANE_CALL PluginIs16Bits(void);
CorvaneBool CORVANE_CALL PluginIsAValidBinning(uint8_t binning);

/* Capabilities this camera lacks. */
CorvaneBool CORVANE_CALL PluginHasTemperature(void);
CorvaneReal CORVANE_CALL PluginGetTemperature(void);
void CORVANE_CALL PluginSetTemperature(double ignored);
CorvaneBool CORVANE_CALL PluginCanCutAmpli(void);
CorvaneReal CORVANE_CALL PluginGetDelayToSwitchOffAmpli(void);
CorvaneReal CORVANE_CALL PluginGetDelayToSwitchOnAmpli(void);
void CORVANE_CALL PluginAmpliOn(void);
void CORVANE_CALL PluginAmpliOff(void);
CorvaneBool CORVANE_CALL PluginHasAShutter(void);
void CORVANE_CALL PluginShutterOpen(void);
void CORVANE_CALL PluginShutterClosed(void);
void CORVANE_CALL PluginShutterSynchro(void);
CorvaneBool CORVANE_CALL PluginNeedCloseShutterDelay(void);
void CORVANE_CALL PluginSetShutterCloseDelay(double ignored);

/* Delays the host must supply. */
CorvaneBool CORVANE_CALL PluginNeedEmptyingDelay(void);
CorvaneBool CORVANE_CALL PluginNeedReadingDelay(void);

/* Acquisition settings. */
void CORVANE_CALL PluginSetPort(CorvanePort port);
CorvaneBool CORVANE_CALL PluginSetWindow(CorvaneInt x1, CorvaneInt y1, CorvaneInt x2, CorvaneInt y2);
CorvaneBool CORVANE_CALL PluginSetBinning(CorvaneInt binning);
CorvaneBool CORVANE_CALL PluginSetPose(double exposureSeconds);
CorvaneBool CORVANE_CALL PluginSetEmptyingDelay(double seconds);
CorvaneBool CORVANE_CALL PluginSetReadingDelay(double delay);
void CORVANE_CALL PluginSetPCMinusUT(double offset);
void CORVANE_CALL PluginIsUsedUnderNT(void);
void CORVANE_CALL PluginIsNotUsedUnderNT(void);

/* Time source and exposure stamps. */
void CORVANE_CALL PluginSetHourServer(HourServer server);
void CORVANE_CALL PluginGetCCDDateBegin(uint16_t *year, uint16_t *month, uint16_t *day);
void CORVANE_CALL PluginGetCCDTimeBegin(uint16_t *hour, uint16_t *minute, uint16_t *second,
                                        uint16_t *millisecond);
void CORVANE_CALL PluginGetCCDDateEnd(uint16_t *year, uint16_t *month, uint16_t *day);
void CORVANE_CALL PluginGetCCDTimeEnd(uint16_t *hour, uint16_t *minute, uint16_t *second,
                                      uint16_t *millisecond);

/* Exposure control and readout. */
CorvaneBool CORVANE_CALL PluginStartPose(void);
CorvaneBool CORVANE_CALL PluginStopPose(void);
/*
 * image: the address of the host's image variable. That variable holds the
 * address of a table of ImageHeight row addresses; each row holds at least
 * ImageWidth 16-bit cells.
 */
CorvaneBool CORVANE_CALL PluginReadCCD(uint16_t ***image);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_PLUGIN_H */
