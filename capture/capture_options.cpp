/*
 * Turns the command line and an optional configuration file into one checked CaptureOptions, or
 * into an exit code and a text for the user. ParseCommandLine declares the options on a CLI11 app
 * and parses argv; ApplyConfig then feeds the file's lines into the same app for the options argv
 * left out, so both sources pass the same conversions. Only after that are the values copied out,
 * compared with each other and parsed into the observation's metadata. The first refusal ends the
 * work with code 2. Limits that depend on the plug-in, such as the window's, are left to
 * CameraSession::Configure.
 */
#include "capture_options.h"

#include "config_file.h"
#include "install_dirs.h"
#include "output_pattern.h"
#include "version.h"

#include "host/base/text.h"
#include "host/cli/camera_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>

namespace corvane::capture {
namespace {

// Where the camera's plug-in comes from, in the order the tool looks.
std::string PluginParagraph() {
    // The places are numbered from 1, each ending with ';' and the last with '.'. They come from
    // PluginPlaces, so a change in the search order needs no change in this text.
    std::string text =
        std::string("\nThe camera is reached through its plug-in library, given with --plugin.\n"
                    "Without it, the virtual camera, ") +
        DefaultPluginFile + ", is looked for in this order:";
    const std::vector<std::string> places = host::PluginPlaces(DefaultPluginLayout());
    for (std::size_t i = 0; i < places.size(); ++i)
        text += "\n  " + std::to_string(i + 1) + ". " + places[i] + (i + 1 < places.size() ? ";" : ".");
    return text + "\nThe real camera's plug-in, libcorvane.so, is installed beside it.\n";
}

// Printed as typed: the text is a raw string joined to PluginParagraph, and its leading newline
// makes the blank line between them. Limits such as 0.003 s, 64 KiB and 48 x 48 are written out by
// hand here, so they have to be changed along with the code that applies them.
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
never replaced unless --overwrite is given, and then only a regular file. A
frame whose pixels no camera gives (all one value, or above the largest value)
is kept, but the run fails: the reading delay is too short, or no camera sends.
A bias is the shortest exposure, 0.003 s; a longer one is refused.

--output names each frame from its fields: {object} and {filter} (from --object
and --filter), {type} (light, dark, bias, flat), {exposure} (seconds, as
given), {bin} (2x2), {date} (the date the night began: the local date at the
noon before, local being the site's mean solar time from --site-long, else this
computer's time zone) and {n}, the frame number in three digits ({n:N}: N
digits; %d and %0Nd as well). A field's value keeps letters, digits and
"+-_." and turns anything else into '_', so it never changes the folder. A
numbered series goes on after the highest number already there with the same
fields, so no frame is ever replaced.
Ctrl-C (or SIGTERM) aborts the exposure on the camera and writes nothing; a
second one ends the program at once.

Options are also read from a configuration file, so that the site, the
telescope and the delays are written once: $XDG_CONFIG_HOME/corvane/capture.ini
(when XDG_CONFIG_HOME is set), else ~/.config/corvane/capture.ini, or the file
--config names. One option a line, its long name without the dashes, as in
"site-lat = 48:51:24", "telescope = Newton 200/1000", "reading-delay = 4",
the value taken whole; --header a line each; '#' or ';' starts a comment line;
a [capture] section line is taken, any other section refused. The file is a
regular file of at most 64 KiB, and its first bad line is refused with the
file's name and the line's number. An option on the command line wins over the
file's (for --header: all of the file's).

With the site (--site-lat, --site-long) and the pointing (--ra, --dec), each
frame gets OBJCTALT, OBJCTAZ and AIRMASS at mid-exposure, without refraction;
every frame gets JD and MJD-OBS (of DATE-OBS) and MJD-AVG (mid-exposure).

Angles: a plain number is decimal degrees (--ra 83.822, --dec -5.391); anything
else is sexagesimal, fields separated by ':' or blanks or marked with units
(--ra 05:35:17.3 or 5h35m17.3s, --dec "-05 23 28" or -5d23m28s); a
sexagesimal right ascension is in hours, every other angle in degrees. --ra
and --dec are J2000 and go together. The site's longitude is east positive.

--find-reading-delay takes two frames of the middle 64 x 64 pixels (or
--window, at least 48 x 48 binned pixels) at the reference count, then one at 1, 2, 3, ... settle reads, each
compared with the reference by its median, spread and outliers and by values
the camera cannot give, and prints the table. It recommends the smallest
count above which every count tried matched, plus half of it (at least one) as
a margin, once that count itself matched. Cover the camera, or keep the scene
steady, while it runs.

Exit status: 0 when every frame was written (with --probe: the camera answered;
with --find-reading-delay: a count is recommended; with --loop: stopped by
Ctrl-C), 1 when a setting was refused or a frame failed, 2 for a bad command
line, 130 when interrupted.)";

} // namespace

