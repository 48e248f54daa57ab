// corvane-capture's tools for observers, run as a user runs them on the
// virtual camera: the reading-delay finder, the framing loop, series at an
// interval, the rows a failed readout kept, the readout's progress, and the
// user's configuration file.
#include "capture_test_support.h"
#include "held_readout.h"
#include "temp_dir.h"

#include "host/analysis/reading_delay_search.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace corvane::testing {
namespace {

class ObservingTool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (SimLibrary().empty())
            GTEST_SKIP() << "the virtual camera (libcorvane-sim.so) is not built";
    }
    ToolRun Run(std::vector<std::string> arguments, const std::string &simSettings = {},
                const std::string &configHome = {}) {
        arguments.insert(arguments.begin(), {"--plugin", SimLibrary(), "--emptying-delay", "0.01"});
        return RunTool(arguments, simSettings, logs_.Path().string(), out_.Path().string(), configHome);
    }
    std::string Oracle() const { return logs_ / "oracle.pgm"; }

    TempDir out_;  // what the tool writes, and nothing else (its working directory too)
    TempDir logs_; // its stdout, stderr and the oracle
};

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The finder on cameras whose nibbles need 1 to 8 status reads to settle: it
// finds each, its table shows every count below as a mismatch, and the count
// it recommends reads the camera's image exactly, while one read fewer than
// the camera needs does not.
TEST_F(ObservingTool, FindsTheReadingDelayOfEachCamera) {
    for (const int settle : {1, 2, 3, 5, 8}) {
        const std::string camera = "settle=" + std::to_string(settle);
        const ToolRun run = Run({"--find-reading-delay"}, camera);
        ASSERT_EQ(run.exitCode, 0) << camera << "\n" << run.out << run.err;
        const int expected = settle + host::SafetyMargin(settle);
        EXPECT_NE(run.out.find("reading delay: " + std::to_string(expected) + " settle reads"),
                  std::string::npos)
            << camera << "\n"
            << run.out;
        int rows = 0;
        const std::regex row(R"(^ +(\d+) +[-0-9.]+ +[-0-9.]+ +\d+ +\d+ +\d+  (matches|differs|reference).*)");
        for (const std::string &line : Lines(run.out)) {
            std::smatch match;
            if (!std::regex_match(line, match, row) || match[2] == "reference")
                continue;
            ++rows;
            const int count = std::stoi(match[1]);
            EXPECT_EQ(match[2] == "matches", count >= settle) << camera << ": " << line;
            EXPECT_LE(count, expected) << "no count past the recommended one is tried";
        }
        EXPECT_EQ(rows, expected) << run.out;

        const std::string frame = out_ / ("settle-" + std::to_string(settle) + ".fits");
        const ToolRun take = Run({"--reading-delay", std::to_string(expected), "--exposure", "0.05",
                                  "--output", frame, "--window", "100,100,355,227"},
                                 camera + ",oracle=" + Oracle());
        ASSERT_EQ(take.exitCode, 0) << take.err;
        const std::optional<Image> oracle = ReadOracle(Oracle());
        ASSERT_TRUE(oracle);
        EXPECT_EQ(ReadFits(frame).image.pixels, oracle->pixels) << camera;
        if (settle > 1) {
            const std::string short_ = out_ / ("short-" + std::to_string(settle) + ".fits");
            // Too short a delay reads wrong pixels; when they are plainly no
            // camera's (one value, or values above 4095) the frame is kept
            // and the run fails, naming the delay and the finder.
            const ToolRun misread = Run({"--reading-delay", std::to_string(settle - 1), "--exposure", "0.05",
                                         "--output", short_, "--window", "100,100,355,227"},
                                        camera + ",oracle=" + Oracle());
            const std::vector<uint16_t> pixels = ReadFits(short_).image.pixels;
            ASSERT_FALSE(pixels.empty()) << "the frame is kept either way";
            EXPECT_NE(pixels, ReadOracle(Oracle())->pixels) << camera;
            const bool impossible =
                std::all_of(pixels.begin(), pixels.end(), [&](uint16_t v) { return v == pixels[0]; }) ||
                std::any_of(pixels.begin(), pixels.end(), [](uint16_t v) { return v > 4095; });
            EXPECT_EQ(misread.exitCode, impossible ? 1 : 0) << camera << "\n" << misread.err;
            if (impossible) {
                EXPECT_NE(misread.err.find("--reading-delay " + std::to_string(settle - 1)),
                          std::string::npos)
                    << misread.err;
                EXPECT_NE(misread.err.find("--find-reading-delay"), std::string::npos) << misread.err;
                EXPECT_NE(misread.err.find("kept in " + short_), std::string::npos) << misread.err;
            }
        }
    }
}

