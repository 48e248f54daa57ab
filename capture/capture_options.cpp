#include "capture_options.h"

#include "config_file.h"
#include "install_dirs.h"
#include "output_pattern.h"
#include "version.h"

#include "host/base/text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <sstream>
#include <string_view>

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

// Where the camera's plug-in comes from, in the order the tool looks.
std::string PluginParagraph() {
    std::string text =
        std::string("\nThe camera is reached through its plug-in library, given with --plugin.\n"
                    "Without it, the virtual camera, ") +
        DefaultPluginFile + ", is looked for in this order:";
    const std::vector<std::string> places = host::PluginPlaces(DefaultPluginLayout());
    for (std::size_t i = 0; i < places.size(); ++i)
        text += "\n  " + std::to_string(i + 1) + ". " + places[i] + (i + 1 < places.size() ? ";" : ".");
    return text + "\nThe real camera's plug-in, libcorvane.so, is installed beside it.\n";
}

const char *const helpFooter = R"(
Each frame is exposed, read out and written as a 16-bit FITS file with the
values as the camera gives them: 0 to 4095 at binning 1; a binned pixel is the
on-chip sum of b x b pixels, up to 16380 at binning 2 and 16383 (the most the
camera sends) at binning 3 and 4, which SATURATE states. Frames are dated from
the plug-in's begin and end stamps in UTC. The camera counts exposures in whole
ticks of 3 ms; EXPTIME is the exposure it counted. --preview puts a PNG of each
frame in a folder preview/ beside the FITS files (or in --preview-dir), so that
a stacking program pointed at the frames finds FITS files only. Every frame's
file names are checked before its exposure. A file that already exists is
never replaced unless --overwrite is given, and then only a regular file.
Ctrl-C (or SIGTERM) aborts the exposure on the camera and writes nothing; a
second one ends the program at once.

Options are also read from a configuration file, so that the site, the
telescope and the delays are written once: $XDG_CONFIG_HOME/corvane/capture.ini
(when XDG_CONFIG_HOME is set), else ~/.config/corvane/capture.ini, or the file
--config names. One option a line, its long name without the dashes, as in
"site-lat = 48:51:24", "telescope = Newton 200/1000", "reading-delay = 4",
the value taken whole; --header a line each. An option on the command line
wins over the file's (for --header: all of the file's).

Angles: a plain number is decimal degrees (--ra 83.822, --dec -5.391); anything
else is sexagesimal, fields separated by ':' or blanks or marked with units
(--ra 05:35:17.3 or 5h35m17.3s, --dec "-05 23 28" or -5d23m28s); a
sexagesimal right ascension is in hours, every other angle in degrees. --ra
and --dec are J2000 and go together. The site's longitude is east positive.

--find-reading-delay takes two frames of the middle 64 x 64 pixels (or
--window) at the reference count, then one at 1, 2, 3, ... settle reads, each
compared with the reference by its median, spread and outliers and by values
the camera cannot give, and prints the table. It recommends the smallest
count above which every count tried matched, plus half of it (at least one) as
a margin, once that count itself matched. Cover the camera, or keep the scene
steady, while it runs.

Exit status: 0 when every frame was written (with --probe: the camera answered;
with --find-reading-delay: a count is recommended; with --loop: stopped by
Ctrl-C), 1 when a setting was refused or a frame failed, 2 for a bad command
line, 130 when interrupted.)";

// The configuration file's reading: one value a line, taken whole (blanks and
// commas belong to it: an angle "-05 23 28", a window "1,1,64,64"; so does
// '#'); a line that starts with '#' or ';' is a comment. Every line of one
// option counts, wherever it stands in the file: --header lines add up, and a
// single-valued option given twice is an error rather than a line dropped.
class OneValueALine : public CLI::ConfigBase {
  public:
    OneValueALine() {
        arrayDelimiter('\n');
        comment('\0');
    }
    std::vector<CLI::ConfigItem> from_config(std::istream &input) const override {
        std::vector<CLI::ConfigItem> merged;
        for (CLI::ConfigItem &item : CLI::ConfigBase::from_config(input)) {
            const auto same = std::find_if(merged.begin(), merged.end(), [&](const CLI::ConfigItem &earlier) {
                return earlier.name == item.name && earlier.parents == item.parents && item.name != "--";
            });
            if (same == merged.end())
                merged.push_back(std::move(item));
            else
                same->inputs.insert(same->inputs.end(), item.inputs.begin(), item.inputs.end());
        }
        return merged;
    }
};

