// libcorvane-sim as other hosts use it: loaded by name, the camera set up
// through CORVANE_SIM, and the oracle file compared with what the host received.
// The shipped library runs on the real clock: these are the tests that take
// real time (an exposure's tenth of a second at most).
//
// Each load is of its own copy of the library, so that the variable is read
// afresh whichever way the cases are run.
#include "built_programs.h"
#include "frame_difference.h"

#include "host/session/image_buffer.h"
#include "host/session/plugin_loader.h"
#include "host/simulation/sky_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using corvane::host::PluginLibrary;

struct Pgm {
    int width = 0, height = 0, maxval = 0;
    std::vector<uint16_t> pixels;
};

// Reads "P5\n<width> <height>\n<maxval>\n" and 16-bit big-endian samples.
bool ReadPgm(const fs::path &path, Pgm &pgm) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    file >> magic >> pgm.width >> pgm.height >> pgm.maxval;
    if (!file || magic != "P5" || file.get() != '\n')
        return false;
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), {}};
    if (bytes.size() != static_cast<size_t>(pgm.width) * static_cast<size_t>(pgm.height) * 2)
        return false;
    for (size_t i = 0; i < bytes.size(); i += 2)
        pgm.pixels.push_back(static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]));
    return true;
}

class SimLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ =
            fs::temp_directory_path() / ("corvane-sim-library-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override {
        library_.reset();
        unsetenv("CORVANE_SIM");
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    const corvane::host::PluginEntries &Load(const std::string &settings) {
        library_.reset();
        const fs::path copy = folder_ / ("libcorvane-sim-" + std::to_string(++loads_) + ".so");
        fs::copy_file(corvane::harness::BuiltProgram(CORVANE_SIM_LIBRARY_PATH), copy,
                      fs::copy_options::overwrite_existing);
        setenv("CORVANE_SIM", settings.c_str(), 1);
        std::string error;
        library_ = PluginLibrary::Load(copy.string(), error);
        if (!library_)
            ADD_FAILURE() << error;
        return library_->Entries();
    }

    fs::path folder_;
    int loads_ = 0;
    std::unique_ptr<PluginLibrary> library_;
};

// Gives every setting a capture of the window needs, then starts it.
bool Start(const corvane::host::PluginEntries &plugin, uint16_t port, int32_t x1, int32_t y1, int32_t x2,
           int32_t y2, int32_t binning, double readingDelay, double exposureSeconds = 0.001) {
    plugin.PluginSetPort(port);
    plugin.PluginIsUsedUnderNT();
    return plugin.PluginSetWindow(x1, y1, x2, y2) && plugin.PluginSetBinning(binning) &&
           plugin.PluginSetPose(exposureSeconds) && plugin.PluginSetEmptyingDelay(0.001) &&
           plugin.PluginSetReadingDelay(readingDelay) && plugin.PluginStartPose();
}

TEST_F(SimLibrary, SettingsFromTheEnvironmentAndTheOracleFile) {
    const fs::path oracle = folder_ / "oracle.pgm";
    const auto &plugin = Load("port=0x3bc,seed=7,settle=2,pause-us=1,oracle=" + oracle.string());
    ASSERT_TRUE(library_);
    ASSERT_TRUE(Start(plugin, 0x3BC, 101, 51, 300, 150, 2, 2.0));
    corvane::host::ImageBuffer image(100, 50);
    ASSERT_TRUE(plugin.PluginReadCCD(image.ReadoutTarget()));

    Pgm pgm;
    ASSERT_TRUE(ReadPgm(oracle, pgm));
    EXPECT_EQ(pgm.width, 100);
    EXPECT_EQ(pgm.height, 50);
    EXPECT_EQ(pgm.maxval, 16383);
    EXPECT_TRUE(std::ranges::equal(pgm.pixels, image.Pixels()));
}

TEST_F(SimLibrary, MalformedSettingsKeepTheDefaults) {
    const auto &plugin = Load("port=0xZZ,seed=,settle=0,fault=melt,,pause-us=-3");
    ASSERT_TRUE(library_);
    ASSERT_TRUE(Start(plugin, 0x378, 1, 1, 20, 10, 1, 1.0));
    corvane::host::ImageBuffer image(20, 10);
    EXPECT_TRUE(plugin.PluginReadCCD(image.ReadoutTarget()));
}

TEST_F(SimLibrary, FaultFromTheEnvironment) {
    const auto &plugin = Load("fault=no-camera");
    ASSERT_TRUE(library_);
    EXPECT_FALSE(Start(plugin, 0x378, 1, 1, 20, 10, 1, 1.0));
}

// A 33-tick exposure (99 ms) on the real clock: the readout cannot come back
// before it is over.
TEST_F(SimLibrary, ExposureTakesItsTimeOnTheRealClock) {
    const auto &plugin = Load("seed=2");
    ASSERT_TRUE(library_);
    const auto called = std::chrono::steady_clock::now();
    ASSERT_TRUE(Start(plugin, 0x378, 1, 1, 64, 64, 1, 1.0, 0.099));
    corvane::host::ImageBuffer image(64, 64);
    ASSERT_TRUE(plugin.PluginReadCCD(image.ReadoutTarget()));
    EXPECT_GE(std::chrono::steady_clock::now() - called, std::chrono::milliseconds(99));
}

