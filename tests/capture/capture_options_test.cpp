/*
 * Checks how the capture tool turns its command line and configuration file into options, or into
 * a refusal with a message and an exit code. The tests go through Parse, which supplies the
 * program name, and look at the result: options are present when the line was accepted, and absent
 * with code 2 for a mistake or 0 for help. The ConfigurationFile tests write files into a
 * temporary directory and name them with --config. All of them share the process environment,
 * where XDG_CONFIG_HOME points to a place without a file; the one test that changes it puts it
 * back.
 */
#include "capture_options.h"

#include "config_file.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <sys/stat.h>

namespace corvane::capture {
namespace {

// No configuration file of the user running the tests reaches them: under
// /dev/null nothing can exist.
const bool userConfigurationHidden = setenv("XDG_CONFIG_HOME", "/dev/null/none", 1) == 0;

// The vector is taken by value so that the program name can go in front, where a parser expects
// argv[0]; Parse({}) thus passes a count of 1. There is no null pointer after the last argument as
// there is in main's argv, so the count is the only mark of the end.
ParsedCommandLine Parse(std::vector<const char *> arguments) {
    arguments.insert(arguments.begin(), "corvane-capture");
    return ParseCommandLine(static_cast<int>(arguments.size()), arguments.data());
}

TEST(CaptureOptions, WindowOfFourWholeNumbers) {
    const auto window = ParseWindow("10,20,300,400");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->x1, 10);
    EXPECT_EQ(window->y1, 20);
    EXPECT_EQ(window->x2, 300);
    EXPECT_EQ(window->y2, 400);
    // Out-of-range values are the camera's to refuse; only the form is checked here.
    EXPECT_TRUE(ParseWindow("0,-1,769,513"));
    // One fault of form in each: three numbers, five numbers, an empty last one, a letter, the
    // wrong separator, a fraction, and a number too large for 32 bits.
    for (const char *text : {"1,1,768", "1,1,768,512,1", "1,1,768,", "a,1,768,512", "1;1;768;512",
                             "1,1,7.5,512", "1,1,768,99999999999"})
        EXPECT_FALSE(ParseWindow(text)) << text;
}

TEST(CaptureOptions, DefaultsAndValues) {
    const ParsedCommandLine defaults = Parse({});
    ASSERT_TRUE(defaults.options) << defaults.error;
    // The expected values come from a default CameraSettings and not from literals, so the test
    // holds the command line to the library's defaults, whatever they are.
    const host::CameraSettings settings;
    EXPECT_EQ(defaults.options->camera.port, settings.port);
    EXPECT_EQ(defaults.options->camera.exposureSeconds, settings.exposureSeconds);
    EXPECT_EQ(defaults.options->camera.binning, settings.binning);
    EXPECT_EQ(defaults.options->camera.emptyingDelaySeconds, settings.emptyingDelaySeconds);
    EXPECT_EQ(defaults.options->camera.readingDelay, settings.readingDelay);
    EXPECT_FALSE(defaults.options->camera.window);
    EXPECT_EQ(defaults.options->count, 1);
    EXPECT_EQ(defaults.options->type, host::FrameType::Light);
    EXPECT_TRUE(defaults.options->pluginPath.empty());

    const ParsedCommandLine given =
        Parse({"--port", "0x278", "--exposure", "2.5", "--bin", "3", "--window", "1,2,3,4", "--type", "Dark",
               "--count", "4", "--output", "d-%02d.fits", "--preview", "--overwrite", "--quiet"});
    ASSERT_TRUE(given.options) << given.error;
    EXPECT_EQ(given.options->camera.port, 0x278);
    // Compared without a tolerance, which is sound because 2.5 has an exact binary form.
    EXPECT_EQ(given.options->camera.exposureSeconds, 2.5);
    EXPECT_EQ(given.options->camera.binning, 3);
    EXPECT_EQ(given.options->camera.window->y2, 4);
    EXPECT_EQ(given.options->type, host::FrameType::Dark);
    EXPECT_EQ(given.options->count, 4);
    EXPECT_FALSE(given.options->probe);
    EXPECT_TRUE(Parse({"--probe", "--port", "0x3bc"}).options->probe);
    // 3000000000 is above 2147483647, the largest signed 32-bit value, so the count has to be held
    // in a wider type. The name needs its %d because a series with one fixed name is refused.
    EXPECT_EQ(Parse({"--count", "3000000000", "--output", "f%d.fits"}).options->count, 3000000000);
    EXPECT_EQ(given.options->output, "d-%02d.fits");
    EXPECT_TRUE(given.options->preview && given.options->overwrite && given.options->quiet);
    const ParsedCommandLine previews = Parse({"--preview-dir", "quicklook"});
    EXPECT_TRUE(previews.options->preview) << "--preview-dir implies --preview";
    EXPECT_EQ(previews.options->previewDir, "quicklook");
}

TEST(CaptureOptions, BadCommandLinesExitWithTwo) {
    // An empty value is refused for text options as well as for numbers. The list also has an
    // option whose value is missing altogether, an unknown option, a pattern with %s where a frame
    // number belongs, and a series of 3 frames that would share one file name.
    const std::vector<std::vector<const char *>> cases = {
        {"--port", "lpt1"},
        {"--port", ""},
        {"--window", "1,1,768"},
        {"--window", ""},
        {"--count", "0"},
        {"--count", ""},
        {"--count", "1.5"},
        {"--type", "science"},
        {"--exposure", "long"},
        {"--exposure", ""},
        {"--bin", ""},
        {"--bin", "2x"},
        {"--emptying-delay", ""},
        {"--reading-delay", ""},
        {"--plugin", ""},
        {"--preview-dir", ""},
        {"--bin"},
        {"--no-such-option"},
        {"--output", "x%s.fits"},
        {"--count", "3", "--output", "one.fits"},
    };
    for (const auto &arguments : cases) {
        const ParsedCommandLine parsed = Parse(arguments);
        // Names the case in a failure by its first option and value only, so the last one shows as
        // "--count 3".
        const std::string what = std::string(arguments[0]) + " " + (arguments.size() > 1 ? arguments[1] : "");
        EXPECT_FALSE(parsed.options) << what;
        EXPECT_EQ(parsed.exitCode, 2) << what;
        EXPECT_FALSE(parsed.error.empty()) << what;
    }
    // Position 0 means that the message starts with the option's name; a message without the text
    // gives npos and fails as well.
    EXPECT_EQ(Parse({"--exposure", ""}).error.find("--exposure: no value; a number of seconds is expected"),
              0u);
}

// Every number is read one way: the same text is taken, or refused as no
// number, by every option that takes a number of its kind (values all in
// each option's range once read).
TEST(CaptureOptions, EveryNumberIsReadOneWay) {
    const std::vector<const char *> realOptions = {"--exposure",  "--focal-length",   "--aperture",
                                                   "--site-elev", "--emptying-delay", "--reading-delay",
                                                   "--interval"};
    // The value 4 suits all three: it is the smallest that --delay-reference is shown to take,
    // since 3 is refused in another test.
    const std::vector<const char *> wholeOptions = {"--bin", "--count", "--delay-reference"};
    struct Case {
        const char *text;
        bool real;  // read as a real number
        bool whole; // read as a whole number (in range for the whole options: 4)
    };
    // Blanks and a plus sign are taken before the number, but nothing may follow it. "4.0" and
    // "4e0" are real numbers only, even though their value is whole. "inf" and "nan" are refused
    // although strtod would read them.
    const Case cases[] = {
        {"4", true, true},     {" 4", true, true},    {"+4", true, true},    {"4.0", true, false},
        {"4e0", true, false},  {"4 ", false, false},  {"4,0", false, false}, {"four", false, false},
        {"inf", false, false}, {"nan", false, false}, {"4s", false, false},  {"", false, false},
    };
    for (const Case &c : cases) {
        for (const char *option : realOptions) {
            // --interval is refused without --count or --loop, and a count of 2 needs a numbered
            // name. The same extra arguments go with each option, so a refusal can only come from
            // the text under test.
            std::vector<const char *> arguments = {option, c.text, "--count", "2", "--output", "f%d.fits"};
            const ParsedCommandLine parsed = Parse(arguments);
            EXPECT_EQ(parsed.options.has_value(), c.real)
                << option << " \"" << c.text << "\": " << parsed.error;
        }
        for (const char *option : wholeOptions) {
            // No --count is added here because --count is itself one of the options under test;
            // with the value 4 it needs the numbered name.
            std::vector<const char *> arguments = {option, c.text, "--output", "f%d.fits"};
            const ParsedCommandLine parsed = Parse(arguments);
            EXPECT_EQ(parsed.options.has_value(), c.whole)
                << option << " \"" << c.text << "\": " << parsed.error;
        }
    }
}

// A name without a slash gets "./" in front because dlopen would look for it in the library search
// path and not in the current directory. Names that hold a slash already are paths and stay as
// they are.
TEST(CaptureOptions, PluginNamedWithoutASlashIsInTheCurrentDirectory) {
    EXPECT_EQ(PluginPathArgument("libcorvane.so"), "./libcorvane.so");
    EXPECT_EQ(PluginPathArgument("lib/libcorvane.so"), "lib/libcorvane.so");
    EXPECT_EQ(PluginPathArgument("/usr/lib/corvane/libcorvane.so"), "/usr/lib/corvane/libcorvane.so");
}

// Options are absent here although nothing failed, so their absence alone is no sign of an error:
// the exit code tells the two apart. The help text comes in output, not in error.
TEST(CaptureOptions, HelpExitsWithZero) {
    const ParsedCommandLine parsed = Parse({"--help"});
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exitCode, 0);
    EXPECT_NE(parsed.output.find("--reading-delay"), std::string::npos);
}

