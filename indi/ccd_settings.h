// What the INDI driver accepts from a client before anything reaches the
// plug-in: CCD_FRAME as the camera's window, CCD_BINNING as its one binning
// factor, the port base address as a user types it, and the two delays.
//
// Plain functions with no INDI and no plug-in behind them. Each check answers
// either the value to hand on or the reason it is refused, worded for the
// client's message log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::indi {

inline constexpr int32_t SensorWidth = 768;
inline constexpr int32_t SensorHeight = 512;
inline constexpr double PixelSizeMicrons = 9.0;

// A value, or the reason there is none.
template <typename T> struct Checked {
    std::optional<T> value;
    std::string refusal;

    static Checked Accept(T accepted) { return {std::move(accepted), {}}; }
    static Checked Refuse(std::string reason) { return {std::nullopt, std::move(reason)}; }
    explicit operator bool() const { return value.has_value(); }
};

// CCD_FRAME: origin counted from 0, extent in unbinned sensor pixels.
struct Frame {
    double x, y, width, height;
};

// The plug-in's window: sensor columns and rows counted from 1, both ends included.
struct Window {
    int32_t x1, y1, x2, y2;
    bool operator==(const Window &) const = default;
};

// Frame (x, y, w, h) is columns x+1 .. x+w and rows y+1 .. y+h. Refused unless
// every value is a whole number, the frame lies on the sensor and it is at
// least 2 x 2 pixels (the camera reads no window one pixel wide or high).
Checked<Window> WindowFromFrame(const Frame &frame);

// The camera bins on the chip by one factor in both directions: the two
// factors must be equal whole numbers. The range is the plug-in's to judge.
Checked<int32_t> BinningFromFactors(double horizontal, double vertical);

// Empty when the window gives at least one pixel in each direction at this
// binning (the extent divided by the binning, remainder dropped); otherwise the
// reason.
std::string ImageSizeRefusal(const Window &window, int32_t binning);

// "0x378" (hexadecimal with the 0x prefix) or "888" (decimal); surrounding
// blanks are ignored. Zero is no port and is refused, as is anything above
// 0xFFFF.
Checked<uint16_t> ParsePortAddress(std::string_view text);

// "0x378": the form a user finds in /proc/ioports.
std::string FormatPortAddress(uint16_t address);

// The delays a client may set. The emptying delay is bounded because the
// plug-in waits it out with the port held; the reading delay must round to at
// least one settle read, and is bounded because every nibble of every pixel
// costs that many port reads.
inline constexpr double MaxEmptyingDelaySeconds = 60.0;
inline constexpr double MinReadingDelaySettleReads = 1.0;
inline constexpr double MaxReadingDelaySettleReads = 100000.0;
Checked<double> CheckEmptyingDelay(double seconds);
Checked<double> CheckReadingDelay(double settleReads);

} // namespace corvane::indi