// ParseCommandLine hands this list to host::ObservationKeywords when it checks the user's cards. A
// keyword this tool comes to write by itself belongs here as well as where it is written.
std::vector<std::string> CaptureKeywordNames() {
    std::vector<std::string> names = host::CameraKeywordNames();
    for (const char *own : {"DATE", "CREATOR", "ROWSREAD"})
        names.emplace_back(own);
    return names;
}

// Checks the form only: four decimal integers with nothing around them, so "1,1,768,512" passes
// while "1, 1,768,512" (a blank) and "1,1,768" (no third comma) give nullopt. Range and order are
// left to the plug-in's setter, which CameraSession::Configure asks.
std::optional<host::Window> ParseWindow(const std::string &text) {
    int32_t values[4];
    std::string_view rest = text;
    for (int i = 0; i < 4; ++i) {
        // The fourth field takes all that is left, so in "1,2,3,4,5" it is "4,5" and fails the end
        // test below instead of losing the 5.
        const std::size_t comma = i < 3 ? rest.find(',') : rest.size();
        if (comma == std::string_view::npos)
            return std::nullopt;
        const std::string_view field = rest.substr(0, comma);
        const auto [end, status] = std::from_chars(field.data(), field.data() + field.size(), values[i]);
        // status tells of a field without digits or past 32 bits; the end pointer tells of
        // leftovers, as in 768px.
        if (field.empty() || status != std::errc() || end != field.data() + field.size())
            return std::nullopt;
        // There is no comma after the fourth field, and removing one character more than the view
        // holds is undefined.
        rest.remove_prefix(i < 3 ? comma + 1 : comma);
    }
    return host::Window{values[0], values[1], values[2], values[3]};
}

// The Linux loader looks for a name without a slash along its library path, not in the current
// directory; the prefix makes it a path. x.so becomes ./x.so, while lib/x.so and /opt/x.so stay as
// they are.
std::string PluginPathArgument(const std::string &text) {
    if (text.find('/') == std::string::npos)
        return "./" + text;
    return text;
}

namespace {

// --config FILE or --config=FILE on the command line: the file to read, if
// the user names one (the last one given wins, as for any option).
std::optional<std::string> ConfigArgument(int argc, const char *const *argv, bool &missingValue) {
    std::optional<std::string> path;
    missingValue = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // What follows a bare -- is not an option, even if it reads --config.
        if (argument == "--")
            break;
        if (argument == "--config") {
            if (i + 1 >= argc) {
                missingValue = true;
                return std::nullopt;
            }
            // Steps over the value too, so that the value itself is not looked at as an option.
            path = argv[++i];
        } else if (argument.starts_with("--config=")) {
            path = std::string(argument.substr(9));
        }
    }
    return path;
}