// Each scene through the variable, a full frame exposed for 33 ticks (99 ms).
TEST_F(SimLibrary, ScenesFromTheEnvironment) {
    struct Look {
        int brightPixels;         // above bias + 60 ADU
        double centreMinusCorner; // mean of a 32 x 32 block at the centre less one in a corner
    };
    const auto expose = [&](const std::string &settings, Look &look) {
        const auto &plugin = Load(settings);
        ASSERT_TRUE(library_);
        ASSERT_TRUE(Start(plugin, 0x378, 1, 1, 768, 512, 1, 1.0, 0.099));
        corvane::host::ImageBuffer image(768, 512);
        ASSERT_TRUE(plugin.PluginReadCCD(image.ReadoutTarget()));
        const std::span<const uint16_t> pixels = image.Pixels();
        look.brightPixels =
            static_cast<int>(std::ranges::count_if(pixels, [](uint16_t v) { return v > 260; }));
        const auto block = [&](int32_t x0, int32_t y0) {
            double sum = 0.0;
            for (int32_t row = y0; row < y0 + 32; ++row)
                for (int32_t column = x0; column < x0 + 32; ++column)
                    sum += pixels[static_cast<size_t>(row) * 768u + static_cast<size_t>(column)];
            return sum / (32.0 * 32.0);
        };
        look.centreMinusCorner = block(368, 240) - block(0, 0);
    };
    Look sky{}, covered{}, flat{};
    expose("scene=sky,ra=56.75,dec=24.12,focal-length=300", sky); // the Pleiades
    expose("scene=covered", covered);
    expose("scene=flat", flat);
    EXPECT_GT(sky.brightPixels, 100) << "stars";
    EXPECT_LE(covered.brightPixels, 10) << "the hot pixels at most";
    EXPECT_NEAR(covered.centreMinusCorner, 0.0, 2.0);
    // 148 ADU of light at the centre, 9 % less in a corner block (but the hot pixels).
    EXPECT_NEAR(flat.centreMinusCorner, 148.5 * 0.15 * 0.91, 4.0);
}

// A frame of the library, loaded afresh (another run) with these settings.
std::vector<uint16_t> Frame(const corvane::host::PluginEntries &plugin, double seconds) {
    if (!Start(plugin, 0x378, 1, 1, 768, 512, 1, 1.0, seconds))
        return {};
    corvane::host::ImageBuffer image(768, 512);
    if (!plugin.PluginReadCCD(image.ReadoutTarget()))
        return {};
    const std::span<const uint16_t> pixels = image.Pixels();
    return {pixels.begin(), pixels.end()};
}

// Two runs with the same settings: each has noise of its own, so two bias
// frames differ by noise alone (no mean, sqrt(2) x the read noise); the
// noise seed named, the two runs are the same.
TEST_F(SimLibrary, EachRunHasNoiseOfItsOwn) {
    const std::vector<uint16_t> first = Frame(Load("scene=covered,seed=5"), 0.001);
    const std::vector<uint16_t> second = Frame(Load("scene=covered,seed=5"), 0.001);
    ASSERT_EQ(first.size(), 768u * 512u);
    ASSERT_EQ(second.size(), first.size());
    const auto [mean, deviation] = corvane::sim::testing::DifferenceOf(first, second);
    EXPECT_NEAR(mean, 0.0, 0.1);
    EXPECT_NEAR(deviation, std::sqrt(2.0 * (16.0 + 1.0 / 12.0)), 0.1) << "the same noise in both runs";

    const std::vector<uint16_t> named = Frame(Load("scene=covered,seed=5,noise-seed=77"), 0.001);
    EXPECT_EQ(Frame(Load("scene=covered,seed=5,noise-seed=77"), 0.001), named);
}

// The side channel through the shipped library: the host's writer says what
// the next frame is, and the camera shows it: stars at the pointing for a
// light, none in a dark or a bias. The frames are short, because the library
// waits out each exposure on the real clock: a light of 0.3 s has some 850
// pixels above 300 ADU, and one of 0.1 s still over 400, so a dark or a bias
// of 0.1 s that showed the stars would fail.
TEST_F(SimLibrary, SideChannelFromTheHostsWriter) {
    const fs::path state = folder_ / "sky-state";
    const auto &plugin = Load("sky-state=" + state.string());
    const corvane::host::SkyChannel channel = corvane::host::SkyChannel::FromEnvironment();
    ASSERT_EQ(channel.Path(), state.string());
    const auto bright = [](const std::vector<uint16_t> &pixels) {
        return std::ranges::count_if(pixels, [](uint16_t v) { return v > 300; });
    };
    corvane::host::SkyFrame frame;
    frame.raDeg = 56.75; // the Pleiades
    frame.decDeg = 24.12;
    frame.focalLengthMm = 300.0;
    frame.type = corvane::host::SkyFrameType::Light;
    ASSERT_TRUE(channel.Write(frame));
    const std::vector<uint16_t> light = Frame(plugin, 0.3);
    EXPECT_GT(bright(light), 300) << "no stars in the light";
    for (const corvane::host::SkyFrameType type :
         {corvane::host::SkyFrameType::Dark, corvane::host::SkyFrameType::Bias}) {
        frame.type = type;
        ASSERT_TRUE(channel.Write(frame));
        EXPECT_LE(bright(Frame(plugin, 0.1)), 10) << "the hot pixels at most";
    }
}

} // namespace
