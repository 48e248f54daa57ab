// The camera's settings as every host program gives them, the defaults in one
// place, and the limits a host holds them to. The limits are the plug-in's own
// description, asked through its entries (sensor, pixel size, binnings), plus
// the few camera facts no entry reports (the exposure tick and its count).
//
// Every refusal is one sentence naming the value and what the camera takes,
// the same words in every tool.
#pragma once

#include "image_buffer.h"
#include "refusal.h"

#include "facts/camera_facts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::host {

// Sensor pixels counted from 1, both ends included (the plug-in's window).
struct Window {
    int32_t x1, y1, x2, y2;
    bool operator==(const Window &) const = default;
};

enum class FrameType { Light, Dark, Bias, Flat };

// Defaults for every host program.
inline constexpr uint16_t DefaultPort = 0x378;
// The port's three registers (base, base + 1, base + 2) must lie in the 16-bit
// I/O space: the plug-in refuses a base above this.
inline constexpr uint16_t LargestPortAddress = 0xFFFD;
inline constexpr double DefaultExposureSeconds = 1.0;
inline constexpr double DefaultEmptyingDelaySeconds = 0.2;
inline constexpr double DefaultReadingDelay = 2.0; // settle reads per nibble

// Caps no host goes past. The plug-in waits the emptying delay out with the
// port held and nothing else can happen meanwhile; a minute is far beyond what
// any sensor needs to empty. Every nibble of every pixel costs reading-delay
// status reads: 1000 already makes a full frame take the better part of an hour.
inline constexpr double LongestEmptyingDelaySeconds = 60.0;
inline constexpr double LargestReadingDelay = 1000.0;

struct CameraSettings {
    uint16_t port = DefaultPort;
    double exposureSeconds = DefaultExposureSeconds;
    int32_t binning = 1;
    std::optional<Window> window; // none: the whole sensor
    double emptyingDelaySeconds = DefaultEmptyingDelaySeconds;
    double readingDelay = DefaultReadingDelay; // status reads settling each nibble, rounded to a whole count
};

// What the plug-in says of its camera, read once through its entries.
struct CameraDescription {
    std::string name;
    int32_t sensorWidth = 0;
    int32_t sensorHeight = 0;
    double pixelWidthUm = 0; // unbinned pitch
    double pixelHeightUm = 0;
    std::vector<int32_t> binnings; // the factors the binning setter accepts, ascending
    int32_t saturationLevel = 0;   // the converter's full scale (4096 for 12 bits): values run to one less

    // What no entry reports (facts/camera_facts.h): the exposure tick and the
    // longest count, the smallest window.
    double tickSeconds = facts::TickSeconds;
    double longestExposureSeconds = facts::LongestExposureSeconds;
    int32_t smallestWindowPixels = facts::SmallestWindowPixels;

    Window FullFrame() const { return {1, 1, sensorWidth, sensorHeight}; }
    // The largest value a pixel can hold at this binning: the on-chip sum of
    // binning x binning full pixels, stopped at the wire's 14 bits.
    int32_t LargestValue(int32_t binning) const { return facts::LargestValue(saturationLevel, binning); }
};

// Every refusal below is of kind BadSetting.

Refusal RefusePort(uint16_t port); // 0 is no port; 0x1 .. LargestPortAddress
Refusal RefuseWindow(const CameraDescription &camera, const Window &window);
Refusal RefuseBinning(const CameraDescription &camera, int32_t binning);
// Shorter than one tick, longer than the count carries, or not a number.
Refusal RefuseExposure(const CameraDescription &camera, double seconds);
Refusal RefuseEmptyingDelay(double seconds);    // (0, LongestEmptyingDelaySeconds]
Refusal RefuseReadingDelay(double settleReads); // rounds to 1 .. LargestReadingDelay
// The pair: the window must hold at least one binned pixel each way.
Refusal RefuseCombination(const Window &window, int32_t binning);
// Every check above in this order: port, window, binning, exposure, delays, combination.
Refusal RefuseSettings(const CameraDescription &camera, const CameraSettings &settings);

// The window a frame takes: the settings' own, or the whole sensor.
Window WindowOf(const CameraDescription &camera, const CameraSettings &settings);

// The exposure the camera counts for a request: whole ticks, ties to even.
double CountedExposureSeconds(const CameraDescription &camera, double seconds);

// The whole count of status reads the plug-in settles each nibble with for a
// reading delay: rounded to nearest, ties to even; 0 when it rounds to none.
int64_t SettleReadsOf(double readingDelay);

// "0x378" or "0X378" (hexadecimal) or "888" (decimal), blanks around ignored;
// 0x1 to LargestPortAddress. Sets refusal and answers nothing otherwise.
std::optional<uint16_t> ParsePortAddress(std::string_view text, std::string &refusal);
// "0x378": the form /proc/ioports and the Device Manager show.
std::string FormatPortAddress(uint16_t port);

} // namespace corvane::host
