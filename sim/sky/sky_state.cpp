/*
 * Turns the text of a state file into a SkyState. ReadSkyState loads the bytes and hands them to
 * ParseSkyState, which cuts them at commas and newlines and passes each piece to ApplyStateItem.
 * Items may come in any order: a later valid one replaces an earlier one of the same field, and a
 * rejected one leaves the field as it was. Nothing is kept between calls.
 */
#include "sky_state.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace corvane::sim {
namespace {

// An angle in [0, 360): as given when it already is.
double Turn(double degrees) {
    if (degrees >= 0.0 && degrees < 360.0)
        return degrees;
    // The inner fmod keeps the sign, so -30 becomes 330 only after the added turn; the outer one
    // brings 390 back to 30.
    const double turned = std::fmod(std::fmod(degrees, 360.0) + 360.0, 360.0);
    return turned < 360.0 ? turned : 0.0;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

void ApplyStateItem(std::string_view item, SkyState &state) {
    item = Trim(item);
    const size_t equals = item.find('=');
    if (item.empty() || item.front() == '#' || equals == std::string_view::npos)
        return;
    const std::string_view key = Trim(item.substr(0, equals)), value = Trim(item.substr(equals + 1));
    if (key == "type") {
        constexpr std::pair<std::string_view, FrameType> types[] = {{"light", FrameType::Light},
                                                                    {"bias", FrameType::Bias},
                                                                    {"dark", FrameType::Dark},
                                                                    {"flat", FrameType::Flat}};
        for (const auto &[name, type] : types)
            if (value == name)
                state.type = type;
        return;
    }
    if (key == "equinox") {
        // A year and jnow exclude each other: setting either clears the other, so the last valid
        // equinox item wins.
        if (value == "jnow" || value == "JNow" || value == "JNOW") {
            state.equinox.reset();
            state.jnow = true;
        } else if (const auto year = ParseReal(value.starts_with('J') ? value.substr(1) : value);
                   year && *year >= 1000.0 && *year <= 3000.0) {
            state.equinox = *year;
            state.jnow = false;
        }
        return;
    }
    const std::optional<double> number = ParseReal(value);
    if (!number)
        return;
    // Out of range values match no branch below and change nothing. RA may be up to a turn outside
    // the circle and is wrapped; hours count 15 degrees each, so 5.588 gives 83.82.
    const double v = *number;
    if (key == "ra" && v >= -360.0 && v <= 720.0)
        state.ra = Turn(v);
    else if (key == "ra-hours" && v >= -24.0 && v <= 48.0)
        state.ra = Turn(v * 15.0);
    else if (key == "dec" && v >= -90.0 && v <= 90.0)
        state.dec = v;
    else if (key == "focal-length" && v >= 10.0 && v <= 100000.0)
        state.focalLengthMm = v;
    else if (key == "aperture" && v > 0.0 && v <= 10000.0)
        state.apertureMm = v;
    else if (key == "rotation" && v >= -360.0 && v <= 360.0)
        state.rotationDeg = v;
    else if (key == "focus" && std::abs(v) <= 1e9)
        state.focusPosition = v;
}

} // namespace

std::optional<double> ParseReal(std::string_view text) {
    // from_chars takes a minus sign but no plus.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    double value = 0.0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Trailing characters refuse the whole value, so "12mm" is not 12. from_chars also reads "inf"
    // and "nan", hence the finiteness test.
    if (error != std::errc{} || stop != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

SkyState ParseSkyState(std::string_view text) {
    SkyState state;
    while (!text.empty()) {
        const size_t stop = text.find_first_of(",\n");
        ApplyStateItem(text.substr(0, stop), state);
        if (stop == std::string_view::npos)
            break;
        text.remove_prefix(stop + 1);
    }
    return state;
}

SkyState ReadSkyState(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return {};
    constexpr size_t Largest = 64 * 1024;
    // A character at a time: the file is a few lines.
    std::string text;
    // Reads up to one byte past the limit, which tells a file of exactly 64 KiB from a longer one.
    for (int c = std::fgetc(file); c != EOF && text.size() <= Largest; c = std::fgetc(file))
        text.push_back(static_cast<char>(c));
    std::fclose(file);
    if (text.size() > Largest)
        return {};
    return ParseSkyState(text);
}

} // namespace corvane::sim
