/*
 * Turns a settings text into a camera configuration. ParseSettings cuts the text at commas and
 * hands each item to ApplyItem, which picks a field by key and passes the value to a number
 * parser, a name table or the sky settings. Items change one shared configuration in turn, so a
 * later item overrides an earlier one. Nothing is reported back: an item that fails here leaves
 * its field as it was.
 */
#include "settings.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace corvane::sim {
namespace {

// Reads the number as 64 bits and only then checks it against Number's range, so 65536 for a
// uint16_t is refused instead of wrapping to 0.
template <typename Number> std::optional<Number> ParseNumber(std::string_view text) {
    int base = 10;
    // A bare "0x" is too short for this branch, stays decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    // from_chars stops at the first character it can't use, so stop != end refuses "12a".
    if (error != std::errc{} || stop != end || value > std::numeric_limits<Number>::max())
        return std::nullopt;
    return static_cast<Number>(value);
}

struct FaultName {
    std::string_view name;
    Fault fault;
    bool needsPixel;
};

constexpr FaultName FaultNames[] = {
    {"none", Fault::None, false},
    {"no-camera", Fault::NoCamera, false},
    {"ack-stuck-low", Fault::AckStuckLow, false},
    {"ack-never-lowered", Fault::AckNeverLowered, false},
    {"stall-after", Fault::StallAfterPixel, true},
    {"never-release", Fault::NeverRelease, true},
    {"short-ready", Fault::ShortReadyPulse, true},
    {"unplug-at", Fault::UnplugAtPixel, true},
    {"fewer-pixels", Fault::FewerPixels, true},
    {"hold-at", Fault::HoldAtPixel, true},
};

void ApplyFault(std::string_view text, CameraConfig &config) {
    const size_t colon = text.find(':');
    // Without a colon, find gives npos and substr takes the whole text as the name.
    const std::string_view name = text.substr(0, colon);
    for (const FaultName &entry : FaultNames) {
        if (entry.name != name)
            continue;
        // A fault that takes no pixel is refused if it has one: "none:5" changes nothing.
        if (!entry.needsPixel) {
            if (colon == std::string_view::npos) {
                config.fault = entry.fault;
                config.faultPixel = 0;
            }
            return;
        }
        if (colon == std::string_view::npos)
            return;
        // Fault and pixel change together, once the number has parsed, so a bad number never
        // leaves a new fault with an old pixel.
        if (const auto pixel = ParseNumber<uint64_t>(text.substr(colon + 1))) {
            config.fault = entry.fault;
            config.faultPixel = *pixel;
        }
        return;
    }
}

void ApplyScene(std::string_view name, CameraConfig &config) {
    constexpr std::pair<std::string_view, SceneKind> scenes[] = {
        {"sky", SceneKind::Sky}, {"covered", SceneKind::Covered}, {"flat", SceneKind::Flat}};
    for (const auto &[sceneName, kind] : scenes) {
        if (sceneName == name)
            config.scene = kind;
    }
}

void ApplyItem(std::string_view item, CameraConfig &config) {
    // Only the first equals sign splits the item, so a path may hold others.
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos)
        return;
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    if (key == "port") {
        if (const auto port = ParseNumber<uint16_t>(value))
            config.base = *port;
    } else if (key == "seed") {
        if (const auto seed = ParseNumber<uint64_t>(value))
            config.seed = *seed;
    } else if (key == "settle") {
        if (const auto reads = ParseNumber<uint32_t>(value); reads && *reads > 0)
            config.nibbleSettleReads = *reads;
    } else if (key == "pause-us") {
        if (const auto pause = ParseNumber<uint32_t>(value))
            config.pixelPauseMicroseconds = *pause;
    } else if (key == "fault") {
        ApplyFault(value, config);
    } else if (key == "oracle") {
        if (!value.empty())
            config.oraclePath = std::string(value);
    } else if (key == "hold-file") {
        if (!value.empty())
            config.holdPath = std::string(value);
    } else if (key == "scene") {
        ApplyScene(value, config);
    } else if (key == "noise-seed") {
        if (const auto seed = ParseNumber<uint64_t>(value))
            config.noiseSeed = *seed;
    } else if (key == "sky-state") {
        if (!value.empty())
            config.skyStatePath = std::string(value);
    } else {
        ApplySkySetting(key, value, config.sky);
    }
}

} // namespace

CameraConfig LibraryDefaults() {
    CameraConfig config;
    config.realTime = true;
    config.noiseSeed.reset(); // each run its own noise
    return config;
}

// The configuration is taken by value, so the caller's own stays unchanged. In "seed=1,,settle=2"
// the empty item has no equals sign and is skipped.
CameraConfig ParseSettings(std::string_view text, CameraConfig config) {
    while (!text.empty()) {
        const size_t comma = text.find(',');
        ApplyItem(text.substr(0, comma), config);
        // This must leave before the prefix is removed: npos + 1 wraps to 0, and the last item
        // would be applied forever.
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return config;
}

} // namespace corvane::sim