bool HelpAsked(int argc, const char *const *argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help")
            return true;
    }
    return false;
}

} // namespace

std::vector<std::string> CaptureKeywordNames() {
    std::vector<std::string> names = host::CameraKeywordNames();
    for (const char *own : {"DATE", "CREATOR", "ROWSREAD"})
        names.emplace_back(own);
    return names;
}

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
    std::string exposureText = host::ShortestText(defaults.exposureSeconds);
    std::string binningText = std::to_string(defaults.binning);
    std::string emptyingText = host::ShortestText(defaults.emptyingDelaySeconds);
    std::string readingText = host::ShortestText(defaults.readingDelay);
    std::string countText = "1";
    std::string windowText;
    std::string typeText = "light";
    std::string versionText = std::string("corvane-capture ") + CaptureVersion;

    CLI::App app("Takes dated FITS images with a Corvane camera.", "corvane-capture");
    app.footer(PluginParagraph() + helpFooter);
    app.set_version_flag("--version", versionText);
    app.add_option("--plugin", options.pluginPath,
                   "camera plug-in library; a name without a slash is the file in the current directory "
                   "(default: the virtual camera, libcorvane-sim.so, found as said below)")
        ->type_name("PATH");
    app.add_option("--port", portText, "parallel port I/O base address, hex (0x...) or decimal")
        ->capture_default_str()
        ->type_name("ADDRESS");
    const host::CameraDescription camera; // the facts no entry reports: the tick and the longest count
    app.add_option("--exposure", exposureText,
                   "exposure time, " + host::ShortestText(camera.tickSeconds) +
                       " (one tick of the camera) to " + host::ShortestText(camera.longestExposureSeconds) +
                       "; counted in whole ticks")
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
                       host::ShortestText(host::LongestEmptyingDelaySeconds) +
                       " s; the exposure counts as begun after it")
        ->capture_default_str()
        ->type_name("SECONDS");
    app.add_option("--reading-delay", readingText,
                   "status reads that settle each nibble of a pixel during the readout, 1 to " +
                       host::ShortestText(host::LargestReadingDelay) +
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
    std::string intervalText;
    app.add_option("--interval", intervalText,
                   "time from the start of one frame to the start of the next, for a series or --loop; a "
                   "frame that takes longer is followed at once")
        ->type_name("SECONDS");
    app.add_flag(
        "--loop", options.loop,
        "framing and focus: frames until Ctrl-C, each refreshing the --loop-preview PNG and printing "
        "the half-flux radius (HFR) of its brightest stars; FITS files only when --output is given");
    app.add_option("--loop-preview", options.loopPreview,
                   "the PNG --loop refreshes, replaced at every frame (default: loop.png in the previews' "
                   "folder, preview/ or --preview-dir)")
        ->type_name("FILE");
    app.add_flag("--keep-partial", options.keepPartial,
                 "when a readout fails part way, keep the rows read in NAME.partial (a FITS file whose name "
                 "no stacking program takes for a frame; ROWSREAD says how many rows are valid, the rest "
                 "are 0)");
    app.add_flag("--find-reading-delay", options.findReadingDelay,
                 "find the smallest reading delay this PC, cable and camera read right, and recommend one "
                 "with a margin (see below); takes no frame to keep");
    std::string referenceText = std::to_string(options.delayReference);
    app.add_option("--delay-reference", referenceText,
                   "the reference count --find-reading-delay compares with; counts up to two thirds of it "
                   "are tried")
        ->capture_default_str()
        ->type_name("READS");

    // What the FITS header says of the observation.
    const char *const observation = "Observation (written into each FITS header)";
    std::string objectText, observerText, telescopeText, filterText, focalText, apertureText;
    std::string raText, decText, latitudeText, longitudeText, elevationText;
    std::vector<std::string> headerTexts;
    app.add_option("--object", objectText, "the object observed: OBJECT")
        ->type_name("NAME")
        ->group(observation);
    app.add_option("--observer", observerText, "who observed: OBSERVER")
        ->type_name("NAME")
        ->group(observation);
    app.add_option("--telescope", telescopeText, "the telescope or lens: TELESCOP")
        ->type_name("NAME")
        ->group(observation);
    app.add_option("--filter", filterText, "the filter in the light path: FILTER")
        ->type_name("NAME")
        ->group(observation);
    app.add_option("--focal-length", focalText, "focal length in millimetres: FOCALLEN")
        ->type_name("MM")
        ->group(observation);
    app.add_option("--aperture", apertureText, "aperture diameter in millimetres: APTDIA")
        ->type_name("MM")
        ->group(observation);
    app.add_option("--ra", raText,
                   "right ascension of the pointing, J2000: OBJCTRA (sexagesimal) and RA (degrees)")
        ->type_name("ANGLE")
        ->group(observation);
    app.add_option("--dec", decText, "declination of the pointing, J2000: OBJCTDEC and DEC")
        ->type_name("ANGLE")
        ->group(observation);
    app.add_option("--site-lat", latitudeText, "the site's latitude, north positive: SITELAT")
        ->type_name("ANGLE")
        ->group(observation);
    app.add_option("--site-long", longitudeText, "the site's longitude, east positive: SITELONG")
        ->type_name("ANGLE")
        ->group(observation);
    app.add_option("--site-elev", elevationText, "the site's elevation in metres above sea level: SITEELEV")
        ->type_name("METRES")
        ->group(observation);
    app.add_option("--header", headerTexts,
                   "a keyword of your own, repeatable: a number is written as a number, 'quoted' or other "
                   "text as a string; COMMENT=text and HISTORY=text add comment cards")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false)
        ->group(observation);

    // The user's own file is not named to CLI11 when help is asked, so that
    // --help (and the manual page made from it) states the rule rather than
    // one user's path.
    app.config_formatter(std::make_shared<OneValueALine>());
    app.allow_config_extras(CLI::config_extras_mode::error);
    const std::optional<std::string> configPath = HelpAsked(argc, argv) ? std::nullopt : DefaultConfigPath();
    app.set_config("--config", configPath.value_or(""),
                   "read options from this file instead of the user's (see below)")
        ->type_name("FILE");

    ParsedCommandLine parsed;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ConfigError &failure) {
        parsed.exitCode = 2;
        parsed.error = std::string("configuration file: ") + failure.what() +
                       " (each line is an option --help lists, its long name without the dashes)";
        return parsed;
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

    options.exposureGiven = app.count("--exposure") > 0;
    options.outputGiven = app.count("--output") > 0;
    if (const CLI::Option *config = app.get_config_ptr(); config != nullptr && config->count() > 0)
        options.configFile = config->as<std::string>();

    host::ObservationMetadata &metadata = options.metadata;
    const auto name = [&](const char *option, const std::string &value, std::optional<std::string> &field) {
        if (app.count(option) == 0)
            return true;
        if (value.empty()) {
            refusal = std::string(option) + " with no value: a name is expected";
            return false;
        }
        if (host::Refusal bad = host::RefuseFitsString(option, value)) {
            refusal = *bad;
            return false;
        }
        field = value;
        return true;
    };
    using AngleParser = std::optional<double> (*)(std::string_view, std::string &);
    const auto angle = [&](const char *option, const std::string &value, AngleParser parse,
                           std::optional<double> &field) {
        if (app.count(option) == 0)
            return true;
        std::string why;
        field = parse(value, why);
        if (!field)
            refusal = std::string(option) + ": " + why;
        return field.has_value();
    };
    const auto millimetres = [&](const char *option, const std::string &value, std::optional<double> &field) {
        if (app.count(option) == 0)
            return true;
        std::string why;
        field = host::ParseMillimetres(option, value, why);
        if (!field)
            refusal = why;
        return field.has_value();
    };
    if (!name("--object", objectText, metadata.object) ||
        !name("--observer", observerText, metadata.observer) ||
        !name("--telescope", telescopeText, metadata.telescope) ||
        !name("--filter", filterText, metadata.filter) ||
        !millimetres("--focal-length", focalText, metadata.focalLengthMm) ||
        !millimetres("--aperture", apertureText, metadata.apertureMm) ||
        !angle("--ra", raText, host::ParseRightAscension, metadata.raDegrees) ||
        !angle("--dec", decText, host::ParseDeclination, metadata.decDegrees) ||
        !angle("--site-lat", latitudeText, host::ParseSiteLatitude, metadata.siteLatitudeDegrees) ||
        !angle("--site-long", longitudeText, host::ParseSiteLongitude, metadata.siteLongitudeDegrees))
        return refuse(refusal);
    if (app.count("--site-elev") > 0) {
        metadata.siteElevationMetres = host::ParseSiteElevation(elevationText, refusal);
        if (!metadata.siteElevationMetres)
            return refuse("--site-elev: " + refusal);
    }
    if (metadata.raDegrees.has_value() != metadata.decDegrees.has_value())
        return refuse(std::string(metadata.raDegrees ? "--ra" : "--dec") +
                      " alone: a pointing takes both --ra and --dec");
    for (const std::string &header : headerTexts) {
        std::optional<host::UserCard> card = host::ParseHeaderOption(header, refusal);
        if (!card)
            return refuse(refusal);
        metadata.extra.push_back(std::move(*card));
    }
    if (!host::ObservationKeywords(metadata, CaptureKeywordNames(), refusal))
        return refuse("--header: " + refusal);

    if (app.count("--loop-preview") > 0 && options.loopPreview.empty())
        return refuse("--loop-preview with no value: the PNG file the loop refreshes is expected");
    if (app.count("--interval") > 0) {
        double interval = 0;
        if (!ParseReal(intervalText, interval))
            return refuse(number("--interval", intervalText, "a number of seconds"));
        if (!(interval > 0 && interval <= LongestIntervalSeconds))
            return refuse("--interval " + intervalText + ": more than 0 and up to " +
                          host::ShortestText(LongestIntervalSeconds) + " seconds is expected");
        if (options.count == 1 && !options.loop)
            return refuse("--interval " + intervalText +
                          " spaces the frames of a series: give --count or --loop");
        options.intervalSeconds = interval;
    }
    if (!ParseWhole(referenceText, options.delayReference))
        return refuse(number("--delay-reference", referenceText, "a whole number of status reads"));
    if (options.delayReference < 4 || options.delayReference > host::LargestReadingDelay)
        return refuse("--delay-reference " + referenceText + ": 4 to " +
                      host::ShortestText(host::LargestReadingDelay) + " settle reads is expected");

    // What does not go together.
    const auto conflict = [&](bool a, const char *first, bool b, const char *second) {
        if (a && b)
            refusal = std::string(first) + " and " + second + " do not go together";
        return a && b;
    };
    const bool series = app.count("--count") > 0;
    const bool interval = options.intervalSeconds.has_value();
    if (conflict(options.loop, "--loop", series, "--count (the loop runs until Ctrl-C)") ||
        conflict(options.loop, "--loop", options.probe, "--probe") ||
        conflict(options.findReadingDelay, "--find-reading-delay", options.probe, "--probe") ||
        conflict(options.findReadingDelay, "--find-reading-delay", options.loop, "--loop") ||
        conflict(options.findReadingDelay, "--find-reading-delay", series || interval,
                 "--count or --interval"))
        return refuse(refusal);

    std::string error;
    const std::optional<OutputPattern> pattern = OutputPattern::Parse(options.output, error);
    if (!pattern)
        return refuse(error);
    if (options.loop && options.outputGiven && !pattern->HasFrameNumber())
        return refuse("--output " + options.output +
                      " names one file but --loop takes a series: put %d or %03d in it for the frame number");
    if (options.count > 1 && !pattern->HasFrameNumber()) {
        return refuse("--output " + options.output + " names one file but --count " +
                      std::to_string(options.count) +
                      " takes a series: put %d or %03d in it for the frame number");
    }
    parsed.options = options;
    return parsed;
}

} // namespace corvane::capture
