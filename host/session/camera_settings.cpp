/*
 * Tests camera settings against the camera's description or fixed limits, and converts port
 * addresses between text and number. A check answers an empty Refusal for a value it accepts,
 * otherwise a sentence built by one shared helper. RefuseSettings settles the window first, asks
 * the single checks, then tests window and binning together. No state is kept between calls.
 */
#include "camera_settings.h"

#include "host/base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace corvane::host {
namespace {

// The plug-in rounds its tick and settle counts so.
using facts::RoundHalfEven;

Refusal Refused(const std::string &what, const std::string &takes) {
    return {RefusalKind::BadSetting, what + " refused: the camera takes " + takes};
}

std::string WindowText(const Window &window) {
    return "columns " + std::to_string(window.x1) + ".." + std::to_string(window.x2) + ", rows " +
           std::to_string(window.y1) + ".." + std::to_string(window.y2);
}

std::string Range(int64_t first, int64_t last) {
    return std::to_string(first) + ".." + std::to_string(last);
}

std::string PortRange() {
    return "a base address from 0x1 to " + FormatPortAddress(LargestPortAddress);
}

} // namespace

Refusal RefusePort(uint16_t port) {
    if (port == 0 || port > LargestPortAddress)
        return Refused("port " + FormatPortAddress(port), PortRange());
    return std::nullopt;
}

Refusal RefuseWindow(const CameraDescription &camera, const Window &window) {
    // Both ends count, so the difference is one less than the pixels: a smallest window of 8 would
    // give 7, and columns 1..8 just pass. The subtraction is done in 64 bits because x2 and y2
    // have no lower bound here and could overflow 32.
    const int32_t least = camera.smallestWindowPixels - 1;
    const bool columns =
        window.x1 >= 1 && window.x2 <= camera.sensorWidth && int64_t{window.x2} - window.x1 >= least;
    const bool rows =
        window.y1 >= 1 && window.y2 <= camera.sensorHeight && int64_t{window.y2} - window.y1 >= least;
    if (columns && rows)
        return std::nullopt;
    return Refused("window " + WindowText(window),
                   "columns " + Range(1, camera.sensorWidth) + " and rows " + Range(1, camera.sensorHeight) +
                       ", first before last, at least " + std::to_string(camera.smallestWindowPixels) +
                       " x " + std::to_string(camera.smallestWindowPixels) + " pixels");
}

Refusal RefuseBinning(const CameraDescription &camera, int32_t binning) {
    if (std::find(camera.binnings.begin(), camera.binnings.end(), binning) != camera.binnings.end())
        return std::nullopt;
    // Lists the factors in the camera's order, such as "1, 2, 4"; with no factors every binning is
    // refused and the text says "none".
    std::string accepted;
    for (const int32_t factor : camera.binnings)
        accepted += (accepted.empty() ? "" : ", ") + std::to_string(factor);
    return Refused("binning " + std::to_string(binning),
                   "binning " + (accepted.empty() ? std::string("none") : accepted) +
                       ", the same in x and y");
}

Refusal RefuseExposure(const CameraDescription &camera, double seconds) {
    // Written as what passes, so that NaN, which fails every comparison, ends in the refusal.
    if (seconds >= camera.tickSeconds && seconds <= camera.longestExposureSeconds)
        return std::nullopt;
    return Refused("exposure " + ShortestText(seconds) + " s",
                   ShortestText(camera.tickSeconds) + " s (one tick) to " +
                       ShortestText(camera.longestExposureSeconds) + " s, counted in whole ticks of " +
                       ShortestText(camera.tickSeconds) + " s");
}

Refusal RefuseEmptyingDelay(double seconds) {
    if (seconds > 0.0 && seconds <= LongestEmptyingDelaySeconds)
        return std::nullopt;
    return Refused("emptying delay " + ShortestText(seconds) + " s",
                   "more than 0 s, up to " + ShortestText(LongestEmptyingDelaySeconds) + " s");
}

