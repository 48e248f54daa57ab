/*
 * Turns what the host knows of the coming frame into key=value lines and puts them in the file
 * that CORVANE_SIM names. FromEnvironment gets the path through SkyStatePath; Write renders the
 * frame with SkyStateText and moves the result into place. An empty path means there is no
 * channel, and Write then reports success without touching the disk.
 */
#include "sky_channel.h"

#include "host/base/text.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace corvane::host {
namespace {

// An absent value leaves no line at all, so an unknown quantity is not written as zero.
void Item(std::string &text, const char *key, const std::optional<double> &value) {
    if (value)
        text += std::string(key) + "=" + ShortestText(*value) + "\n";
}

const char *TypeName(SkyFrameType type) {
    switch (type) {
    case SkyFrameType::Light:
        return "light";
    case SkyFrameType::Bias:
        return "bias";
    case SkyFrameType::Dark:
        return "dark";
    case SkyFrameType::Flat:
        return "flat";
    }
    return "light";
}

} // namespace

std::string SkyStateText(const SkyFrame &frame) {
    std::string text = "# corvane: the virtual camera's next frame\n";
    // A pointing is written whole or not at all: with only one coordinate known, neither it nor
    // the equinox appears.
    if (frame.raDeg && frame.decDeg) {
        Item(text, "ra", frame.raDeg);
        Item(text, "dec", frame.decDeg);
        text += frame.jnow ? "equinox=jnow\n" : "equinox=2000\n";
    }
    Item(text, "focal-length", frame.focalLengthMm);
    Item(text, "aperture", frame.apertureMm);
    Item(text, "rotation", frame.rotationDeg);
    Item(text, "focus", frame.focusPosition);
    if (frame.type)
        text += std::string("type=") + TypeName(*frame.type) + "\n";
    return text;
}

std::string SkyStatePath(std::string_view settings) {
    std::string path;
    while (!settings.empty()) {
        // In "a=1,sky-state=/tmp/s" the first comma is at 3, so the first pass takes "a=1" and the
        // second, finding no comma, takes the rest.
        const size_t comma = settings.find(',');
        const std::string_view item = settings.substr(0, comma);
        constexpr std::string_view key = "sky-state=";
        // An item with nothing after the equals sign is skipped, so it does not clear a path found
        // earlier.
        if (item.substr(0, key.size()) == key && item.size() > key.size())
            path = std::string(item.substr(key.size()));
        if (comma == std::string_view::npos)
            break;
        settings.remove_prefix(comma + 1);
    }
    return path;
}

SkyChannel SkyChannel::FromEnvironment() {
    const char *settings = std::getenv("CORVANE_SIM");
    return SkyChannel(settings != nullptr ? SkyStatePath(settings) : std::string());
}

bool SkyChannel::Write(const SkyFrame &frame, std::string *error) const {
    if (!Open())
        return true;
    const std::string text = SkyStateText(frame);
    const std::string partial = path_ + ".partial";
    // Failures from here on remove the partial file and leave the state file itself as it was.
    const auto fail = [&](const std::string &what) {
        if (error != nullptr)
            *error = "cannot write the virtual camera's sky state " + path_ + ": " + what;
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return false;
    };
    std::FILE *file = std::fopen(partial.c_str(), "wb");
    if (file == nullptr)
        return fail("cannot create " + partial);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The file is closed even after a short write, and a failed close counts too, since buffered
    // bytes may reach the disk only then.
    if (std::fclose(file) != 0 || !written)
        return fail("short write");
    std::error_code renamed;
    std::filesystem::rename(partial, path_, renamed);
    if (renamed)
        return fail(renamed.message());
    return true;
}

} // namespace corvane::host
