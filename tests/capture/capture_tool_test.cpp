// corvane-capture run as a user runs it, on the virtual camera where it is
// built: the files it writes and the ones it refuses to write.
#include "capture_test_support.h"
#include "temp_dir.h"

#include "host/utc_time_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#ifndef CORVANE_HARDWARE_LIBRARY
#error "CORVANE_HARDWARE_LIBRARY names the hardware plug-in"
#endif
#ifndef CORVANE_SIM_LIBRARY
#error "CORVANE_SIM_LIBRARY names the virtual camera's plug-in, or is empty"
#endif
#ifndef CORVANE_PARTIAL_PLUGIN
#error "CORVANE_PARTIAL_PLUGIN names the test library with only some entries"
#endif

namespace corvane::testing {
namespace {

const std::string hardwareLibrary = CORVANE_HARDWARE_LIBRARY;
const std::string simLibrary = CORVANE_SIM_LIBRARY;

std::string UtcNow() {
    host::Stamp now{};
    host::UtcHourServer(&now.year, &now.month, &now.day, &now.hour, &now.minute, &now.second,
                        &now.millisecond);
    return host::FormatIso8601(now);
}

class CaptureTool : public ::testing::Test {
  protected:
    ToolRun Run(std::vector<std::string> arguments, const std::string &simSettings = {}) {
        return RunTool(arguments, simSettings, logs_.Path().string());
    }
    void RequireSim() {
        if (simLibrary.empty())
            GTEST_SKIP() << "the virtual camera (libcorvane-sim.so) is not built";
    }
    std::string Oracle() const { return logs_ / "oracle.pgm"; }
    std::string SimSettings(const std::string &more = {}) const {
        return "oracle=" + Oracle() + (more.empty() ? "" : "," + more);
    }

    TempDir out_;  // what the tool writes, and nothing else
    TempDir logs_; // its stdout, stderr and the oracle
};

struct Refusal {
    const char *what;
    std::vector<std::string> arguments;
    const char *message; // a part of what the user is told
    int exitCode;
};

TEST_F(CaptureTool, RefusesAndWritesNothing) {
    const std::string output = out_ / "frame.fits";
    const std::vector<Refusal> cases = {
        {"window past the sensor",
         {"--window", "1,1,769,512"},
         "refused window 1,1,769,512: it takes 1 <= X1 < X2 <= 768",
         1},
        {"window from column 0", {"--window", "0,1,768,512"}, "refused window 0,1,768,512", 1},
        {"one-pixel window", {"--window", "5,5,5,10"}, "refused window 5,5,5,10", 1},
        {"window smaller than the binning", {"--window", "1,1,3,3", "--bin", "4"}, "gives no pixel", 1},
        {"binning 5", {"--bin", "5"}, "refused binning 5: it takes 1, 2, 3, 4", 1},
        {"binning 0", {"--bin", "0"}, "refused binning 0", 1},
        {"exposure 0", {"--exposure", "0"}, "refused exposure 0 s: it takes more than 0 s", 1},
        {"exposure past the longest count", {"--exposure", "60000"}, "longer than the camera can count", 1},
        {"emptying delay 0", {"--emptying-delay", "0"}, "refused emptying delay 0 s", 1},
        {"reading delay rounding to no read",
         {"--reading-delay", "0.5"},
         "reading delay 0.5 cannot be used",
         1},
        {"no camera on the port", {}, "no camera answering on port 0x378: is it connected and powered", 1},
        {"port that is no address", {"--port", "0x10000"}, "--port 0x10000", 2},
        {"series into one file", {"--count", "2"}, "put %d or %03d in it", 2},
    };
    for (const Refusal &c : cases) {
        std::vector<std::string> arguments = {"--plugin", hardwareLibrary, "--output", output};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ToolRun run = Run(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << "\n" << run.err;
        EXPECT_TRUE(out_.Names().empty()) << c.what;
    }
}

TEST_F(CaptureTool, RefusesPluginsItCannotUse) {
    const std::string output = out_ / "frame.fits";
    const std::string missing = out_ / "no-such-plugin.so";
    ToolRun run = Run({"--plugin", missing, "--output", output});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("cannot load plug-in " + missing), std::string::npos) << run.err;

    run = Run({"--plugin", CORVANE_PARTIAL_PLUGIN, "--output", output});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("lacks the entries"), std::string::npos) << run.err;
    for (const char *entry :
         {"PluginStartPose", "PluginReadCCD", "PluginSetHourServer", "PluginGetCCDTimeEnd"})
        EXPECT_NE(run.err.find(entry), std::string::npos) << entry << "\n" << run.err;
    EXPECT_EQ(run.err.find("PluginGetName"), std::string::npos) << run.err;
    EXPECT_TRUE(out_.Names().empty());
}

TEST_F(CaptureTool, KeepsAnExistingFile) {
    const std::string output = out_ / "frame.fits";
    std::ofstream(output) << "an earlier night's frame";
    const ToolRun run = Run({"--plugin", hardwareLibrary, "--output", output});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(output + " already exists"), std::string::npos) << run.err;
    EXPECT_EQ(ReadText(output), "an earlier night's frame");
    EXPECT_EQ(out_.Names(), std::set<std::string>{"frame.fits"});
}