Refusal RefuseReadingDelay(double settleReads) {
    // Bounded before rounding, which keeps NaN and huge values out of the conversion to a whole
    // count.
    if (settleReads > 0.0 && settleReads < LargestReadingDelay + 1.0) {
        const uint64_t count = RoundHalfEven(static_cast<long double>(settleReads));
        // The rounded count decides: 0.5 becomes 0 and is refused, 1000.5 becomes 1000 and passes,
        // 1000.6 becomes 1001 and is refused.
        if (count >= 1 && static_cast<double>(count) <= LargestReadingDelay)
            return std::nullopt;
    }
    return Refused("reading delay " + ShortestText(settleReads),
                   "1 to " + ShortestText(LargestReadingDelay) +
                       " settle reads (rounded to a whole count, ties to even)");
}

Refusal RefuseCombination(const Window &window, int32_t binning) {
    // BinnedImageSize divides by the factor, so zero has to be turned away first.
    if (binning < 1)
        return Refused("binning " + std::to_string(binning), "a factor of at least 1");
    // Columns 1..3 at binning 4 give 3 / 4 = 0 binned pixels and are refused; columns 1..4 give
    // one.
    const ImageSize size = BinnedImageSize(window.x1, window.y1, window.x2, window.y2, binning);
    if (size.width >= 1 && size.height >= 1)
        return std::nullopt;
    const std::string side = std::to_string(binning);
    return Refused("window " + WindowText(window) + " with binning " + side,
                   "a window of at least " + side + " x " + side + " pixels at binning " + side);
}

Refusal RefuseSettings(const CameraDescription &camera, const CameraSettings &settings) {
    const Window window = WindowOf(camera, settings);
    // All six checks run while the list is built; the first refusal in list order is the one
    // answered.
    for (Refusal refusal :
         {RefusePort(settings.port), RefuseWindow(camera, window), RefuseBinning(camera, settings.binning),
          RefuseExposure(camera, settings.exposureSeconds),
          RefuseEmptyingDelay(settings.emptyingDelaySeconds), RefuseReadingDelay(settings.readingDelay)}) {
        if (refusal)
            return refusal;
    }
    return RefuseCombination(window, settings.binning);
}

// A window from the settings comes back as given, not clipped to the sensor.
Window WindowOf(const CameraDescription &camera, const CameraSettings &settings) {
    return settings.window.value_or(camera.FullFrame());
}

// NaN, zero and negative requests answer 0, and longer ones are capped at the longest exposure. If
// a tick were 2 ms, 5 ms would be 2.5 ticks, counted as 2, and the answer 0.004 s.
double CountedExposureSeconds(const CameraDescription &camera, double seconds) {
    if (!(seconds > 0.0))
        return 0.0;
    // The plug-in's own count of ticks.
    const uint64_t ticks =
        RoundHalfEven(facts::TicksUnrounded(std::min(seconds, camera.longestExposureSeconds)));
    return static_cast<double>(ticks) * facts::TickMilliseconds / 1000.0;
}

int64_t SettleReadsOf(double readingDelay) {
    // The upper bound lies just under the largest int64_t, so the cast below fits. 2.5 answers 2
    // and 3.5 answers 4; LargestReadingDelay is not applied here.
    if (!(readingDelay > 0.0) || !(readingDelay < 9.2e18))
        return 0;
    return static_cast<int64_t>(RoundHalfEven(static_cast<long double>(readingDelay)));
}

std::optional<uint16_t> ParsePortAddress(std::string_view text, std::string &refusal) {
    const std::string_view trimmed = Trim(text);
    std::string_view digits = trimmed;
    int base = 10;
    // A bare "0x" is too short to count as hexadecimal: it is read as decimal, stops at the x and
    // is refused.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    // Wider than a port, so that 70000 is seen as too large instead of wrapping to 4464.
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // from_chars stops without an error at the first character it cannot use, so the end is
    // compared too: "888z" is refused.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value == 0 ||
        value > LargestPortAddress) {
        refusal = Refused("port \"" + std::string(trimmed) + "\"",
                          PortRange() + ", written 0x378 (hexadecimal) or 888 (decimal)")
                      .Text();
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

std::string FormatPortAddress(uint16_t port) {
    // The longest text, "0xFFFF", needs seven bytes with its closing zero.
    char text[8];
    std::snprintf(text, sizeof text, "0x%X", unsigned{port});
    return text;
}

} // namespace corvane::host