TEST_F(ObservingTool, TheFinderSaysWhyItHasNoAnswer) {
    ToolRun run = Run({"--find-reading-delay"}, "fault=no-camera");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("the frame at the reference count of 100 settle reads failed"), std::string::npos)
        << run.err;
    // The camera needs more than two thirds of a reference of 12 reads.
    run = Run({"--find-reading-delay", "--delay-reference", "12"}, "settle=9");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("no count up to 8 read the image as the reference count does"), std::string::npos)
        << run.out << run.err;
    // Below 48 x 48 pixels (binned), the figures are too coarse to judge by.
    for (const std::vector<std::string> &window :
         {std::vector<std::string>{"--window", "1,1,47,48"}, {"--window", "1,1,94,96", "--bin", "2"}}) {
        std::vector<std::string> arguments = {"--find-reading-delay"};
        arguments.insert(arguments.end(), window.begin(), window.end());
        run = Run(arguments);
        EXPECT_EQ(run.exitCode, 1) << window[1];
        EXPECT_NE(run.err.find("the finder needs at least 2304 (48 x 48)"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(out_.Names().empty());
}

// At its smallest window the finder's verdicts hold for every star field and
// noise series the virtual camera is given: each seed's reference frames
// agree and each finds the count the camera needs, neither more nor less.
TEST_F(ObservingTool, TheFinderIsRightAtItsSmallestWindowWhateverTheSeed) {
    const std::string smallest = "361,233,408,280"; // 48 x 48, the middle of the sensor
    int wrong = 0;
    for (int seed = 1; seed <= 40; ++seed) {
        for (const int settle : {1, 4}) {
            const std::string camera = "seed=" + std::to_string(seed) + ",settle=" + std::to_string(settle);
            const ToolRun run = Run({"--find-reading-delay", "--window", smallest, "--quiet"}, camera);
            const int expected = settle + host::SafetyMargin(settle);
            const bool right = run.exitCode == 0 &&
                               run.out.find("reading delay: " + std::to_string(expected) + " settle reads") !=
                                   std::string::npos;
            EXPECT_TRUE(right) << camera << "\n" << run.out << run.err;
            wrong += right ? 0 : 1;
        }
    }
    EXPECT_EQ(wrong, 0);
}

// The loop refreshes its one preview and prints a sharpness figure for each
// frame until Ctrl-C, which ends it normally; it writes nothing else.
TEST_F(ObservingTool, LoopRefreshesOnePreviewAndPrintsTheHalfFluxRadius) {
    const std::string outPath = logs_ / "stdout.txt";
    // 2 s: the catalogue stars of the virtual camera's field stand well out of the noise.
    const pid_t pid = StartTool({"--plugin", SimLibrary(), "--emptying-delay", "0.01", "--loop", "--exposure",
                                 "2", "--window", "1,1,384,256"},
                                "", outPath, logs_ / "stderr.txt", out_.Path().string());
    ASSERT_GT(pid, 0);
    // Three frames' lines, each written whole, before Ctrl-C.
    EXPECT_TRUE(WaitWhileRunning(pid, [&] { return WholeLines(outPath).size() >= 3; }))
        << ReadText(outPath) << ReadText(logs_ / "stderr.txt");
    kill(pid, SIGINT);
    EXPECT_EQ(WaitForExit(pid), 0) << ReadText(logs_ / "stderr.txt");

    const std::vector<std::string> lines = Lines(ReadText(outPath));
    ASSERT_GE(lines.size(), 4u) << ReadText(outPath);
    const std::regex frame(
        R"(^frame (\d+): HFR (\d+\.\d\d) px from (\d+) stars \(background \d+ ADU\), preview/loop\.png$)");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, frame)) << lines[i];
        EXPECT_EQ(std::stoul(match[1]), i + 1);
        // The virtual camera's stars: Moffat, FWHM 2.5 pixels, beta 3. Half
        // their flux lies within alpha sqrt(sqrt(2) - 1) = 1.578 px, and
        // source-extractor's FLUX_RADIUS gives 1.59 to 1.60 px on these
        // frames, photutils 1.60 to 1.62: within 5 % of both.
        const double alpha = 2.5 / (2 * std::sqrt(std::cbrt(2.0) - 1));
        const double moffat = alpha * std::sqrt(std::sqrt(2.0) - 1);
        const double hfr = std::stod(match[2]);
        EXPECT_NEAR(hfr, moffat, 0.05 * moffat) << lines[i];
        EXPECT_NEAR(hfr, 1.60, 0.05 * 1.60) << lines[i];
        EXPECT_GE(std::stoi(match[3]), 3);
    }
    EXPECT_EQ(lines.back(), "loop stopped after " + std::to_string(lines.size() - 1) + " frames");
    // In the previews' folder, where a stacking program pointed at the frames does not look.
    EXPECT_EQ(out_.Names(), std::set<std::string>{"preview"});
    EXPECT_EQ(ReadText(out_ / "preview/loop.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_.Path() / "preview"), {}), 1);
}

// The loop replaces its own earlier preview without being asked, and nothing
// else: a file of another kind under the preview's name is kept, and the loop
// does not start, unless --overwrite says so.
TEST_F(ObservingTool, TheLoopReplacesOnlyItsOwnPreview) {
    const std::string preview = out_ / "focus.png";
    std::ofstream(preview) << "SIMPLE  =                    T / an earlier night's frame";
    const ToolRun refused = Run({"--loop", "--loop-preview", preview, "--window", "1,1,64,64"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find(preview + " already exists and is not an earlier loop's preview"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(ReadText(preview).substr(0, 6), "SIMPLE");

    // Twice, the second time over the first one's preview.
    for (int run = 0; run < 2; ++run) {
        const std::string outPath = logs_ / ("loop-" + std::to_string(run) + ".txt");
        const pid_t pid = StartTool({"--plugin", SimLibrary(), "--loop", "--exposure", "0.01", "--window",
                                     "1,1,64,64", "--loop-preview", preview, "--overwrite"},
                                    "", outPath, logs_ / "stderr.txt", out_.Path().string());
        ASSERT_GT(pid, 0);
        // A frame's whole line: its preview has been written.
        EXPECT_TRUE(WaitWhileRunning(pid, [&] { return !WholeLines(outPath).empty(); }))
            << ReadText(logs_ / "stderr.txt");
        kill(pid, SIGINT);
        EXPECT_EQ(WaitForExit(pid), 0) << ReadText(logs_ / "stderr.txt");
        EXPECT_EQ(ReadText(preview).substr(0, 8), "\x89PNG\r\n\x1a\n");
        if (run == 0)
            continue;
        // Without --overwrite now: the file is the loop's own.
        const std::string again = logs_ / "again.txt";
        const pid_t second = StartTool({"--plugin", SimLibrary(), "--loop", "--exposure", "0.01", "--window",
                                        "1,1,64,64", "--loop-preview", preview},
                                       "", again, logs_ / "stderr-again.txt", out_.Path().string());
        ASSERT_GT(second, 0);
        EXPECT_TRUE(WaitWhileRunning(second, [&] { return !WholeLines(again).empty(); }))
            << ReadText(logs_ / "stderr-again.txt");
        kill(second, SIGINT);
        EXPECT_EQ(WaitForExit(second), 0) << ReadText(logs_ / "stderr-again.txt");
    }
}

// In a log, the exposure is shown as the readout is: a line at each tenth
// reached, with the time left, which never goes up.
TEST_F(ObservingTool, ExposureProgressInALogIsALineATenth) {
    const ToolRun run = Run({"--exposure", "3", "--window", "1,1,64,64", "--output", out_ / "e.fits"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::regex exposing(R"(^exposing\.\.\. (\d+)% \(about (\d+) s left\)$)");
    int shown = 0;
    int lastTenth = -1;
    int lastLeft = 1000;
    for (const std::string &line : Lines(run.err)) {
        std::smatch match;
        if (!std::regex_match(line, match, exposing))
            continue;
        ++shown;
        const int percent = std::stoi(match[1]);
        EXPECT_EQ(percent % 10, 0) << line;
        EXPECT_GT(percent / 10, lastTenth) << "one line a tenth: " << line;
        EXPECT_LE(std::stoi(match[2]), lastLeft) << line;
        lastTenth = percent / 10;
        lastLeft = std::stoi(match[2]);
    }
    EXPECT_GE(shown, 1) << run.err;
}

// Start to start, on the first frame's schedule. What holds however slow the
// machine: frame k begins at least (k - 1) intervals after the series began
// (after the tool was started), and after the frame before it was read.
TEST_F(ObservingTool, SeriesAtAnIntervalFromStartToStart) {
    const int64_t startedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    const ToolRun run = Run({"--count", "3", "--interval", "1", "--exposure", "0.1", "--window", "1,1,64,64",
                             "--output", out_ / "t-%d.fits"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<int64_t> began, readEnd;
    for (int frame = 1; frame <= 3; ++frame) {
        const FitsFile fits = ReadFits(out_ / ("t-" + std::to_string(frame) + ".fits"));
        began.push_back(*Iso8601Ms(fits.keywords.at("DATE-OBS")));
        readEnd.push_back(*Iso8601Ms(fits.keywords.at("READEND")));
    }
    for (std::size_t k = 1; k < began.size(); ++k) {
        EXPECT_GE(began[k], startedMs + static_cast<int64_t>(k) * 1000) << "frame " << k + 1;
        EXPECT_GT(began[k], readEnd[k - 1]) << "frame " << k + 1;
    }
}

// Frames that take longer than the interval follow each other at once, and
// each is reported late against the first frame's schedule, not against the
// frame before it: frame k trails it by at least (k - 1) x (exposure -
// interval), more on a slow machine, never less.
TEST_F(ObservingTool, LateFramesAreLateAgainstTheFirstFramesSchedule) {
    const ToolRun run = Run({"--count", "3", "--interval", "0.2", "--exposure", "0.6", "--window",
                             "1,1,64,64", "--output", out_ / "late-%d.fits"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::regex late(
        R"(^frame (\d): starts (\d+(\.\d+)?) s late: a frame takes longer than --interval$)");
    std::map<int, double> lateBy;
    for (const std::string &line : Lines(run.err)) {
        std::smatch match;
        if (std::regex_match(line, match, late))
            lateBy[std::stoi(match[1])] = std::stod(match[2]);
    }
    ASSERT_EQ(lateBy.size(), 2u) << run.err;
    EXPECT_GE(lateBy[2], 0.4) << run.err;
    EXPECT_GE(lateBy[3], 0.8) << run.err;
    for (int frame = 1; frame <= 3; ++frame)
        EXPECT_TRUE(std::filesystem::exists(out_ / ("late-" + std::to_string(frame) + ".fits"))) << frame;
}

// What a failed readout read is kept only when asked, under a name that is
// not a frame's, with ROWSREAD; the rows after it are 0.
TEST_F(ObservingTool, KeepPartialKeepsTheRowsRead) {
    const std::string output = out_ / "long.fits";
    const ToolRun run = Run({"--keep-partial", "--exposure", "0.05", "--output", output},
                            "fault=stall-after:20000,oracle=" + Oracle());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("the 26 rows read are kept in " + output + ".partial"), std::string::npos)
        << run.err;
    EXPECT_EQ(out_.Names(), std::set<std::string>{"long.fits.partial"});
    const FitsFile partial = ReadFits(output + ".partial");
    ASSERT_TRUE(partial.error.empty()) << partial.error;
    EXPECT_TRUE(partial.checksumsVerify);
    EXPECT_EQ(partial.keywords.at("ROWSREAD"), "26");
    EXPECT_EQ(partial.image.height, 512);
    const std::optional<Image> oracle = ReadOracle(Oracle());
    ASSERT_TRUE(oracle);
    const std::size_t kept = 26 * 768;
    EXPECT_TRUE(std::equal(partial.image.pixels.begin(), partial.image.pixels.begin() + kept,
                           oracle->pixels.begin()));
    EXPECT_TRUE(std::all_of(partial.image.pixels.begin() + kept, partial.image.pixels.end(),
                            [](uint16_t value) { return value == 0; }));
}

// In a log, the readout shows at most a line a tenth, with the time still to
// go, before "done". How many tenths are shown depends on how often the
// session finds new rows; the camera holds the readout half way (row 50 of
// 100) until the tool has shown a line, so there is at least one.
TEST_F(ObservingTool, ReadoutProgressAsLinesWithATimeEstimate) {
    ToolRun run;
    const std::string errPath = logs_ / "stderr.txt";
    const std::string held = logs_ / "held";
    const pid_t pid = StartTool({"--plugin", SimLibrary(), "--exposure", "0.01", "--window", "1,1,768,100",
                                 "--output", out_ / "p.fits"},
                                harness::HoldAt(38400, held), logs_ / "stdout.txt", errPath);
    ASSERT_GT(pid, 0);
    const std::regex progress(R"(^reading out\.\.\. (\d+)% \(about \d+ s left\)$)");
    // The hold first (a line may come before it on a slow machine), then a
    // whole line.
    EXPECT_TRUE(WaitWhileRunning(pid, [&] { return std::filesystem::exists(held); })) << ReadText(errPath);
    EXPECT_TRUE(WaitForLine(pid, errPath, [&](const std::string &line) {
        return std::regex_match(line, progress);
    })) << ReadText(errPath);
    EXPECT_TRUE(std::filesystem::exists(held)) << "the readout went on before the line was shown";
    harness::ReleaseHold(held);
    run.exitCode = WaitForExit(pid);
    run.err = ReadText(errPath);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    int shown = 0;
    int lastTenth = -1;
    bool done = false;
    for (const std::string &line : Lines(run.err)) {
        if (line == "reading out... done") {
            done = true;
            continue;
        }
        std::smatch match;
        if (!std::regex_match(line, match, progress))
            continue;
        ++shown;
        EXPECT_FALSE(done) << "after done: " << line;
        EXPECT_LT(std::stoi(match[1]), 100) << line;
        EXPECT_GT(std::stoi(match[1]) / 10, lastTenth) << "one line a tenth: " << line;
        lastTenth = std::stoi(match[1]) / 10;
    }
    EXPECT_TRUE(done) << run.err;
    EXPECT_GE(shown, 1) << run.err;
}

// The file in the user's configuration directory gives the observation once.
TEST_F(ObservingTool, TheUsersConfigurationFileFillsTheHeader) {
    TempDir home;
    std::filesystem::create_directories(home.Path() / "corvane");
    std::ofstream(home / "corvane/capture.ini")
        << "observer = Jo\nsite-lat = 48:51:24\nheader = AIRMASS=1.5\n";
    const ToolRun run =
        Run({"--exposure", "0.05", "--window", "1,1,64,64", "--object", "M 42", "--output", out_ / "c.fits"},
            {}, home.Path().string());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const FitsFile fits = ReadFits(out_ / "c.fits");
    EXPECT_EQ(fits.keywords.at("OBSERVER"), "Jo");
    EXPECT_EQ(fits.keywords.at("OBJECT"), "M 42");
    EXPECT_EQ(fits.keywords.at("SITELAT"), "+48 51 24.0");
    EXPECT_EQ(fits.keywords.at("AIRMASS"), "1.5");
}

} // namespace
} // namespace corvane::testing
