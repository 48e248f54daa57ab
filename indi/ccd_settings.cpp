#include "ccd_settings.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace corvane::indi {
namespace {

bool IsWhole(double value) {
    return std::isfinite(value) && std::floor(value) == value;
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

} // namespace

Checked<Window> WindowFromFrame(const Frame &frame) {
    if (!IsWhole(frame.x) || !IsWhole(frame.y) || !IsWhole(frame.width) || !IsWhole(frame.height))
        return Checked<Window>::Refuse("frame values must be whole pixels (got X=" + Number(frame.x) +
                                       " Y=" + Number(frame.y) + " W=" + Number(frame.width) +
                                       " H=" + Number(frame.height) + ")");
    if (frame.x < 0 || frame.y < 0)
        return Checked<Window>::Refuse("frame origin (" + Number(frame.x) + ", " + Number(frame.y) +
                                       ") lies outside the sensor");
    if (frame.width < 2 || frame.height < 2)
        return Checked<Window>::Refuse("frame " + Number(frame.width) + " x " + Number(frame.height) +
                                       " is smaller than the 2 x 2 pixels the camera reads");
    if (frame.x + frame.width > SensorWidth || frame.y + frame.height > SensorHeight)
        return Checked<Window>::Refuse("frame " + Number(frame.width) + " x " + Number(frame.height) +
                                       " at (" + Number(frame.x) + ", " + Number(frame.y) +
                                       ") runs past the " + std::to_string(SensorWidth) + " x " +
                                       std::to_string(SensorHeight) + " sensor");
    const auto x = static_cast<int32_t>(frame.x);
    const auto y = static_cast<int32_t>(frame.y);
    const auto width = static_cast<int32_t>(frame.width);
    const auto height = static_cast<int32_t>(frame.height);
    return Checked<Window>::Accept({x + 1, y + 1, x + width, y + height});
}

Checked<int32_t> BinningFromFactors(double horizontal, double vertical) {
    if (!IsWhole(horizontal) || !IsWhole(vertical) || std::fabs(horizontal) > 1000.0 ||
        std::fabs(vertical) > 1000.0)
        return Checked<int32_t>::Refuse("binning " + Number(horizontal) + " x " + Number(vertical) +
                                        " is not a whole factor");
    if (horizontal != vertical)
        return Checked<int32_t>::Refuse("binning " + Number(horizontal) + " x " + Number(vertical) +
                                        " refused: the camera bins by the same factor in x and y");
    return Checked<int32_t>::Accept(static_cast<int32_t>(horizontal));
}

std::string ImageSizeRefusal(const Window &window, int32_t binning) {
    if (binning < 1)
        return "binning " + std::to_string(binning) + " gives no image";
    const int32_t width = window.x2 - window.x1 + 1;
    const int32_t height = window.y2 - window.y1 + 1;
    if (width / binning >= 1 && height / binning >= 1)
        return {};
    return "frame " + std::to_string(width) + " x " + std::to_string(height) + " holds no " +
           std::to_string(binning) + " x " + std::to_string(binning) + " binned pixel";
}

Checked<uint16_t> ParsePortAddress(std::string_view text) {
    const std::string_view trimmed = Trim(text);
    std::string_view digits = trimmed;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    const std::string quoted = "\"" + std::string(trimmed) + "\"";
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return Checked<uint16_t>::Refuse("port address " + quoted +
                                         " is not a number (write it as 0x378 or 888)");
    if (value == 0 || value > 0xFFFF)
        return Checked<uint16_t>::Refuse("port address " + quoted + " is outside 0x1 .. 0xFFFF");
    return Checked<uint16_t>::Accept(static_cast<uint16_t>(value));
}

std::string FormatPortAddress(uint16_t address) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%X", unsigned{address});
    return text;
}

Checked<double> CheckEmptyingDelay(double seconds) {
    if (!(seconds > 0.0) || !(seconds <= MaxEmptyingDelaySeconds))
        return Checked<double>::Refuse("emptying delay " + Number(seconds) + " s is outside (0, " +
                                       Number(MaxEmptyingDelaySeconds) + "] s");
    return Checked<double>::Accept(seconds);
}

Checked<double> CheckReadingDelay(double settleReads) {
    if (!(settleReads >= MinReadingDelaySettleReads) || !(settleReads <= MaxReadingDelaySettleReads))
        return Checked<double>::Refuse("reading delay " + Number(settleReads) + " is outside " +
                                       Number(MinReadingDelaySettleReads) + " .. " +
                                       Number(MaxReadingDelaySettleReads) + " settle reads");
    return Checked<double>::Accept(settleReads);
}

} // namespace corvane::indi
