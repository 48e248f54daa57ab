#include "capture_options.h"

#include "output_pattern.h"
#include "version.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <map>
#include <sstream>

namespace corvane::capture {
namespace {

template <typename Number> bool ParseWhole(std::string_view text, Number &value, int base) {
    if (text.empty())
        return false;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return status == std::errc() && end == text.data() + text.size();
}

const char *const helpFooter = R"(
The camera is found through its plug-in library, by default the virtual camera
installed beside this program. Each frame is exposed, read out and written as a
16-bit FITS file (values as the camera gives them, 0 to 4095 for this camera),
dated from the plug-in's begin and end stamps in UTC. A file that already
exists is never replaced unless --overwrite is given. Ctrl-C during an exposure
aborts it on the camera and writes nothing.

Exit status: 0 when every frame was written, 1 when a setting was refused or a
frame failed, 2 for a bad command line, 130 when interrupted.)";

} // namespace

std::optional<uint16_t> ParsePort(const std::string &text) {
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    unsigned value = 0;
    if (!ParseWhole(digits, value, base) || value == 0 || value > 0xFFFF)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::optional<Window> ParseWindow(const std::string &text) {
    int32_t values[4];
    std::string_view rest = text;
    for (int i = 0; i < 4; ++i) {
        const std::size_t comma = i < 3 ? rest.find(',') : rest.size();
        if (comma == std::string_view::npos || !ParseWhole(rest.substr(0, comma), values[i], 10))
            return std::nullopt;
        rest.remove_prefix(i < 3 ? comma + 1 : comma);
    }
    return Window{values[0], values[1], values[2], values[3]};
}

ParsedCommandLine ParseCommandLine(int argc, const char *const *argv) {
    CaptureOptions options;
    std::string portText = "0x378";
    std::string windowText;
    std::string versionText = std::string("corvane-capture ") + CaptureVersion;

    CLI::App app("Takes dated FITS images with a Corvane camera.", "corvane-capture");
    app.footer(helpFooter);
    app.set_version_flag("--version", versionText);
    app.add_option("--plugin", options.pluginPath,
                   "camera plug-in library (default: the virtual camera, "
                   "libcorvane-sim.so, found beside this program)")
        ->type_name("PATH");
    app.add_option("--port", portText, "parallel port I/O base address, hex (0x...) or decimal")
        ->capture_default_str()
        ->type_name("ADDRESS");
    app.add_option("--exposure", options.camera.exposureSeconds, "exposure time")
        ->capture_default_str()
        ->type_name("SECONDS");
    app.add_option("--bin", options.camera.binning, "on-chip binning, the same in x and y: 1, 2, 3 or 4")
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--window", windowText,
                   "part of the sensor to read, in sensor pixels counted from 1, both ends included "
                   "(default: the whole sensor, 1,1,768,512)")
        ->type_name("X1,Y1,X2,Y2");
    app.add_option("--emptying-delay", options.camera.emptyingDelaySeconds,
                   "time the camera is given to clear the sensor after the exposure order; the exposure "
                   "counts as begun after it")
        ->capture_default_str()
        ->type_name("SECONDS");
    app.add_option("--reading-delay", options.camera.readingDelay,
                   "status reads that settle each nibble of a pixel during the readout, rounded to a whole "
                   "count; raise it if a long cable gives noisy images")
        ->capture_default_str()
        ->type_name("READS");
    app.add_option("--count", options.count, "frames in the series")->capture_default_str()->type_name("N");
    std::string typeText = "light";
    app.add_option("--type", typeText, "frame type written as IMAGETYP: light, dark, bias or flat")
        ->capture_default_str()
        ->type_name("TYPE");
    app.add_option("--output", options.output,
                   "FITS file, or a pattern with the frame number of a series as %d or %0Nd")
        ->capture_default_str()
        ->type_name("FILE");
    app.add_flag("--preview", options.preview, "also write an 8-bit PNG quick-look beside each FITS file");
    app.add_flag("--overwrite", options.overwrite, "replace files that already exist");
    app.add_flag("--quiet", options.quiet, "print nothing but errors");

    ParsedCommandLine parsed;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &failure) {
        std::ostringstream out;
        std::ostringstream err;
        const int code = app.exit(failure, out, err);
        parsed.exitCode = code == 0 ? 0 : 2;
        parsed.output = out.str();
        parsed.error = err.str();
        return parsed;
    }

    const auto refuse = [&](const std::string &message) {
        parsed.exitCode = 2;
        parsed.error = message;
        return parsed;
    };
    const std::optional<uint16_t> port = ParsePort(portText);
    if (!port)
        return refuse("--port " + portText + ": not an I/O address (0x1 to 0xFFFF, hex with 0x or decimal)");
    options.camera.port = *port;
    if (!windowText.empty()) {
        options.camera.window = ParseWindow(windowText);
        if (!options.camera.window)
            return refuse("--window " + windowText + ": four whole numbers X1,Y1,X2,Y2 are expected");
    }
    const std::map<std::string, host::FrameType> types = {{"light", host::FrameType::Light},
                                                          {"dark", host::FrameType::Dark},
                                                          {"bias", host::FrameType::Bias},
                                                          {"flat", host::FrameType::Flat}};
    std::string typeKey = typeText;
    for (char &c : typeKey)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto type = types.find(typeKey);
    if (type == types.end())
        return refuse("--type " + typeText + ": the frame type is light, dark, bias or flat");
    options.type = type->second;
    if (options.count < 1)
        return refuse("--count " + std::to_string(options.count) + ": a series has at least one frame");

    std::string error;
    const std::optional<OutputPattern> pattern = OutputPattern::Parse(options.output, error);
    if (!pattern)
        return refuse(error);
    if (options.count > 1 && !pattern->HasFrameNumber()) {
        return refuse("--output " + options.output + " names one file but --count " +
                      std::to_string(options.count) +
                      " takes a series: put %d or %03d in it for the frame number");
    }
    parsed.options = options;
    return parsed;
}

} // namespace corvane::capture