struct Geometry {
    const char *what;
    std::vector<std::string> arguments;
    int32_t width, height;
    const char *binning, *originX, *originY, *pixelSize, *imageType;
};

TEST_F(CaptureTool, FitsEqualsWhatTheCameraSent) {
    RequireSim();
    const std::vector<Geometry> cases = {
        {"full frame, default plug-in", {}, 768, 512, "1", "0", "0", "9.", "Light Frame"},
        {"binned subframe",
         {"--plugin", simLibrary, "--window", "101,51,400,300", "--bin", "3", "--type", "flat"},
         100,
         83,
         "3",
         "100",
         "50",
         "27.",
         "Flat Field"},
    };
    for (const Geometry &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string output = out_ / "frame.fits";
        std::vector<std::string> arguments = {"--exposure", "0.2",         "--output",
                                              output,       "--overwrite", "--quiet"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const std::string before = UtcNow();
        const ToolRun run = Run(arguments, SimSettings());
        const std::string after = UtcNow();
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(run.out.empty() && run.err.empty()) << run.out << run.err;

        const FitsFile fits = ReadFits(output);
        ASSERT_TRUE(fits.error.empty()) << fits.error;
        const std::optional<Image> oracle = ReadOracle(Oracle());
        ASSERT_TRUE(oracle) << "no oracle image at " << Oracle();
        ASSERT_EQ(fits.image.width, c.width);
        ASSERT_EQ(fits.image.height, c.height);
        ASSERT_EQ(oracle->width, c.width);
        ASSERT_EQ(oracle->height, c.height);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < oracle->pixels.size(); ++i)
            differing += fits.image.pixels[i] != oracle->pixels[i];
        EXPECT_EQ(differing, 0u);

        EXPECT_EQ(fits.bitpix, 16);
        EXPECT_EQ(fits.keywords.at("BZERO"), "32768");
        EXPECT_TRUE(fits.checksumsVerify);
        EXPECT_EQ(fits.keywords.at("XBINNING"), c.binning);
        EXPECT_EQ(fits.keywords.at("YBINNING"), c.binning);
        EXPECT_EQ(fits.keywords.at("XORGSUBF"), c.originX);
        EXPECT_EQ(fits.keywords.at("YORGSUBF"), c.originY);
        EXPECT_EQ(fits.keywords.at("XPIXSZ"), c.pixelSize);
        EXPECT_EQ(fits.keywords.at("IMAGETYP"), c.imageType);
        EXPECT_EQ(fits.keywords.at("INSTRUME"), "Corvane 12 bits");
        EXPECT_EQ(fits.keywords.at("EXPTIME"), "0.2");

        // The exposure begins after the tool started and the readout ends at
        // least the exposure time later, before the tool was done.
        const auto beganMs = Iso8601Ms(fits.keywords.at("DATE-OBS"));
        const auto endedMs = Iso8601Ms(fits.keywords.at("DATE-END"));
        ASSERT_TRUE(beganMs && endedMs)
            << fits.keywords.at("DATE-OBS") << " " << fits.keywords.at("DATE-END");
        EXPECT_LE(*Iso8601Ms(before), *beganMs);
        EXPECT_GE(*endedMs - *beganMs, 200);
        EXPECT_LE(*endedMs, *Iso8601Ms(after));
        EXPECT_EQ(out_.Names(), std::set<std::string>{"frame.fits"});
    }
}