// The file's options that the command line does not give, each through the
// option's own conversion and checks, as if it had been typed; a
// single-valued option given twice in the file is refused with both lines.
// The values of one option are added together and converted once, so that a
// file of many lines of one option takes time in proportion to its lines.
// origins receives "FILE:LINE" of each value the file gives --header, in order.
std::string ApplyConfig(CLI::App &app, const ConfigRead &config, const std::string &path,
                        std::vector<std::string> &origins) {
    const auto at = [&](const ConfigLine &line) { return path + ":" + std::to_string(line.line); };
    // groupOf gives each option name its index in groups, which keeps the order of first
    // appearance: lines telescope, header, header make group 0 with one line and group 1 with two.
    // The groups point into config.lines, so config must stay unchanged until the end.
    std::map<std::string, std::size_t> groupOf;
    std::vector<std::pair<CLI::Option *, std::vector<const ConfigLine *>>> groups;
    for (const ConfigLine &line : config.lines) {
        CLI::Option *option = app.get_option_no_throw("--" + line.name);
        // These three exist on the app but make sense on the command line only: the file is
        // already chosen, and the other two print and end.
        if (option == nullptr || line.name == "config" || line.name == "help" || line.name == "version")
            return at(line) + ": no option --" + line.name +
                   " (each line is an option --help lists, its long name without the dashes)";
        // emplace leaves an existing entry alone, so groups.size() is taken as the index only for
        // a new name, and the push right after fills that very slot.
        const auto [group, first] = groupOf.emplace(line.name, groups.size());
        if (first)
            groups.push_back({option, {}});
        std::vector<const ConfigLine *> &lines = groups[group->second].second;
        // --header takes many values and passes; an option or flag of one value at most stops at
        // its second line. This runs before the command line is looked at, so a repeated line is
        // refused even where the command line would win.
        if (!lines.empty() && option->get_expected_max() <= 1)
            return at(line) + ": " + line.name + " is given on line " + std::to_string(lines.front()->line) +
                   " already; an option that takes one value is given once";
        lines.push_back(&line);
    }
    for (const auto &[option, lines] : groups) {
        if (option->count() > 0) // the command line's
            continue;
        for (const ConfigLine *line : lines) {
            // A stored result counts as given, so the app.count tests in ParseCommandLine see the
            // file's values just as typed ones.
            option->add_result(line->value);
            if (option->get_name() == "--header")
                origins.push_back(at(*line));
        }
        try {
            // Runs the checks and writes the converted value into the variable the option is bound
            // to. app.parse has already finished, so nothing else would do it for these values.
            option->run_callback();
        } catch (const CLI::Error &failure) {
            return at(*lines.front()) + ": " + failure.what();
        }
    }
    return {};
}

// The observation options and the keywords each one writes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> observationOptions = {{
    {"OBJECT", "--object"},
    {"OBSERVER", "--observer"},
    {"TELESCOP", "--telescope"},
    {"FILTER", "--filter"},
    {"FOCALLEN", "--focal-length"},
    {"APTDIA", "--aperture"},
    {"OBJCTRA", "--ra"},
    {"OBJCTDEC", "--dec"},
    {"RA", "--ra"},
    {"DEC", "--dec"},
    {"EQUINOX", "--ra and --dec"},
    {"SITELAT", "--site-lat"},
    {"SITELONG", "--site-long"},
    {"SITEELEV", "--site-elev"},
}};

} // namespace

