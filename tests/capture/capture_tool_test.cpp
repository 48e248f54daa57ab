// corvane-capture run as a user runs it, on the virtual camera where it is
// built: the files it writes and the ones it refuses to write.
#include "built_programs.h"
#include "capture_test_support.h"
#include "held_readout.h"
#include "temp_dir.h"

#include "host/session/utc_time_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef CORVANE_HARDWARE_LIBRARY
#error "CORVANE_HARDWARE_LIBRARY names the hardware plug-in"
#endif
#ifndef CORVANE_PARTIAL_PLUGIN
#error "CORVANE_PARTIAL_PLUGIN names the test library with only some entries"
#endif

namespace corvane::testing {
namespace {

const std::string hardwareLibrary = harness::BuiltProgram(CORVANE_HARDWARE_LIBRARY);
const std::string partialPlugin = harness::BuiltProgram(CORVANE_PARTIAL_PLUGIN);

// Lists one folder without descending into it. The error code keeps a missing folder from
// throwing: it gives an empty set, which then fails the comparison in the test. A set also makes
// the order in which the directory is read irrelevant.
std::set<std::string> Names(const std::filesystem::path &folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

// Takes the time from the host's own time source and formatter, so that the text can be read by
// Iso8601Ms just like the DATE keywords of a file, and two calls can bracket a run.
std::string UtcNow() {
    host::Stamp now{};
    host::UtcHourServer(&now.year, &now.month, &now.day, &now.hour, &now.minute, &now.second,
                        &now.millisecond);
    return host::FormatIso8601(now);
}

// GoogleTest builds a new fixture for each test, so both folders start afresh, but runs within one
// test share them: a later run truncates the earlier stdout and stderr logs. Because logs and
// oracle stay out of out_, a test can compare the complete contents of out_ with what the tool
// should have left.
class CaptureTool : public ::testing::Test {
  protected:
    // With no simSettings, CORVANE_SIM is absent from the tool's environment; tests that need the
    // oracle must pass SimSettings().
    ToolRun Run(std::vector<std::string> arguments, const std::string &simSettings = {}) {
        return RunTool(arguments, simSettings, logs_.Path().string());
    }
    void RequireSim() {
        if (SimLibrary().empty())
            GTEST_SKIP() << "the virtual camera (libcorvane-sim.so) is not built";
    }
    std::string Oracle() const { return logs_ / "oracle.pgm"; }
    // Joins further settings to the oracle path with a comma, so "fault=stall-after:1000" gives
    // "oracle=<path>,fault=stall-after:1000".
    std::string SimSettings(const std::string &more = {}) const {
        return "oracle=" + Oracle() + (more.empty() ? "" : "," + more);
    }

    TempDir out_;  // what the tool writes, and nothing else
    TempDir logs_; // its stdout, stderr and the oracle
};

// One command line that must be refused. The message is searched for as a substring of stderr, so
// a case can quote just the part that tells it from its neighbours.
struct Refusal {
    const char *what;
    std::vector<std::string> arguments;
    const char *message; // a part of what the user is told
    int exitCode;
};

// Runs on the hardware plug-in, so it needs no virtual camera. The case without arguments of its
// own expects that nothing answers on port 0x378 of the machine running the test.
TEST_F(CaptureTool, RefusesAndWritesNothing) {
    const std::string output = out_ / "frame.fits";
    // Some limits worked out: 50331.645 s is 16777215 ticks of 0.003 s, so 60000 s is too long;
    // the window 1,1,3,3 has 3 x 3 pixels and cannot fill one 4 x 4 bin; 250 letters and ".fits"
    // make 255 bytes, and that name is already refused.
    const std::vector<Refusal> cases = {
        {"window past the sensor",
         {"--window", "1,1,769,512"},
         "corvane-capture: window columns 1..769, rows 1..512 refused: the camera takes columns 1..768 and "
         "rows "
         "1..512",
         1},
        {"window from column 0",
         {"--window", "0,1,768,512"},
         "window columns 0..768, rows 1..512 refused",
         1},
        {"one-pixel window", {"--window", "5,5,5,10"}, "window columns 5..5, rows 5..10 refused", 1},
        {"window smaller than the binning",
         {"--window", "1,1,3,3", "--bin", "4"},
         "the camera takes a window of at least 4 x 4 pixels at binning 4",
         1},
        {"binning 5", {"--bin", "5"}, "binning 5 refused: the camera takes binning 1, 2, 3, 4", 1},
        {"binning 0", {"--bin", "0"}, "binning 0 refused", 1},
        {"exposure 0", {"--exposure", "0"}, "exposure 0 s refused: the camera takes 0.003 s (one tick)", 2},
        {"exposure shorter than a tick", {"--exposure", "0.001"}, "exposure 0.001 s refused", 2},
        {"exposure past the longest count", {"--exposure", "60000"}, "to 50331.645 s", 2},
        {"emptying delay 0", {"--emptying-delay", "0"}, "emptying delay 0 s refused", 2},
        {"emptying delay past the bound", {"--emptying-delay", "61"}, "up to 60 s", 2},
        {"reading delay rounding to no read", {"--reading-delay", "0.5"}, "reading delay 0.5 refused", 2},
        {"reading delay past the bound", {"--reading-delay", "1e9"}, "1 to 1000 settle reads", 2},
        {"no camera on the port",
         {},
         "no camera answering on port 0x378: check that the camera is connected and powered",
         1},
        {"port that is no address", {"--port", "0x10000"}, "--port: port \"0x10000\" refused", 2},
        {"probe with a delay no host takes",
         {"--probe", "--emptying-delay", "100"},
         "--emptying-delay: emptying delay 100 s refused",
         2},
        {"empty number", {"--exposure", ""}, "--exposure: no value", 2},
        {"series into one file", {"--count", "2"}, "put {n}, %d or %03d in it", 2},
        {"missing folder",
         {"--output", "/no/such/folder/f.fits"},
         "there is no directory /no/such/folder",
         1},
        {"name too long",
         {"--output", out_ / (std::string(250, 'n') + ".fits")},
         "longer than the 255 bytes",
         1},
    };
    for (const Refusal &c : cases) {
        std::vector<std::string> arguments = {"--plugin", hardwareLibrary};
        // A case about something else gets a usable output name, so that the refusal comes from
        // the argument under test. The cases about the folder and the name length bring their own
        // --output.
        if (std::find(c.arguments.begin(), c.arguments.end(), "--output") == c.arguments.end())
            arguments.insert(arguments.end(), {"--output", output});
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ToolRun run = Run(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << "\n" << run.err;
        // The folder is shared by all the cases, so a file left by one would fail the later ones
        // too; the first failure reported is the one to look at.
        EXPECT_TRUE(out_.Names().empty()) << c.what;
    }
}

TEST_F(CaptureTool, RefusesPluginsItCannotUse) {
    const std::string output = out_ / "frame.fits";
    const std::string missing = out_ / "no-such-plugin.so";
    ToolRun run = Run({"--plugin", missing, "--output", output});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("cannot load plug-in " + missing), std::string::npos) << run.err;

    // The partial library does load, so this run gets past the failure above and reaches the check
    // of its entries.
    run = Run({"--plugin", partialPlugin, "--output", output});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("lacks the entries"), std::string::npos) << run.err;
    for (const char *entry :
         {"PluginStartPose", "PluginReadCCD", "PluginSetHourServer", "PluginGetCCDTimeEnd"})
        EXPECT_NE(run.err.find(entry), std::string::npos) << entry << "\n" << run.err;
    // The message must list what is lacking and no more: one that recited all the expected entries
    // would pass the loop above and fail here.
    EXPECT_EQ(run.err.find("PluginGetName"), std::string::npos) << run.err;
    EXPECT_TRUE(out_.Names().empty());
}

TEST_F(CaptureTool, KeepsAnExistingFile) {
    const std::string output = out_ / "frame.fits";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the tool starts.
    std::ofstream(output) << "an earlier night's frame";
    const ToolRun run = Run({"--plugin", hardwareLibrary, "--output", output});
    EXPECT_EQ(run.exitCode, 1);
    // The same plug-in finds no camera in RefusesAndWritesNothing, yet here the existing file has
    // to be reported: the name is checked without needing an answer from the camera.
    EXPECT_NE(run.err.find(output + " already exists"), std::string::npos) << run.err;
    EXPECT_EQ(ReadText(output), "an earlier night's frame");
    EXPECT_EQ(out_.Names(), std::set<std::string>{"frame.fits"});
}

// What one set of options must give. Width and height count binned pixels, and the strings are
// compared with the header text as written, so "9." needs its point.
struct Geometry {
    const char *what;
    std::vector<std::string> arguments;
    int32_t width, height;
    const char *binning, *originX, *originY, *pixelSize, *imageType;
};

TEST_F(CaptureTool, FitsEqualsWhatTheCameraSent) {
    RequireSim();
    // For the subframe, columns 101 to 400 are 300 pixels and give 100 at binning 3; rows 51 to
    // 300 are 250 and give 83, with one row left over. The origin is 100 / 3 = 33 and 50 / 3 = 16
    // in whole binned pixels, and the pixel size is 3 x 9 = 27.
    const std::vector<Geometry> cases = {
        {"full frame, default plug-in", {}, 768, 512, "1", "0", "0", "9.", "Light Frame"},
        {"binned subframe",
         {"--plugin", SimLibrary(), "--window", "101,51,400,300", "--bin", "3", "--type", "flat"},
         100,
         83,
         "3",
         "33", // columns 101.. at binning 3: binned pixel 33 from 0
         "16",
         "27.",
         "Flat Frame"},
    };
    for (const Geometry &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string output = out_ / "frame.fits";
        // Both cases write the same name, so the second would be refused without --overwrite.
        // --quiet is what allows the check below that both output streams are empty.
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
        // These have to be assertions that stop the test: the loop below indexes the FITS pixels
        // by the oracle's count and would run past the end if the sizes differed.
        ASSERT_EQ(fits.image.width, c.width);
        ASSERT_EQ(fits.image.height, c.height);
        ASSERT_EQ(oracle->width, c.width);
        ASSERT_EQ(oracle->height, c.height);
        // Counting the differences makes a failure report one number instead of printing two whole
        // images.
        std::size_t differing = 0;
        for (std::size_t i = 0; i < oracle->pixels.size(); ++i)
            differing += fits.image.pixels[i] != oracle->pixels[i];
        EXPECT_EQ(differing, 0u);

        EXPECT_EQ(fits.bitpix, 16);
        // A BZERO of 32768 is how FITS keeps unsigned values in signed 16-bit samples: 0 is stored
        // as -32768. For a keyword that is absent, at() throws, which also fails the test.
        EXPECT_EQ(fits.keywords.at("BZERO"), "32768");
        EXPECT_TRUE(fits.checksumsVerify);
        EXPECT_EQ(fits.keywords.at("XBINNING"), c.binning);
        EXPECT_EQ(fits.keywords.at("YBINNING"), c.binning);
        EXPECT_EQ(fits.keywords.at("XORGSUBF"), c.originX);
        EXPECT_EQ(fits.keywords.at("YORGSUBF"), c.originY);
        EXPECT_EQ(fits.keywords.at("XPIXSZ"), c.pixelSize);
        EXPECT_EQ(fits.keywords.at("IMAGETYP"), c.imageType);
        EXPECT_EQ(fits.keywords.at("INSTRUME"), "Corvane 12 bits");
        // 0.2 s is 66.7 ticks, so the tool has to record the rounded exposure and not the one
        // asked for.
        EXPECT_EQ(fits.keywords.at("EXPTIME"), "0.201"); // 67 ticks of 3 ms
        EXPECT_EQ(fits.keywords.at("ROWORDER"), "TOP-DOWN");
        // 4095 is the largest 12-bit value. The expected limit for the binned case, 16383, is also
        // the maximum that ReadOracle requires in the oracle's header.
        EXPECT_EQ(fits.keywords.at("SATURATE"), std::string(c.binning) == "1" ? "4095" : "16383");

        // The exposure begins after the tool started, ends the counted exposure
        // later, and the readout ends after that, before the tool was done.
        const auto beganMs = Iso8601Ms(fits.keywords.at("DATE-OBS"));
        const auto endedMs = Iso8601Ms(fits.keywords.at("DATE-END"));
        const auto readMs = Iso8601Ms(fits.keywords.at("READEND"));
        ASSERT_TRUE(beganMs && endedMs && readMs)
            << fits.keywords.at("DATE-OBS") << " " << fits.keywords.at("DATE-END");
        EXPECT_LE(*Iso8601Ms(before), *beganMs);
        // Exact equality works because the end is the beginning plus 67 ticks of 3 ms; a measured
        // end would vary from run to run.
        EXPECT_EQ(*endedMs - *beganMs, 201);
        EXPECT_GE(*readMs, *endedMs);
        EXPECT_LE(*readMs, *Iso8601Ms(after));
        EXPECT_EQ(out_.Names(), std::set<std::string>{"frame.fits"});
    }
}

// The previews go apart from the frames, so that the frames' folder holds
// what a stacking program should take: FITS files only.
TEST_F(CaptureTool, SeriesWithPreviews) {
    RequireSim();
    const ToolRun run = Run({"--plugin", SimLibrary(), "--exposure", "0.05", "--window", "1,1,200,100",
                             "--count", "2", "--output", out_ / "m42-%02d.fits", "--preview"},
                            SimSettings());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // out_.Names() shows the preview folder as one entry, and its contents are compared separately
    // on the next line. The %02d in the pattern gives 01 and 02.
    EXPECT_EQ(out_.Names(), (std::set<std::string>{"m42-01.fits", "m42-02.fits", "preview"}));
    EXPECT_EQ(Names(out_ / "preview"), (std::set<std::string>{"m42-01.png", "m42-02.png"}));
    EXPECT_NE(run.out.find("wrote " + (out_ / "preview/m42-02.png")), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("frame 2/2: reading out... done"), std::string::npos) << run.err;
    // Each frame is its own exposure of the sky, the second one the oracle's last.
    const FitsFile second = ReadFits(out_ / "m42-02.fits");
    const std::optional<Image> oracle = ReadOracle(Oracle());
    ASSERT_TRUE(oracle);
    EXPECT_EQ(second.image.pixels, oracle->pixels);
    // Strictly less: the first frame has to be read out completely before the second exposure
    // begins.
    EXPECT_LT(*Iso8601Ms(ReadFits(out_ / "m42-01.fits").keywords.at("READEND")),
              *Iso8601Ms(second.keywords.at("DATE-OBS")));
}

TEST_F(CaptureTool, PreviewsInTheFolderGiven) {
    RequireSim();
    const std::string folder = out_ / "quicklook";
    const ToolRun run = Run({"--plugin", SimLibrary(), "--exposure", "0.003", "--window", "1,1,16,16",
                             "--output", out_ / "lights/f.fits", "--preview-dir", folder},
                            SimSettings());
    // The frames' folder must exist; the preview folder is made.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("there is no directory " + (out_ / "lights")), std::string::npos) << run.err;
    // The refused run must not leave a preview folder behind either, although it would have been
    // allowed to make one.
    EXPECT_TRUE(out_.Names().empty());

    // The second run repeats the same arguments, so the frames' folder is the one thing that has
    // changed between failure and success.
    std::filesystem::create_directory(out_ / "lights");
    const ToolRun second = Run({"--plugin", SimLibrary(), "--exposure", "0.003", "--window", "1,1,16,16",
                                "--output", out_ / "lights/f.fits", "--preview-dir", folder},
                               SimSettings());
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(Names(out_ / "lights"), std::set<std::string>{"f.fits"});
    EXPECT_EQ(Names(folder), std::set<std::string>{"f.png"});
}

// A preview that may not be written stops the frame before its exposure.
TEST_F(CaptureTool, PreviewPlaceRefusedBeforeTheExposure) {
    RequireSim();
    // This plain file takes the place of the default preview folder. It stays there for all three
    // cases, which is why each expects out_ to hold exactly "preview" afterwards.
    std::ofstream(out_ / "preview") << "a file where the folder would go";
    // The second case names the folder that f.fits itself goes to. In the third the parent of the
    // preview folder is missing, too: one level may be made, not two.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--preview"}, "cannot write previews in " + (out_ / "preview") + ": it is not a folder"},
        {{"--preview-dir", out_.Path().string()}, "is the frames' own folder"},
        {{"--preview-dir", out_ / "no/such"}, "there is no directory " + (out_ / "no")},
    };
    for (const auto &[more, message] : cases) {
        std::vector<std::string> arguments = {"--plugin", SimLibrary(), "--exposure",
                                              "0.003",    "--output",   out_ / "f.fits"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        const ToolRun run = Run(arguments, SimSettings());
        EXPECT_EQ(run.exitCode, 1) << message;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        // The virtual camera writes the oracle when it takes an exposure, so its absence shows
        // that the refusal came first. This relies on no earlier run in the test having exposed.
        EXPECT_FALSE(std::filesystem::exists(Oracle())) << "an exposure was taken: " << message;
        EXPECT_EQ(out_.Names(), std::set<std::string>{"preview"});
    }
}

TEST_F(CaptureTool, OverwriteReplacesAnExistingFile) {
    RequireSim();
    const std::string output = out_ / "frame.fits";
    std::ofstream(output) << "an earlier night's frame";
    const ToolRun run = Run({"--plugin", SimLibrary(), "--exposure", "0.05", "--window", "1,1,64,64",
                             "--output", output, "--overwrite"},
                            SimSettings());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The old text is no FITS file and would leave the width at 0, so 64 shows that the new frame
    // is in place.
    EXPECT_EQ(ReadFits(output).image.width, 64);
    EXPECT_EQ(out_.Names(), std::set<std::string>{"frame.fits"});
}

TEST_F(CaptureTool, CameraFailuresWriteNothing) {
    RequireSim();
    const std::string output = out_ / "frame.fits";
    // The virtual camera answers on 0x378, so another port stands for a camera that is not there.
    ToolRun run = Run({"--plugin", SimLibrary(), "--port", "0x278", "--output", output}, SimSettings());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(
        run.err.find("no camera answering on port 0x278: check that the camera is connected and powered, "
                     "that 0x278 is the port's base address, and that this user may open the port's "
                     "/dev/parportN (group lp) or use direct I/O (root)"),
        std::string::npos)
        << run.err;

    // With no window given a row has 768 pixels, so a stall after 1000 leaves one whole row and
    // 232 pixels of the next, reported as 1 of 512 rows.
    run = Run({"--plugin", SimLibrary(), "--exposure", "0.05", "--output", output},
              SimSettings("fault=stall-after:1000"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("the readout on port 0x378 stopped after 1 of 512 rows"), std::string::npos)
        << run.err;
    EXPECT_TRUE(out_.Names().empty());
}

TEST_F(CaptureTool, CtrlCAbortsTheExposure) {
    RequireSim();
    const std::string errPath = logs_ / "stderr.txt";
    const pid_t pid = StartTool(
        {"--plugin", SimLibrary(), "--exposure", "60", "--output", out_ / "frame.fits", "--preview"},
        SimSettings(), logs_ / "stdout.txt", errPath);
    // This check must come before the signal is sent: StartTool returns -1 on failure, and kill
    // with -1 signals all the processes the user may signal.
    ASSERT_GT(pid, 0);
    // The progress line, once written whole, shows that the exposure has
    // started on the camera.
    const auto exposing = [](const std::string &line) { return line.rfind("exposing... ", 0) == 0; };
    ASSERT_TRUE(WaitForLine(pid, errPath, exposing)) << ReadText(errPath);
    const std::vector<std::string> lines = WholeLines(errPath);
    // WaitForLine has already seen a matching line in this growing file, so the search cannot come
    // back empty. It finds the first progress line, where the 60 s still lie ahead.
    EXPECT_EQ(*std::find_if(lines.begin(), lines.end(), exposing), "exposing... 0% (about 1 min 00 s left)");
    kill(pid, SIGINT);
    // 130 is 128 + 2 for SIGINT. WaitForExit gives the same number whether the tool exits with it
    // or is killed by the signal, so the message checked next is what shows an orderly stop.
    EXPECT_EQ(WaitForExit(pid), 130);
    EXPECT_NE(
        ReadText(errPath).find("interrupted: the exposure was aborted on the camera and nothing written"),
        std::string::npos)
        << ReadText(errPath);
    // This covers the preview folder as well, since the run was started with --preview.
    EXPECT_TRUE(out_.Names().empty());
}

// What --overwrite finds under the output name and may not replace: refused
// before any exposure (the camera writes no oracle), and left as it was.
TEST_F(CaptureTool, OverwriteReplacesOnlyARegularFile) {
    RequireSim();
    const std::string fifo = out_ / "fifo.fits";
    const std::string folder = out_ / "folder.fits";
    const std::string socketPath = out_ / "socket.fits";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the zeroed address must keep at least one zero byte after the copied
    // path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Closing the socket does not remove the name that bind made, so the entry is still there for
    // the tool to find.
    close(listener);
    const std::pair<std::string, const char *> cases[] = {
        {fifo, "a FIFO"}, {folder, "a directory"}, {socketPath, "a socket"}, {"/dev/null", "a device"}};
    for (const auto &[path, kind] : cases) {
        // RunTool has no time limit, and opening a FIFO for writing blocks until somebody reads
        // it: a tool that opened the output before looking at its type could hang here.
        const ToolRun run =
            Run({"--plugin", SimLibrary(), "--exposure", "0.003", "--output", path, "--overwrite"},
                SimSettings());
        EXPECT_EQ(run.exitCode, 1) << path;
        EXPECT_NE(run.err.find(path + " is " + std::string(kind) + ": only a regular file is replaced"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(Oracle())) << "an exposure was taken for " << path;
    }
    struct stat info;
    // lstat looks at the entry itself and does not follow a link, so a link put in its place would
    // not pass for the original.
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(out_.Names(), (std::set<std::string>{"fifo.fits", "folder.fits", "socket.fits"}));
}

// A short series has every name checked before its first exposure (a long
// one: capture_run_test.cpp): the previews and the kept rows of a failed
// readout as much as the frames.
TEST_F(CaptureTool, ShortSeriesNamesAreCheckedBeforeTheFirstExposure) {
    RequireSim();
    struct Case {
        const char *taken;
        const char *option;
        const char *output;
        const char *count;
    };
    // A numbered series goes on after the kept rows of a failed frame; a
    // single frame's name has no number to go on with.
    for (const Case &c : {Case{"preview/s-2.png", "--preview", "s-%d.fits", "3"},
                          Case{"one.fits.partial", "--keep-partial", "one.fits", "1"}}) {
        SCOPED_TRACE(c.taken);
        // Makes the preview folder for the first case; for the second the parent is out_ itself,
        // which already exists.
        std::filesystem::create_directories((out_.Path() / c.taken).parent_path());
        std::ofstream(out_ / c.taken) << "kept";
        ToolRun run = Run({"--plugin", SimLibrary(), "--exposure", "0.003", "--window", "1,1,16,16",
                           "--count", c.count, "--output", out_ / c.output, c.option},
                          SimSettings());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(out_ / c.taken + " already exists"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(Oracle())) << "an exposure was taken";
        EXPECT_EQ(ReadText(out_ / c.taken), "kept");
        std::filesystem::remove_all(out_.Path() / c.taken);
        // Removes the folder the first case made, which must be empty by now. For the second case
        // there is nothing to remove, and that is no error.
        std::filesystem::remove(out_.Path() / "preview");
        EXPECT_TRUE(out_.Names().empty());
    }
}

// A bias is the shortest exposure: one tick, without --exposure.
TEST_F(CaptureTool, ABiasIsTheShortestExposure) {
    RequireSim();
    const ToolRun run = Run({"--plugin", SimLibrary(), "--type", "bias", "--window", "1,1,16,16", "--output",
                             out_ / "{type}_{exposure}s_{n}.fits", "--quiet"},
                            SimSettings());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The expected name tests the pattern as well: {type} gives bias, {exposure} gives 0.003
    // although no --exposure was passed, and {n} gives 001. Any other name would make ReadFits
    // fail.
    const FitsFile fits = ReadFits(out_ / "bias_0.003s_001.fits");
    ASSERT_TRUE(fits.error.empty()) << fits.error;
    EXPECT_EQ(fits.keywords.at("EXPTIME"), "0.003");
    EXPECT_EQ(fits.keywords.at("IMAGETYP"), "Bias Frame");
}

// A second night with the same pattern goes on with the numbers: nothing
// already there is replaced, whatever the gaps between the numbers.
TEST_F(CaptureTool, ASeriesGoesOnAfterTheFramesAlreadyThere) {
    RequireSim();
    for (const char *name : {"M42_Ha_002.fits", "M42_Ha_007.fits", "M42_OIII_030.fits"})
        std::ofstream(out_ / name) << "an earlier night's frame";
    const ToolRun run =
        Run({"--plugin", SimLibrary(), "--exposure", "0.003", "--window", "1,1,16,16", "--count", "2",
             "--object", "M42", "--filter", "Ha", "--output", out_ / "{object}_{filter}_{n}.fits", "--quiet"},
            SimSettings());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The highest number among the M42_Ha frames is 7, so the new ones are 008 and 009 and the gap
    // from 3 to 6 stays open. The 030 belongs to another filter, and so to another pattern, and
    // does not count.
    EXPECT_EQ(out_.Names(), (std::set<std::string>{"M42_Ha_002.fits", "M42_Ha_007.fits", "M42_OIII_030.fits",
                                                   "M42_Ha_008.fits", "M42_Ha_009.fits"}));
    EXPECT_EQ(ReadText(out_ / "M42_Ha_007.fits"), "an earlier night's frame");
    EXPECT_EQ(ReadFits(out_ / "M42_Ha_009.fits").keywords.at("FILTER"), "Ha");
}

TEST_F(CaptureTool, PluginWithoutASlashIsTheFileInTheCurrentDirectory) {
    RequireSim();
    // On the library search path, but not in the current directory: not taken.
    const std::string searched = std::filesystem::path(SimLibrary()).parent_path().string();
    // Set in the test process because StartTool copies that environment when it starts the tool.
    // It is taken back right after the run so that later tools do not inherit it.
    setenv("LD_LIBRARY_PATH", searched.c_str(), 1);
    ToolRun run = Run({"--plugin", "libcorvane-sim.so", "--output", out_ / "f.fits"}, SimSettings());
    unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(run.exitCode, 1);
    // The "./" put before the name shows that it was taken as a path, which keeps the loader from
    // searching its library directories.
    EXPECT_NE(run.err.find("cannot load plug-in ./libcorvane-sim.so"), std::string::npos) << run.err;
    EXPECT_TRUE(out_.Names().empty());

    TempDir here;
    // The copy has a different name, so a successful run shows that the file in the working
    // directory was loaded and not the library under its usual name.
    std::filesystem::copy_file(SimLibrary(), here / "camera.so");
    run = RunTool({"--plugin", "camera.so", "--exposure", "0.003", "--window", "1,1,16,16", "--output",
                   out_ / "f.fits", "--quiet"},
                  SimSettings(), logs_.Path().string(), here.Path().string());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(out_.Names(), std::set<std::string>{"f.fits"});
}

struct ProbeCase {
    const char *what;
    std::vector<std::string> arguments;
    int exitCode;
    const char *answer;
};

TEST_F(CaptureTool, ProbeExitsWithZeroOnlyWhenTheCameraAnswers) {
    RequireSim();
    // The second and third cases fail for different reasons: the virtual camera is asked on a port
    // it does not answer on, while the hardware plug-in finds no camera at all. Both must exit
    // with 1.
    const ProbeCase cases[] = {
        {"virtual camera on its port", {"--plugin", SimLibrary()}, 0, "camera found on port 0x378"},
        {"virtual camera, another port",
         {"--plugin", SimLibrary(), "--port", "0x278"},
         1,
         "no camera answering on port 0x278: check that the camera is connected and powered"},
        {"real camera's plug-in, no camera",
         {"--plugin", hardwareLibrary},
         1,
         "no camera answering on port 0x378"},
    };
    for (const ProbeCase &c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--probe");
        const ToolRun run = Run(arguments, SimSettings());
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.out << run.err;
        // The answer is looked for in stdout even when the probe fails: for --probe, "no camera"
        // is a result and not just an error message.
        EXPECT_NE(run.out.find(c.answer), std::string::npos) << c.what << "\n" << run.out;
        EXPECT_NE(run.out.find("parallel ports"), std::string::npos) << run.out;
        EXPECT_TRUE(out_.Names().empty());
    }
}

// Whether the process still catches signal: its handler has not yet run (the
// first stop signal puts both back to their default).
bool Catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The mask is hexadecimal with signal n at bit n - 1: SIGTERM is 15, so bit 14, and a mask
        // of 4002 catches both SIGINT and SIGTERM. When the file cannot be read the answer is
        // false, which also ends a loop that waits on it.
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1u) != 0;
    }
    return false;
}

// Ctrl-C during a readout asks for a clean stop, which waits for the readout
// to drain; SIGTERM then ends the program at once, writing nothing. The
// camera holds the readout at pixel 1000 until the end, so it cannot drain.
TEST_F(CaptureTool, SecondSignalEndsTheProgramAtOnce) {
    RequireSim();
    const std::string errPath = logs_ / "stderr.txt";
    // The marker file lies among the logs so that out_ still shows nothing but the tool's own
    // output.
    const std::string held = logs_ / "held";
    const pid_t pid =
        StartTool({"--plugin", SimLibrary(), "--exposure", "0.003", "--output", out_ / "frame.fits"},
                  SimSettings(harness::HoldAt(1000, held)), logs_ / "stdout.txt", errPath);
    ASSERT_GT(pid, 0);
    // Waits for the marker, which shows that the readout is under way; a signal sent earlier could
    // arrive during start-up or the exposure and test something else.
    ASSERT_TRUE(WaitWhileRunning(pid, [&] { return std::filesystem::exists(held); })) << ReadText(errPath);
    kill(pid, SIGINT);
    // Signals sent close together may be handled in either order. Waiting until SIGTERM is no
    // longer caught makes sure that SIGINT was taken as the first stop signal and that SIGTERM now
    // has its default effect.
    while (Catches(pid, SIGTERM))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, SIGTERM);
    // 128 + 15 = 143, as WaitForExit reports a process ended by SIGTERM.
    EXPECT_EQ(WaitForExit(pid), 128 + SIGTERM);
    EXPECT_TRUE(out_.Names().empty());
}

} // namespace
} // namespace corvane::testing
