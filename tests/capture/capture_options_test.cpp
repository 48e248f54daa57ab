#include "capture_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::capture {
namespace {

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
    for (const char *text : {"1,1,768", "1,1,768,512,1", "1,1,768,", "a,1,768,512", "1;1;768;512",
                             "1,1,7.5,512", "1,1,768,99999999999"})
        EXPECT_FALSE(ParseWindow(text)) << text;
}

TEST(CaptureOptions, DefaultsAndValues) {
    const ParsedCommandLine defaults = Parse({});
    ASSERT_TRUE(defaults.options) << defaults.error;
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
    EXPECT_EQ(given.options->camera.exposureSeconds, 2.5);
    EXPECT_EQ(given.options->camera.binning, 3);
    EXPECT_EQ(given.options->camera.window->y2, 4);
    EXPECT_EQ(given.options->type, host::FrameType::Dark);
    EXPECT_EQ(given.options->count, 4);
    EXPECT_FALSE(given.options->probe);
    EXPECT_TRUE(Parse({"--probe", "--port", "0x3bc"}).options->probe);
    EXPECT_EQ(Parse({"--count", "3000000000", "--output", "f%d.fits"}).options->count, 3000000000);
    EXPECT_EQ(given.options->output, "d-%02d.fits");
    EXPECT_TRUE(given.options->preview && given.options->overwrite && given.options->quiet);
    const ParsedCommandLine previews = Parse({"--preview-dir", "quicklook"});
    EXPECT_TRUE(previews.options->preview) << "--preview-dir implies --preview";
    EXPECT_EQ(previews.options->previewDir, "quicklook");
}

TEST(CaptureOptions, BadCommandLinesExitWithTwo) {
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
        const std::string what = std::string(arguments[0]) + " " + (arguments.size() > 1 ? arguments[1] : "");
        EXPECT_FALSE(parsed.options) << what;
        EXPECT_EQ(parsed.exitCode, 2) << what;
        EXPECT_FALSE(parsed.error.empty()) << what;
    }
    EXPECT_EQ(Parse({"--exposure", ""}).error, "--exposure with no value: a number of seconds is expected");
}

TEST(CaptureOptions, PluginNamedWithoutASlashIsInTheCurrentDirectory) {
    EXPECT_EQ(PluginPathArgument("libcorvane.so"), "./libcorvane.so");
    EXPECT_EQ(PluginPathArgument("lib/libcorvane.so"), "lib/libcorvane.so");
    EXPECT_EQ(PluginPathArgument("/usr/lib/corvane/libcorvane.so"), "/usr/lib/corvane/libcorvane.so");
}

TEST(CaptureOptions, HelpExitsWithZero) {
    const ParsedCommandLine parsed = Parse({"--help"});
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exitCode, 0);
    EXPECT_NE(parsed.output.find("--reading-delay"), std::string::npos);
}

} // namespace
} // namespace corvane::capture
