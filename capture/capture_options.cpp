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

template <typename Number> bool ParseWhole(std::string_view text, Number &value, int base = 10) {
    if (text.empty())
        return false;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return status == std::errc() && end == text.data() + text.size();
}

bool ParseReal(std::string_view text, double &value) {
    if (text.empty())
        return false;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    return status == std::errc() && end == text.data() + text.size();
}

std::string Shortest(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

const char *const helpFooter = R"(
The camera is found through its plug-in library, by default the virtual camera
installed with this program. Each frame is exposed, read out and written as a
16-bit FITS file (values as the camera gives them: 0 to 4095 unbinned, a binned
pixel the on-chip sum up to 16383), dated from the plug-in's begin and end
stamps in UTC. The camera counts exposures in whole ticks of 3 ms; EXPTIME is
the exposure it counted. Every frame's file names are checked before its
exposure. A file that already exists is never replaced unless --overwrite is
given, and then only a regular file. Ctrl-C (or SIGTERM) aborts the exposure
on the camera and writes nothing; a second one ends the program at once.

Exit status: 0 when every frame was written (with --probe: the camera answered),
1 when a setting was refused or a frame failed, 2 for a bad command line, 130
when interrupted.)";

} // namespace

std::optional<host::Window> ParseWindow(const std::string &text) {
    int32_t values[4];
    std::string_view rest = text;
    for (int i = 0; i < 4; ++i) {
        const std::size_t comma = i < 3 ? rest.find(',') : rest.size();
        if (comma == std::string_view::npos || !ParseWhole(rest.substr(0, comma), values[i]))
            return std::nullopt;
        rest.remove_prefix(i < 3 ? comma + 1 : comma);
    }
    return host::Window{values[0], values[1], values[2], values[3]};
}

std::string PluginPathArgument(const std::string &text) {
    if (text.find('/') == std::string::npos)
        return "./" + text;
    return text;
}

ParsedCommandLine ParseCommandLine(int argc, const char *const *argv) {
    CaptureOptions options;
    const host::CameraSettings defaults;
    std::string portText = host::FormatPortAddress(defaults.port);
    std::string exposureText = Shortest(defaults.exposureSeconds);
    std::string binningText = std::to_string(defaults.binning);
    std::string emptyingText = Shortest(defaults.emptyingDelaySeconds);
    std::string readingText = Shortest(defaults.readingDelay);
    std::string countText = "1";
    std::string windowText;
    std::string typeText = "light";
    std::string versionText = std::string("corvane-capture ") + CaptureVersion;

    CLI::App app("Takes dated FITS images with a Corvane camera.", "corvane-capture");
    app.footer(helpFooter);
    app.set_version_flag("--version", versionText);
    app.add_option("--plugin", options.pluginPath,
                   "camera plug-in library; a name without a slash is the file in the current directory "
                   "(default: the virtual camera, libcorvane-sim.so)")
        ->type_name("PATH");
    app.add_option("--port", portText, "parallel port I/O base address, hex (0x...) or decimal")
        ->capture_default_str()
        ->type_name("ADDRESS");
    const host::CameraDescription camera; // the facts no entry reports: the tick and the longest count
    app.add_option("--exposure", exposureText,
                   "exposure time, " + Shortest(camera.tickSeconds) + " (one tick of the camera) to " +
                       Shortest(camera.longestExposureSeconds) + "; counted in whole ticks")
        ->capture_default_str()
        ->type_name("SECONDS");
    app.add_option("--bin", binningText, "on-chip binning, the same in x and y: 1, 2, 3 or 4")
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--window", windowText,
                   "part of the sensor to read, in sensor pixels counted from 1, both ends included "
                   "(default: the whole sensor, 1,1,768,512)")
        ->type_name("X1,Y1,X2,Y2");
    app.add_option("--emptying-delay", emptyingText,
                   "time the camera is given to clear the sensor after the exposure order, up to " +
                       Shortest(host::LongestEmptyingDelaySeconds) +
                       " s; the exposure counts as begun after it")
        ->capture_default_str()
        ->type_name("SECONDS");
    app.add_option("--reading-delay", readingText,
                   "status reads that settle each nibble of a pixel during the readout, 1 to " +
                       Shortest(host::LargestReadingDelay) +
                       ", rounded to a whole count; raise it if a long cable gives noisy images")
        ->capture_default_str()
        ->type_name("READS");
    app.add_option("--count", countText, "frames in the series")->capture_default_str()->type_name("N");
    app.add_option("--type", typeText, "frame type written as IMAGETYP: light, dark, bias or flat")
        ->capture_default_str()
        ->type_name("TYPE");
    app.add_option("--output", options.output,
                   "FITS file, or a pattern with the frame number of a series as %d or %0Nd")
        ->capture_default_str()
        ->type_name("FILE");
    app.add_flag("--preview", options.preview,
                 "also write an 8-bit PNG quick-look of each frame, in a folder preview/ beside the FITS "
                 "files (made when needed), where no stacking program takes it for a frame");
    app.add_option("--preview-dir", options.previewDir,
                   "write the previews in this folder instead (made when needed, in a folder that exists; "
                   "not the frames' own); implies --preview")
        ->type_name("DIR");
    app.add_flag("--overwrite", options.overwrite, "replace regular files that already exist");
    app.add_flag("--quiet", options.quiet, "print nothing but errors");
    app.add_flag("--probe", options.probe,
                 "list the parallel ports this system knows and whether this user may open them, then ask "
                 "whether the camera answers on --port; takes no frame");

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
    const auto number = [](const char *option, const std::string &text, const char *form) {
        return std::string(option) + " " + (text.empty() ? "with no value" : "\"" + text + "\"") + ": " +
               form + " is expected";
    };

    std::string refusal;
    const std::optional<uint16_t> port = host::ParsePortAddress(portText, refusal);
    if (!port)
        return refuse("--port: " + refusal);
    options.camera.port = *port;
    if (!ParseReal(exposureText, options.camera.exposureSeconds))
        return refuse(number("--exposure", exposureText, "a number of seconds"));
    if (!ParseWhole(binningText, options.camera.binning))
        return refuse(number("--bin", binningText, "a whole number"));
    if (!ParseReal(emptyingText, options.camera.emptyingDelaySeconds))
        return refuse(number("--emptying-delay", emptyingText, "a number of seconds"));
    if (!ParseReal(readingText, options.camera.readingDelay))
        return refuse(number("--reading-delay", readingText, "a number of status reads"));
    if (!ParseWhole(countText, options.count))
        return refuse(number("--count", countText, "a whole number"));
    if (options.count < 1)
        return refuse("--count " + countText + ": a series has at least one frame");
    if (app.count("--window") > 0) {
        options.camera.window = ParseWindow(windowText);
        if (!options.camera.window)
            return refuse(number("--window", windowText, "four whole numbers X1,Y1,X2,Y2"));
    }
    if (app.count("--plugin") > 0 && options.pluginPath.empty())
        return refuse("--plugin with no value: the path of a plug-in library is expected");
    if (app.count("--preview-dir") > 0) {
        if (options.previewDir.empty())
            return refuse("--preview-dir with no value: the folder for the previews is expected");
        options.preview = true;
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
