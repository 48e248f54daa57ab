// A capture driven in process, so the time source can be the test's own: the
// header's dates must be the plug-in's two stamps, begin and end, exactly.
#include "capture_run.h"

#include "host/session/utc_time_source.h"

#include "capture_test_support.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::capture {
namespace {

// Two stamps across a leap-day midnight, then a stamp far off for any later call.
const host::Stamp scriptedStamps[] = {
    {2024, 2, 29, 23, 59, 59, 999},
    {2024, 3, 1, 0, 0, 1, 4},
};
int stampsTaken = 0;

void CORVANE_CALL ScriptedHourServer(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour,
                                     uint16_t *minute, uint16_t *second, uint16_t *millisecond) {
    const host::Stamp stamp =
        stampsTaken < 2 ? scriptedStamps[stampsTaken] : host::Stamp{2099, 1, 1, 0, 0, 0, 0};
    ++stampsTaken;
    *year = stamp.year;
    *month = stamp.month;
    *day = stamp.day;
    *hour = stamp.hour;
    *minute = stamp.minute;
    *second = stamp.second;
    *millisecond = stamp.millisecond;
}

TEST(CaptureRun, DatesAreTheBeginAndEndStamps) {
    if (testing::SimLibrary().empty())
        GTEST_SKIP() << "the virtual camera (libcorvane-sim.so) is not built";
    stampsTaken = 0; // from the start again when the test is repeated
    testing::TempDir directory;
    setenv("CORVANE_SIM", "seed=3", 1);

    CaptureOptions options;
    options.pluginPath = testing::SimLibrary();
    options.camera.exposureSeconds = 0.01;
    options.camera.window = host::Window{1, 1, 16, 16};
    options.output = directory / "dated.fits";
    options.quiet = true;
    const RunEnvironment environment{ScriptedHourServer, [] { return false; }, false};
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(RunCapture(options, environment, out, err), 0) << err.str();
    unsetenv("CORVANE_SIM");

    EXPECT_EQ(stampsTaken, 2);
    const testing::FitsFile fits = testing::ReadFits(options.output);
    ASSERT_TRUE(fits.error.empty()) << fits.error;
    EXPECT_EQ(fits.keywords.at("DATE-OBS"), "2024-02-29T23:59:59.999");
    EXPECT_EQ(fits.keywords.at("DATE-END"), "2024-03-01T00:00:00.008"); // DATE-OBS + 3 ticks
    EXPECT_EQ(fits.keywords.at("READEND"), "2024-03-01T00:00:01.004");
    EXPECT_EQ(fits.keywords.at("EXPTIME"), "0.009");
    EXPECT_EQ(fits.keywords.at("TIMESYS"), "UTC");
}

class CaptureSeries : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing::SimLibrary().empty())
            GTEST_SKIP() << "the virtual camera (libcorvane-sim.so) is not built";
        stampsTaken = 0;
        options_.pluginPath = testing::SimLibrary();
        options_.camera.exposureSeconds = 0.003;
        options_.camera.emptyingDelaySeconds = 0.001;
        options_.camera.window = host::Window{1, 1, 16, 16};
        options_.count = 3;
        options_.output = directory_ / "s-%d.fits";
        options_.quiet = true;
    }

    testing::TempDir directory_;
    CaptureOptions options_;
    std::ostringstream out_;
    std::ostringstream err_;
};

// A series longer than the names checked up front: each frame's names are
// checked before that frame's exposure, and none is spent on a name refused.
TEST_F(CaptureSeries, EachFrameNameIsCheckedBeforeItsExposure) {
    options_.preview = true;
    std::filesystem::create_directory(directory_ / "preview");
    std::ofstream(directory_ / "preview/s-2.png") << "kept";
    RunEnvironment environment{ScriptedHourServer, [] { return false; }, false};
    environment.seriesCheckedWhole = 1;
    EXPECT_EQ(RunCapture(options_, environment, out_, err_), ExitFailure);
    EXPECT_NE(err_.str().find("frame 2: " + directory_ / "preview/s-2.png" + " already exists"),
              std::string::npos)
        << err_.str();
    EXPECT_EQ(stampsTaken, 2); // the begin and end stamps of frame 1 alone
    EXPECT_EQ(directory_.Names(), (std::set<std::string>{"s-1.fits", "preview"}));
}

// {date} is the date of the noon before: the site's mean solar time with its
// longitude, so the frames of one night share it on either side of midnight.
TEST_F(CaptureSeries, TheDateIsTheNightsAtTheSite) {
    using namespace std::chrono;
    struct Case {
        sys_seconds now;
        std::optional<double> longitude;
        const char *date;
    };
    const sys_days christmas = 2026y / December / 25;
    const Case cases[] = {
        {christmas + 3h, 0.0, "2026-12-24"},
        {christmas + 13h, 0.0, "2026-12-25"},
        {christmas + 1h, 150.0, "2026-12-24"},
        {christmas + 3h, 150.0, "2026-12-25"},
        {christmas + 23h, -120.0, "2026-12-25"},
        {christmas + 19h, -120.0, "2026-12-24"},
        {sys_days{2024y / March / 1} + 6h, 2.35, "2024-02-29"},
    };
    options_.count = 1;
    options_.output = directory_ / "{date}.fits";
    for (const Case &c : cases) {
        options_.metadata.siteLongitudeDegrees = c.longitude;
        RunEnvironment environment{ScriptedHourServer, [] { return false; }, false};
        environment.now = [&] { return system_clock::time_point(c.now); };
        stampsTaken = 0;
        ASSERT_EQ(RunCapture(options_, environment, out_, err_), 0) << err_.str();
        EXPECT_TRUE(std::filesystem::exists(directory_ / (std::string(c.date) + ".fits")))
            << c.date << " at longitude " << c.longitude.value_or(0);
        std::filesystem::remove(directory_ / (std::string(c.date) + ".fits"));
    }
}

TEST_F(CaptureSeries, AStopBetweenFramesEndsTheSeries) {
    RunEnvironment environment{ScriptedHourServer,
                               [this] { return std::filesystem::exists(directory_ / "s-1.fits"); }, false};
    EXPECT_EQ(RunCapture(options_, environment, out_, err_), ExitInterrupted);
    EXPECT_NE(err_.str().find("frame 2: interrupted before the exposure: nothing more written"),
              std::string::npos)
        << err_.str();
    EXPECT_EQ(directory_.Names(), std::set<std::string>{"s-1.fits"});
}

} // namespace
} // namespace corvane::capture
