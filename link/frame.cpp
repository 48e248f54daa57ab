/*
 * Checks an exposure window against the sensor and packs it, with the tick count, into the frame's
 * bytes. EncodeFrame tests nothing itself, so StartPose calls IsServableWindow first; a window
 * outside the sensor would be packed with its high bits cut off.
 */
#include "frame.h"

#include "facts/camera_facts.h"

namespace corvane::link {
namespace {

constexpr uint8_t Byte(uint32_t value, unsigned shift) {
    return static_cast<uint8_t>((value >> shift) & 0xFFu);
}

// first..last inside 1..size, with room for at least one binned pixel.
constexpr bool SpanFits(int32_t first, int32_t last, int32_t size, int32_t binning) {
    // The order matters: once first >= 1 and last <= size hold, the subtraction cannot overflow.
    // Columns 767..768 at binning 3 span 2 pixels and fail.
    return first >= 1 && first <= last && last <= size && last - first + 1 >= binning;
}

} // namespace

bool IsServableWindow(const ExposureWindow &window) {
    return window.binning >= 1 && window.binning <= facts::LargestBinning &&
           SpanFits(window.x1, window.x2, wire::SensorWidth, window.binning) &&
           SpanFits(window.y1, window.y2, wire::SensorHeight, window.binning);
}

ExposureFrame EncodeFrame(uint32_t poseTicks, const ExposureWindow &window) {
    const auto x1 = static_cast<uint32_t>(window.x1);
    const auto y1 = static_cast<uint32_t>(window.y1);
    const auto x2 = static_cast<uint32_t>(window.x2);
    const auto y2 = static_cast<uint32_t>(window.y2);
    const auto binning = static_cast<uint32_t>(window.binning);
    // X2 = 768 (0x0300) goes out as 0x03, 0x00; binning 2 as 0x22.
    return {
        wire::CmdStartPose,
        Byte(poseTicks, 16),
        Byte(poseTicks, 8),
        Byte(poseTicks, 0),
        Byte(x1, 8),
        Byte(x1, 0),
        Byte(y1, 8),
        Byte(y1, 0),
        Byte(x2, 8),
        Byte(x2, 0),
        Byte(y2, 8),
        Byte(y2, 0),
        Byte(binning * 16u + binning, 0),
        wire::FrameEnd,
    };
}

} // namespace corvane::link
