#include "capture_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::capture {
namespace {

ParsedCommandLine Parse(std::vector<const char *> arguments) {
    arguments.insert(arguments.begin(), "corvane-capture");
    return ParseCommandLine(static_cast<int>(arguments.size()), arguments.data());
}

TEST(CaptureOptions, PortInHexOrDecimal) {
    const std::pair<const char *, std::optional<uint16_t>> cases[] = {
        {"0x378", 0x378},        {"0X278", 0x278},       {"888", 888},
        {"0xE800", 0xE800},      {"0xffff", 0xFFFF},     {"0x10000", std::nullopt},
        {"65536", std::nullopt}, {"0", std::nullopt},    {"-1", std::nullopt},
        {"0x", std::nullopt},    {"378h", std::nullopt}, {"", std::nullopt},
        {" 888", std::nullopt},
    };
    for (const auto &[text, port] : cases)
        EXPECT_EQ(ParsePort(text), port) << '"' << text << '"';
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
    EXPECT_EQ(defaults.options->camera.port, 0x378);
    EXPECT_EQ(defaults.options->camera.exposureSeconds, 1.0);
    EXPECT_EQ(defaults.options->camera.binning, 1);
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
    EXPECT_EQ(given.options->output, "d-%02d.fits");
    EXPECT_TRUE(given.options->preview && given.options->overwrite && given.options->quiet);
}

TEST(CaptureOptions, BadCommandLinesExitWithTwo) {
    const std::vector<std::vector<const char *>> cases = {
        {"--port", "lpt1"},    {"--window", "1,1,768"},  {"--count", "0"},
        {"--type", "science"}, {"--exposure", "long"},   {"--bin"},
        {"--no-such-option"},  {"--output", "x%s.fits"}, {"--count", "3", "--output", "one.fits"},
    };
    for (const auto &arguments : cases) {
        const ParsedCommandLine parsed = Parse(arguments);
        EXPECT_FALSE(parsed.options) << arguments[0];
        EXPECT_EQ(parsed.exitCode, 2) << arguments[0];
        EXPECT_FALSE(parsed.error.empty()) << arguments[0];
    }
}

TEST(CaptureOptions, HelpExitsWithZero) {
    const ParsedCommandLine parsed = Parse({"--help"});
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exitCode, 0);
    EXPECT_NE(parsed.output.find("--reading-delay"), std::string::npos);
}

} // namespace
} // namespace corvane::capture