TEST(CaptureOptions, ObservationMetadataIsCheckedAsItIsRead) {
    // The constant is true only if setenv succeeded. Without that, a configuration file of the
    // user could add values to the ones compared below.
    ASSERT_TRUE(userConfigurationHidden);
    const ParsedCommandLine parsed =
        Parse({"--object",           "M42",        "--observer", "O'Brien",        "--telescope",
               "Newton 200/1000",    "--filter",   "Ha",         "--focal-length", "1000",
               "--aperture",         "203.2",      "--ra",       "05:35:17.3",     "--dec",
               "-05 23 28",          "--site-lat", "48:51:24",   "--site-long",    "350",
               "--site-elev",        "35",         "--header",   "FOCUSPOS=1.25",  "--header",
               "HISTORY=first light"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const host::ObservationMetadata &m = parsed.options->metadata;
    EXPECT_EQ(m.object, "M42");
    EXPECT_EQ(m.observer, "O'Brien");
    EXPECT_EQ(m.telescope, "Newton 200/1000");
    EXPECT_EQ(m.filter, "Ha");
    EXPECT_EQ(m.focalLengthMm, 1000);
    // No tolerance: the text has to be read as the same double that the compiler makes of the
    // literal.
    EXPECT_EQ(m.apertureMm, 203.2);
    // Right ascension is given in hours and kept in degrees: 5 + 35/60 + 17.3/3600 = 5.588139
    // hours, times 15 is 83.822083.
    EXPECT_NEAR(*m.raDegrees, 83.822083, 1e-6);
    // The minus sign covers the minutes and seconds too: -(5 + 23/60 + 28/3600) = -5.391111.
    // Blanks separate the parts as well as colons do.
    EXPECT_NEAR(*m.decDegrees, -5.391111, 1e-6);
    EXPECT_NEAR(*m.siteLatitudeDegrees, 48.856667, 1e-6);
    // A longitude above 180 is brought round by a full turn: 350 - 360 = -10.
    EXPECT_EQ(m.siteLongitudeDegrees, -10);
    EXPECT_EQ(m.siteElevationMetres, 35);
    // Repeated --header options add up in the order given, each split into key and value at the
    // equals sign.
    ASSERT_EQ(m.extra.size(), 2u);
    EXPECT_EQ(m.extra[0].key, "FOCUSPOS");
    EXPECT_EQ(m.extra[1].value, "first light");
}

TEST(CaptureOptions, RefusalsOfTheObservationAndOfWhatDoesNotGoTogether) {
    struct Case {
        std::vector<const char *> arguments;
        // A fragment that the error must contain, so the rest of the wording may change without
        // breaking the test.
        const char *says;
    };
    // The telescope's name has 73 characters, over the 68 that a quoted FITS value has room for in
    // one card. A header key is refused when the tool writes it itself, when it describes the
    // file's structure, when an option exists for it, or when it is given twice, where "A" and "a"
    // count as the same key. AIRMASS is refused here because site and pointing are both given; a
    // configuration test below gives it with a site alone, and there it is taken.
    const Case cases[] = {
        {{"--object", ""}, "--object with no value"},
        {{"--object", "J\xC3\xB6rg"}, "printable ASCII"},
        {{"--telescope", "a very long name of a telescope that goes on and on and on past what fits"}, "68"},
        {{"--focal-length", "0"}, "--focal-length"},
        {{"--aperture", "wide"}, "--aperture"},
        {{"--ra", "25:00:00", "--dec", "0"}, "--ra: right ascension \"25:00:00\""},
        {{"--ra", "10"}, "--ra alone"},
        {{"--dec", "10"}, "--dec alone"},
        {{"--site-lat", "91"}, "--site-lat"},
        {{"--site-long", "400"}, "--site-long"},
        {{"--site-elev", "12km"}, "--site-elev"},
        {{"--header", "NOEQUALS"}, "KEY=VALUE"},
        {{"--header", "EXPTIME=3"}, "EXPTIME is written from the camera"},
        {{"--header", "CREATOR=me"}, "CREATOR is written from the camera"},
        {{"--header", "NAXIS1=3"}, "structure"},
        {{"--header", "FILTER=R"}, "--filter"},
        {{"--ra", "10", "--dec", "10", "--site-lat", "45", "--site-long", "5", "--header", "AIRMASS=1"},
         "AIRMASS is computed for each frame from the site and the pointing"},
        {{"--header", "A=1", "--header", "a=2"}, "twice"},
        {{"--interval", "0", "--count", "3", "--output", "f%d.fits"}, "--interval: 0"},
        {{"--interval", "2"}, "give --count or --loop"},
        {{"--loop", "--count", "3", "--output", "f%d.fits"}, "excludes"},
        {{"--loop", "--output", "one.fits"}, "--loop takes a series"},
        {{"--find-reading-delay", "--loop"}, "excludes"},
        {{"--find-reading-delay", "--probe"}, "excludes"},
        {{"--find-reading-delay", "--count", "2", "--output", "f%d.fits"}, "excludes"},
        {{"--type", "bias", "--exposure", "1"}, "a bias is the shortest exposure"},
        {{"--delay-reference", "3"}, "--delay-reference"},
        {{"--delay-reference", "1001"}, "--delay-reference"},
    };
    for (const Case &c : cases) {
        const ParsedCommandLine parsed = Parse(c.arguments);
        EXPECT_FALSE(parsed.options) << c.arguments[0];
        EXPECT_EQ(parsed.exitCode, 2) << c.arguments[0];
        EXPECT_NE(parsed.error.find(c.says), std::string::npos) << parsed.error;
    }
}

// Covers the flags that tell a value the user gave from a default: outputGiven and exposureGiven
// stay false until the option is on the line, even where the option has a default value.
TEST(CaptureOptions, SeriesLoopAndFinderOptions) {
    const ParsedCommandLine series = Parse({"--count", "3", "--interval", "2.5", "--output", "f%d.fits"});
    ASSERT_TRUE(series.options) << series.error;
    EXPECT_EQ(series.options->intervalSeconds, 2.5);
    EXPECT_FALSE(series.options->loop);

    // A loop needs no --output, and then makes no series of files; when one is given it has to be
    // a numbered pattern, as the refusal of "one.fits" with --loop shows.
    const ParsedCommandLine loop = Parse({"--loop", "--bin", "2", "--loop-preview", "focus.png"});
    ASSERT_TRUE(loop.options) << loop.error;
    EXPECT_TRUE(loop.options->loop);
    EXPECT_FALSE(loop.options->outputGiven); // no FITS files in the loop
    EXPECT_EQ(loop.options->loopPreview, "focus.png");
    EXPECT_TRUE(Parse({"--loop", "--output", "focus-%03d.fits"}).options->outputGiven);

    const ParsedCommandLine finder = Parse({"--find-reading-delay"});
    ASSERT_TRUE(finder.options) << finder.error;
    EXPECT_TRUE(finder.options->findReadingDelay);
    EXPECT_FALSE(finder.options->exposureGiven);
    EXPECT_EQ(finder.options->delayReference, 100);
    EXPECT_TRUE(Parse({"--find-reading-delay", "--exposure", "0.1"}).options->exposureGiven);
    EXPECT_TRUE(Parse({"--keep-partial"}).options->keepPartial);
}

// Google Test builds a new fixture for each test, so no test sees a file that another one wrote.
class ConfigurationFile : public ::testing::Test {
  protected:
    // Writes over the previous file, which lets a loop of cases use one name, the "capture.ini"
    // that the expected messages quote. The stream is a temporary and closes at the end of its
    // statement, so the text is on disk before Parse opens it. Null bytes in the text are written
    // too.
    std::string Write(const std::string &text) {
        const std::string path = directory_ / "capture.ini";
        std::ofstream(path) << text;
        return path;
    }
    testing::TempDir directory_;
};

TEST_F(ConfigurationFile, ValuesAreTakenWholeAndTheCommandLineWins) {
    // The "#2" belongs to the telescope's name, as a comment has to start its line. "header =
    // AIRMASS=1.25" is split at the first equals sign and the rest is the value, and the quotes
    // around the SEEING entry are taken off.
    const std::string path = Write("# the site, once\n"
                                   "site-lat = 48:51:24\n"
                                   "site-long = -2 21 05\n"
                                   "telescope = Newton 200/1000 #2\n"
                                   "window = 1,1,64,64\n"
                                   "header = AIRMASS=1.25\n"
                                   "reading-delay = 4\n"
                                   "header = \"SEEING=good enough\"\n"
                                   "exposure = 0.5\n");
    const ParsedCommandLine parsed = Parse({"--config", path.c_str(), "--exposure", "2"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const CaptureOptions &o = *parsed.options;
    // The minus sign again covers all three parts, giving about -2.351389.
    EXPECT_NEAR(*o.metadata.siteLongitudeDegrees, -(2 + 21 / 60.0 + 5 / 3600.0), 1e-9);
    EXPECT_EQ(o.metadata.telescope, "Newton 200/1000 #2");
    EXPECT_EQ(o.camera.window, (host::Window{1, 1, 64, 64}));
    EXPECT_EQ(o.camera.readingDelay, 4);
    EXPECT_EQ(o.camera.exposureSeconds, 2); // the command line's
    ASSERT_EQ(o.metadata.extra.size(), 2u); // header lines add up, wherever they are
    EXPECT_EQ(o.metadata.extra[1].value, "good enough");
    EXPECT_EQ(o.configFile, path);

    // --header on the command line takes the place of the file's.
    const ParsedCommandLine replaced = Parse({"--config", path.c_str(), "--header", "NOTE=x"});
    ASSERT_TRUE(replaced.options) << replaced.error;
    // One entry and not three: both header lines of the file give way as a group, not key by key.
    ASSERT_EQ(replaced.options->metadata.extra.size(), 1u);
    EXPECT_EQ(replaced.options->metadata.extra[0].key, "NOTE");
}

TEST_F(ConfigurationFile, WhatTheFileCannotSay) {
    struct Case {
        std::string text;
        const char *says;
    };
    // Messages give the line of the entry at fault, counting blank lines, comments and section
    // headers, and a repeated header is reported at its own line. The text with a null byte is
    // built with an explicit length, as a plain C string would end at that byte. The last text is
    // 13 bytes over the limit, and its filler is a comment, so its size is the only ground for
    // refusal.
    const Case cases[] = {
        {"bogus = 1\n", "capture.ini:1: no option --bogus"},
        {"telescope = A\n\ntelescope = B\n", "capture.ini:3: telescope is given on line 1 already"},
        {"site-lat = 95\n", "--site-lat"},
        {"header = EXPTIME=1\n", "EXPTIME"},
        {"# site\n[capture]\nexposure = soon\n", "capture.ini:3: --exposure: \"soon\" is not a number"},
        {"[observatory]\nsite-lat = 45\n", "capture.ini:1: section [observatory]"},
        {"exposure\n", "capture.ini:1: \"exposure\" is not \"option = value\""},
        {"Site Lat = 45\n", "capture.ini:1: \"Site Lat\" is not an option name"},
        {"bin = 2\nbin = 3\n", "capture.ini:2: bin is given on line 1"},
        {std::string("site-lat = 45\nobserver = a\0b\n", 30), "capture.ini:2: holds the byte 0x00"},
        {"count = 0\n", "capture.ini:1: --count: 0: a series has at least one frame"},
        {"header = A=1\n# a note\nheader = NOEQUALS\n",
         "capture.ini:3: --header NOEQUALS: KEY=VALUE is expected"},
        {"header = A=1\nheader = OBJECT=M42\n", "capture.ini:2: --header OBJECT"},
        {"config = other.ini\n", "capture.ini:1: no option --config"},
        {"exposure = 1\n" + std::string(LargestConfigBytes, '#'), "larger than"},
    };
    for (const Case &c : cases) {
        const std::string path = Write(c.text);
        const ParsedCommandLine parsed = Parse({"--config", path.c_str()});
        EXPECT_FALSE(parsed.options) << c.text;
        EXPECT_EQ(parsed.exitCode, 2) << c.text;
        EXPECT_NE(parsed.error.find(c.says), std::string::npos) << parsed.error;
    }
    // A file named with --config must exist, whereas the user's own file may be missing, as it is
    // in the tests that do not name one.
    const std::string missing = directory_ / "missing.ini";
    EXPECT_EQ(Parse({"--config", missing.c_str()}).exitCode, 2);
}

// What is no configuration file is refused before anything of it is read: a
// device that never ends, a folder, a FIFO no one writes to.
TEST_F(ConfigurationFile, OnlyARegularFileIsRead) {
    // Opening a FIFO to read normally blocks until a writer comes, so a parser that simply opened
    // the path would hang here and not fail.
    const std::string fifo = directory_ / "fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = directory_.Path().string();
    for (const std::string &path : {std::string("/dev/zero"), folder, fifo}) {
        const ParsedCommandLine parsed = Parse({"--config", path.c_str()});
        EXPECT_EQ(parsed.exitCode, 2) << path;
        EXPECT_NE(parsed.error.find(path + ": not a regular file"), std::string::npos) << parsed.error;
    }
}

// A section of this tool's own, blank lines, comments and a trailing line
// without its line break are all taken; the line numbers of an error count them.
TEST_F(ConfigurationFile, TheCaptureSectionIsTaken) {
    // Mixes CRLF and LF line ends, and puts blanks around "bin = 2", none of which may end up in a
    // value.
    const std::string path =
        Write("; written by hand\r\n[capture]\r\n\n  bin = 2  \r\npreview = true\nfilter = Ha");
    const ParsedCommandLine parsed = Parse({"--config", path.c_str()});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->camera.binning, 2);
    // --preview stands alone on the command line, but in the file it is written with a value, here
    // true.
    EXPECT_TRUE(parsed.options->preview);
    EXPECT_EQ(parsed.options->metadata.filter, "Ha");
}

TEST_F(ConfigurationFile, TheUsersOwnIsReadFromTheConfigurationDirectory) {
    std::filesystem::create_directories(directory_.Path() / "corvane");
    std::ofstream(directory_ / "corvane/capture.ini") << "observer = Jo\n";
    const std::string home = directory_.Path().string();
    // Both parses run before the variable is put back, and it is put back before the first
    // assertion: a failed ASSERT leaves the test at once, and the changed value would then reach
    // later tests.
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    const ParsedCommandLine parsed = Parse({});
    const ParsedCommandLine help = Parse({"--help"});
    setenv("XDG_CONFIG_HOME", "/dev/null/none", 1);
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->metadata.observer, "Jo");
    // --help states the rule, not this user's path (the manual page is made from it).
    EXPECT_EQ(help.output.find(home), std::string::npos);
    EXPECT_NE(help.output.find("~/.config/corvane/capture.ini"), std::string::npos);

    // The first argument stands for XDG_CONFIG_HOME and the second for the home directory. A
    // relative first value is passed over as if it were unset, and with neither there is no path
    // at all.
    EXPECT_EQ(DefaultConfigPath("/xdg", "/home/u"), "/xdg/corvane/capture.ini");
    EXPECT_EQ(DefaultConfigPath(nullptr, "/home/u"), "/home/u/.config/corvane/capture.ini");
    EXPECT_EQ(DefaultConfigPath("relative", "/home/u"), "/home/u/.config/corvane/capture.ini");
    EXPECT_EQ(DefaultConfigPath(nullptr, nullptr), std::nullopt);
}

} // namespace
} // namespace corvane::capture