// The order matters: declare, parse argv, merge the file, and only then copy and compare values,
// since a pair such as --ra and --dec may come half from each source. --help and --version leave
// through the parse error path with code 0. After a refusal the result carries a message and its
// options are not filled in.
ParsedCommandLine ParseCommandLine(int argc, const char *const *argv) {
    // The app keeps references to these variables and ApplyConfig writes through them after the
    // parse, so they must live until the file is merged and are not final before that.
    CaptureOptions options;
    const host::CameraDescription camera; // the facts no entry reports: the tick and the longest count
    host::cli::CameraOptionValues cameraValues;
    std::string windowText;
    std::string versionText = std::string("corvane-capture ") + CaptureVersion;
    std::string configText;

    CLI::App app("Takes dated FITS images with a Corvane camera.", "corvane-capture");
    app.footer(PluginParagraph() + helpFooter);
    app.set_version_flag("--version", versionText);
    const host::cli::CameraOptionHandles cameraOptions = host::cli::AddCameraOptions(
        app, cameraValues,
        {"camera plug-in library; a name without a slash is the file in the current directory "
         "(default: the virtual camera, libcorvane-sim.so, found as said below)",
         nullptr});
    // capture_default_str copies the present value into the help text, so the default must be in
    // options before this call.
    app.add_option("--exposure", options.camera.exposureSeconds,
                   "exposure time, " + host::ShortestText(camera.tickSeconds) +
                       " (one tick of the camera) to " + host::ShortestText(camera.longestExposureSeconds) +
                       "; counted in whole ticks (a bias: the shortest, when not given)")
        ->capture_default_str()
        ->type_name("SECONDS")
        ->check(host::cli::CheckedNumber<double>("a number of seconds", [camera](double seconds) {
            return host::RefuseExposure(camera, seconds);
        }));
    // No range is checked here: binning 7 gets as far as CameraSession::Configure, where the
    // plug-in decides and a refusal lists what it takes.
    app.add_option("--bin", options.camera.binning, "on-chip binning, the same in x and y: 1, 2, 3 or 4")
        ->capture_default_str()
        ->type_name("N")
        ->check(host::cli::CheckedNumber<int32_t>("a whole number", nullptr));
    // The text is kept and parsed a second time once the file is merged; the validator only turns
    // a bad form away early, an empty answer meaning accepted.
    app.add_option("--window", windowText,
                   "part of the sensor to read, in sensor pixels counted from 1, both ends included "
                   "(default: the whole sensor, 1,1,768,512)")
        ->type_name("X1,Y1,X2,Y2")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                return ParseWindow(text) ? std::string()
                                         : "\"" + text + "\": four whole numbers X1,Y1,X2,Y2 are expected";
            },
            "", ""));
    CLI::Option *countOption =
        app.add_option("--count", options.count, "frames in the series")
            ->capture_default_str()
            ->type_name("N")
            ->check(host::cli::CheckedNumber<int64_t>("a whole number", [](int64_t count) -> host::Refusal {
                if (count < 1)
                    return std::to_string(count) + ": a series has at least one frame";
                return std::nullopt;
            }));
    const std::map<std::string, host::FrameType> types = {{"light", host::FrameType::Light},
                                                          {"dark", host::FrameType::Dark},
                                                          {"bias", host::FrameType::Bias},
                                                          {"flat", host::FrameType::Flat}};
    // The transformer swaps the name for its enum value whatever its case, so DARK gives Dark.
    // default_str only sets what the help shows; the default in force is the one options.type
    // starts with.
    app.add_option("--type", options.type, "frame type written as IMAGETYP: light, dark, bias or flat")
        ->type_name("TYPE")
        ->default_str("light")
        ->transform(CLI::CheckedTransformer(types, CLI::ignore_case).description(""));
    app.add_option("--output", options.output,
                   "FITS file, or a pattern of the frame's fields: {object} {filter} {type} {exposure} {bin} "
                   "{date} and the frame number {n} (three digits; {n:N} N digits) or %d, %0Nd (see below)")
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
    CLI::Option *probeOption = app.add_flag(
        "--probe", options.probe,
        "list the parallel ports this system knows and whether this user may open them, then ask "
        "whether the camera answers on --port; takes no frame");
    // A variable of its own, so options.intervalSeconds is touched only when an interval was
    // given.
    double interval = 0;
    CLI::Option *intervalOption =
        app.add_option("--interval", interval,
                       "time from the start of one frame to the start of the next, for a series or --loop; a "
                       "frame that takes longer is followed at once")
            ->type_name("SECONDS")
            ->check(
                host::cli::CheckedNumber<double>("a number of seconds", [](double seconds) -> host::Refusal {
                    // Written as a negated range so that NaN, which fails both comparisons, is
                    // refused too.
                    if (!(seconds > 0 && seconds <= LongestIntervalSeconds))
                        return host::ShortestText(seconds) + ": more than 0 and up to " +
                               host::ShortestText(LongestIntervalSeconds) + " seconds is expected";
                    return std::nullopt;
                }));
    CLI::Option *loopOption = app.add_flag(
        "--loop", options.loop,
        "framing and focus: frames until Ctrl-C, each refreshing the --loop-preview PNG and printing "
        "the half-flux radius (HFR) of its brightest stars; FITS files only when --output is given");
    app.add_option("--loop-preview", options.loopPreview,
                   "the PNG --loop refreshes, replaced at every frame (default: loop.png in the previews' "
                   "folder, preview/ or --preview-dir); another file there is kept unless --overwrite")
        ->type_name("FILE");
    app.add_flag("--keep-partial", options.keepPartial,
                 "when a readout fails part way, keep the rows read in NAME.partial (a FITS file whose name "
                 "no stacking program takes for a frame; ROWSREAD says how many rows are valid, the rest "
                 "are 0)");
    CLI::Option *finderOption = app.add_flag(
        "--find-reading-delay", options.findReadingDelay,
        "find the smallest reading delay this PC, cable and camera read right, and recommend one "
        "with a margin (see below); takes no frame to keep");
    app.add_option("--delay-reference", options.delayReference,
                   "the reference count --find-reading-delay compares with; counts up to two thirds of it "
                   "are tried")
        ->capture_default_str()
        ->type_name("READS")
        ->check(host::cli::CheckedNumber<int32_t>(
            "a whole number of status reads", [](int32_t reads) -> host::Refusal {
                if (reads < 4 || reads > host::LargestReadingDelay)
                    return std::to_string(reads) + ": 4 to " + host::ShortestText(host::LargestReadingDelay) +
                           " settle reads is expected";
                return std::nullopt;
            }));
    // CLI11 records an exclusion on both options, so each pair is stated once. --interval stays
    // allowed with --loop, but not with --find-reading-delay.
    loopOption->excludes(countOption)->excludes(probeOption);
    finderOption->excludes(probeOption)
        ->excludes(loopOption)
        ->excludes(countOption)
        ->excludes(intervalOption);

    // What the FITS header says of the observation.
    const char *const observation = "Observation (written into each FITS header)";
    // Names and angles stay text at this stage; they are checked after the file is merged, by the
    // name and angle lambdas below.
    std::string objectText, observerText, telescopeText, filterText;
    std::string raText, decText, latitudeText, longitudeText;
    double focal = 0, aperture = 0, elevation = 0;
    std::vector<std::string> headerTexts;
    const auto millimetres =
        host::cli::CheckedNumber<double>("a number of millimetres", [](double mm) -> host::Refusal {
            if (!(mm > 0 && mm <= 100000))
                return host::ShortestText(mm) + ": millimetres, more than 0 and up to 100000, is expected";
            return std::nullopt;
        });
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
    app.add_option("--focal-length", focal, "focal length in millimetres: FOCALLEN")
        ->type_name("MM")
        ->check(millimetres)
        ->group(observation);
    app.add_option("--aperture", aperture, "aperture diameter in millimetres: APTDIA")
        ->type_name("MM")
        ->check(millimetres)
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
    app.add_option("--site-elev", elevation, "the site's elevation in metres above sea level: SITEELEV")
        ->type_name("METRES")
        ->check(host::cli::CheckedNumber<double>(
            "a number of metres",
            [](double metres) -> host::Refusal {
                if (!(metres >= -1000 && metres <= 10000))
                    return host::ShortestText(metres) +
                           ": metres above sea level, -1000 to 10000, is expected";
                return std::nullopt;
            }))
        ->group(observation);
    // Without allow_extra_args(false) an option bound to a vector would also swallow the words
    // after its value; each KEY=VALUE needs its own --header.
    app.add_option("--header", headerTexts,
                   "a keyword of your own, repeatable: a number is written as a number, 'quoted' or other "
                   "text as a string; COMMENT=text and HISTORY=text add comment cards")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false)
        ->group(observation);
    // Declared so that the parse accepts it and the help lists it; the path itself is taken from
    // argv by ConfigArgument.
    app.add_option("--config", configText, "read options from this file instead of the user's (see below)")
        ->type_name("FILE");

    ParsedCommandLine parsed;
    const auto refuse = [&](const std::string &message) {
        parsed.exitCode = 2;
        parsed.error = message;
        return parsed;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &failure) {
        std::ostringstream out;
        std::ostringstream err;
        // CLI11 reports --help and --version as exceptions as well; exit writes their text to out
        // and returns 0, and writes real errors to err. Its other codes are all turned into 2.
        const int code = app.exit(failure, out, err);
        parsed.exitCode = code == 0 ? 0 : 2;
        parsed.output = out.str();
        parsed.error = err.str();
        return parsed;
    }

    // The configuration file: the one --config names, else the user's own if
    // there is one. Its options come after the command line's, which win.
    bool configWithoutValue = false;
    // Reached only after a good parse, so --help or a bad option ends the run before a
    // configuration file is read.
    const std::optional<std::string> named = ConfigArgument(argc, argv, configWithoutValue);
    std::optional<std::string> configPath = named;
    if (!configPath) {
        configPath = DefaultConfigPath();
        // Having no file of one's own is normal, so a default path with nothing there is dropped;
        // a path named by the user is kept and left to ReadConfigFile.
        if (configPath && !std::filesystem::exists(*configPath))
            configPath.reset();
    }
    std::vector<std::string> headerOrigins; // where each --header value stands in the file, if there
    if (configPath) {
        const ConfigRead config = ReadConfigFile(*configPath);
        if (!config.error.empty())
            return refuse("configuration file " + config.error);
        if (const std::string error = ApplyConfig(app, config, *configPath, headerOrigins); !error.empty())
            return refuse("configuration file " + error);
        options.configFile = *configPath;
    }

    // Copied only now, because the file's values reach cameraValues through ApplyConfig.
    options.camera.port = cameraValues.port;
    options.camera.emptyingDelaySeconds = cameraValues.emptyingDelaySeconds;
    options.camera.readingDelay = cameraValues.readingDelay;
    options.pluginPath = cameraValues.pluginPath;
    // Without the option no window is set here, and CameraSession::Configure takes an unset one as
    // the whole sensor.
    if (app.count("--window") > 0)
        options.camera.window = ParseWindow(windowText);
    if (app.count("--preview-dir") > 0) {
        if (options.previewDir.empty())
            return refuse("--preview-dir with no value: the folder for the previews is expected");
        options.preview = true;
    }
    // The values alone cannot tell a default from the same thing typed; the bias rule and the
    // --loop rule below need to know.
    options.exposureGiven = app.count("--exposure") > 0;
    options.outputGiven = app.count("--output") > 0;
    if (cameraOptions.plugin->count() > 0 && options.pluginPath.empty())
        return refuse("--plugin with no value: the path of a plug-in library is expected");

    // A bias is the shortest exposure the camera takes: only its read-out and
    // bias level are in it. A longer one asked for is a dark, and refused.
    if (options.type == host::FrameType::Bias) {
        // The counted time is compared, not the typed one: 0.003 s is one tick and passes, 0.3 s
        // is 100 ticks and is refused with --type dark suggested.
        if (!options.exposureGiven)
            options.camera.exposureSeconds = camera.tickSeconds;
        else if (host::CountedExposureSeconds(camera, options.camera.exposureSeconds) > camera.tickSeconds)
            return refuse("--type bias --exposure " + host::ShortestText(options.camera.exposureSeconds) +
                          ": a bias is the shortest exposure, " + host::ShortestText(camera.tickSeconds) +
                          " s; leave out --exposure, or take a dark (--type dark) for a longer one");
    }

    host::ObservationMetadata &metadata = options.metadata;
    std::string refusal;
    // True means go on, also when the option is absent, in which case field stays unset. On
    // failure the reason is left in refusal for the caller to return.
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
    // Same contract as name, with the parser's reason put behind the option's name. Right
    // ascension 05:35:17.3 is in hours: (5 + 35/60 + 17.3/3600) x 15 gives 83.822 degrees.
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
    // The chain stops at the first failure, so refusal holds that option's reason and no later one
    // replaces it.
    if (!name("--object", objectText, metadata.object) ||
        !name("--observer", observerText, metadata.observer) ||
        !name("--telescope", telescopeText, metadata.telescope) ||
        !name("--filter", filterText, metadata.filter) ||
        !angle("--ra", raText, host::ParseRightAscension, metadata.raDegrees) ||
        !angle("--dec", decText, host::ParseDeclination, metadata.decDegrees) ||
        !angle("--site-lat", latitudeText, host::ParseSiteLatitude, metadata.siteLatitudeDegrees) ||
        !angle("--site-long", longitudeText, host::ParseSiteLongitude, metadata.siteLongitudeDegrees))
        return refuse(refusal);
    if (app.count("--focal-length") > 0)
        metadata.focalLengthMm = focal;
    if (app.count("--aperture") > 0)
        metadata.apertureMm = aperture;
    // 0 m is a real elevation, so presence is judged by count and not by the value.
    if (app.count("--site-elev") > 0)
        metadata.siteElevationMetres = elevation;
    if (metadata.raDegrees.has_value() != metadata.decDegrees.has_value())
        return refuse(std::string(metadata.raDegrees ? "--ra" : "--dec") +
                      " alone: a pointing takes both --ra and --dec");
    for (std::size_t i = 0; i < headerTexts.size(); ++i) {
        const std::string from =
            i < headerOrigins.size() ? "configuration file " + headerOrigins[i] + ": " : "";
        std::optional<host::UserCard> card = host::ParseHeaderOption(headerTexts[i], refusal);
        if (!card)
            return refuse(from + refusal);
        // These keywords are refused whether or not their option was given, so that each has one
        // source. RA=83.8 is turned away with a pointer to --ra.
        for (const auto &[key, option] : observationOptions) {
            if (card->key == key)
                return refuse(from + "--header " + card->key + ": header keyword " + card->key +
                              " has its own setting: " + std::string(option));
        }
        metadata.extra.push_back(std::move(*card));
    }
    // Looks at all the cards together, along with the keywords the camera and this tool write; the
    // result serves only as a yes or no here.
    if (!host::ObservationKeywords(metadata, CaptureKeywordNames(), refusal))
        return refuse("--header: " + refusal);

    if (app.count("--loop-preview") > 0 && options.loopPreview.empty())
        return refuse("--loop-preview with no value: the PNG file the loop refreshes is expected");
    if (intervalOption->count() > 0) {
        // A count of 1 has no second frame to space, whether it was typed or not; --loop goes on
        // until it is stopped, so it qualifies.
        if (options.count == 1 && !options.loop)
            return refuse("--interval " + host::ShortestText(interval) +
                          " spaces the frames of a series: give --count or --loop");
        options.intervalSeconds = interval;
    }

    std::string error;
    // Parsed here only to refuse a bad pattern early and to ask for a frame number; the options
    // keep the text.
    const std::optional<OutputPattern> pattern = OutputPattern::Parse(options.output, error);
    if (!pattern)
        return refuse(error);
    // A loop without --output writes no FITS files, so a default name without a number does not
    // matter then.
    if (options.loop && options.outputGiven && !pattern->HasFrameNumber())
        return refuse("--output " + options.output +
                      " names one file but --loop takes a series: put {n}, %d or %03d in it for the frame "
                      "number");
    // Here the default name counts too, since the series writes its files under it. With --count
    // 5, m42.fits is refused and m42-{n}.fits passes.
    if (options.count > 1 && !pattern->HasFrameNumber()) {
        return refuse("--output " + options.output + " names one file but --count " +
                      std::to_string(options.count) +
                      " takes a series: put {n}, %d or %03d in it for the frame number");
    }
    // The one place where the options enter the result; each earlier return leaves them unfilled.
    parsed.options = options;
    return parsed;
}

} // namespace corvane::capture