TEST_F(CaptureTool, SeriesWithPreviews) {
    RequireSim();
    const ToolRun run = Run({"--plugin", simLibrary, "--exposure", "0.05", "--window", "1,1,200,100",
                             "--count", "2", "--output", out_ / "m42-%02d.fits", "--preview"},
                            SimSettings());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(out_.Names(),
              (std::set<std::string>{"m42-01.fits", "m42-01.png", "m42-02.fits", "m42-02.png"}));
    EXPECT_NE(run.out.find("wrote " + (out_ / "m42-02.png")), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("frame 2/2: reading out... done"), std::string::npos) << run.err;
    // Each frame is its own exposure of the sky, the second one the oracle's last.
    const FitsFile second = ReadFits(out_ / "m42-02.fits");
    const std::optional<Image> oracle = ReadOracle(Oracle());
    ASSERT_TRUE(oracle);
    EXPECT_EQ(second.image.pixels, oracle->pixels);
    EXPECT_LT(*Iso8601Ms(ReadFits(out_ / "m42-01.fits").keywords.at("DATE-END")),
              *Iso8601Ms(second.keywords.at("DATE-OBS")));
}

TEST_F(CaptureTool, OverwriteReplacesAnExistingFile) {
    RequireSim();
    const std::string output = out_ / "frame.fits";
    std::ofstream(output) << "an earlier night's frame";
    const ToolRun run = Run({"--plugin", simLibrary, "--exposure", "0.05", "--window", "1,1,64,64",
                             "--output", output, "--overwrite"},
                            SimSettings());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFits(output).image.width, 64);
    EXPECT_EQ(out_.Names(), std::set<std::string>{"frame.fits"});
}

TEST_F(CaptureTool, CameraFailuresWriteNothing) {
    RequireSim();
    const std::string output = out_ / "frame.fits";
    ToolRun run = Run({"--plugin", simLibrary, "--port", "0x278", "--output", output}, SimSettings());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(
        run.err.find("no camera answering on port 0x278: is it connected and powered, is this the right "
                     "port, does this user have access to it?"),
        std::string::npos)
        << run.err;

    run = Run({"--plugin", simLibrary, "--exposure", "0.05", "--output", output},
              SimSettings("fault=stall-after:1000"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("did not deliver the whole image"), std::string::npos) << run.err;
    EXPECT_TRUE(out_.Names().empty());
}

TEST_F(CaptureTool, CtrlCAbortsTheExposure) {
    RequireSim();
    const std::string errPath = logs_ / "stderr.txt";
    const pid_t pid =
        StartTool({"--plugin", simLibrary, "--exposure", "60", "--output", out_ / "frame.fits", "--preview"},
                  SimSettings(), logs_ / "stdout.txt", errPath);
    ASSERT_GT(pid, 0);
    // The progress line shows that the exposure has started on the camera.
    for (int turn = 0; turn < 2000 && ReadText(errPath).find("exposing") == std::string::npos; ++turn)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(ReadText(errPath).find("exposing, 60 s left"), std::string::npos) << ReadText(errPath);
    kill(pid, SIGINT);
    EXPECT_EQ(WaitForExit(pid), 130);
    EXPECT_NE(ReadText(errPath).find("interrupted: the exposure was aborted"), std::string::npos)
        << ReadText(errPath);
    EXPECT_TRUE(out_.Names().empty());
}

} // namespace
} // namespace corvane::testing
