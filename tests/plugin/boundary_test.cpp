// Exceptions thrown by code the plug-in calls but does not own: the host's
// time source (inside the start and the readout, the end stamp with
// interrupts masked) and a watch on the virtual camera's seam (inside every
// port access). None may leave an entry, unwind through the wire's work or
// change what the camera and the host exchange: each capture's port traffic,
// answers, image and interrupt state are those of the same capture where
// nothing throws.
#include <corvane/plugin.h>

#include "guarded_image.h"
#include "plugin/state.h"
#include "time_source_stub.h"
#include "virtual_camera.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace sim = corvane::sim;
using corvane::test::BeginStamp;
using corvane::test::EndStamp;
using corvane::test::GuardedImage;
using corvane::test::StampCells;
using corvane::test::TimeSourceStub;

constexpr uint16_t Base = 0x378;
constexpr int32_t Width = 6, Height = 4; // window 11..22 x 21..28, binning 2
constexpr uint64_t StartNs = 100'000'000'000;

void Throw() {
    throw std::runtime_error("the host's code failed");
}

void ThrowingWatch(const sim::SeamCall &, void *) {
    throw std::runtime_error("the watch failed");
}

// Where the foreign exception comes from.
struct ThrowCase {
    const char *name;
    bool timeSourceThrowsInStart; // at the begin stamp
    bool timeSourceThrowsInRead;  // at the end stamp, interrupts masked
    bool watchThrows;             // at every port access, mask change and clock reading
};

std::ostream &operator<<(std::ostream &out, const ThrowCase &entry) {
    return out << entry.name;
}

const ThrowCase ThrowCases[] = {
    {"TimeSourceAtBeginStamp", true, false, false},
    {"TimeSourceAtEndStamp", false, true, false},
    {"TimeSourceAtBothStamps", true, true, false},
    {"SeamWatchEverywhere", false, false, true},
};

struct Capture {
    bool started = false;
    bool read = false;
    bool maskedAfterStart = true;
    bool maskedAfterRead = true;
    StampCells begin{}, end{};
    std::vector<uint16_t> pixels;
    int guardsTouched = -1;
    std::vector<sim::PortAccess> trace;
};

// One capture through the entries on a camera set up afresh, so that two
// captures see the same sky and the same noise.
Capture RunCapture(const ThrowCase &entry) {
    corvane::plugin::ResetState();
    TimeSourceStub::Reset();
    sim::SetClock(StartNs);
    sim::CameraConfig config;
    config.base = Base;
    sim::Configure(config);
    sim::WatchSeam(entry.watchThrows ? &ThrowingWatch : nullptr, nullptr);

    PluginSetPort(Base);
    EXPECT_TRUE(PluginSetWindow(11, 21, 22, 28));
    EXPECT_TRUE(PluginSetBinning(2));
    EXPECT_TRUE(PluginSetPose(0.01));
    EXPECT_TRUE(PluginSetEmptyingDelay(0.001));
    EXPECT_TRUE(PluginSetReadingDelay(1.0));
    PluginIsNotUsedUnderNT(); // the readout masks interrupts
    PluginSetHourServer(&TimeSourceStub::Stamp);

    Capture capture;
    GuardedImage image(Width, Height);
    sim::StartTrace(1'000'000);
    TimeSourceStub::OnCall(entry.timeSourceThrowsInStart ? &Throw : nullptr);
    capture.started = PluginStartPose() == 1;
    capture.maskedAfterStart = sim::InterruptsMasked();
    TimeSourceStub::OnCall(entry.timeSourceThrowsInRead ? &Throw : nullptr);
    capture.read = PluginReadCCD(image.Target()) == 1;
    capture.maskedAfterRead = sim::InterruptsMasked();
    TimeSourceStub::OnCall(nullptr);
    sim::StopTrace();
    sim::WatchSeam(nullptr, nullptr);

    capture.begin = BeginStamp();
    capture.end = EndStamp();
    capture.pixels = image.Pixels();
    capture.guardsTouched = image.GuardsTouched();
    capture.trace = sim::Trace();
    return capture;
}

class ForeignThrowTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ForeignThrowTest, StaysInsideAndChangesNothing) {
    const Capture calm = RunCapture({"Calm", false, false, false});
    ASSERT_TRUE(calm.started);
    ASSERT_TRUE(calm.read);
    const sim::OracleImage oracle = sim::LastImage();
    ASSERT_EQ(calm.pixels, oracle.pixels);

    Capture thrown;
    EXPECT_NO_THROW(thrown = RunCapture(GetParam()));
    EXPECT_TRUE(thrown.started);
    EXPECT_FALSE(thrown.maskedAfterStart);
    EXPECT_TRUE(thrown.read);
    EXPECT_FALSE(thrown.maskedAfterRead) << "interrupts left masked";
    EXPECT_EQ(thrown.pixels, calm.pixels);
    EXPECT_EQ(thrown.guardsTouched, 0);
    EXPECT_EQ(thrown.trace, calm.trace);
    // The stub writes every cell before its hook throws: the stamps keep them.
    EXPECT_EQ(thrown.begin, calm.begin);
    EXPECT_EQ(thrown.end, calm.end);
}

INSTANTIATE_TEST_SUITE_P(Sources, ForeignThrowTest, ::testing::ValuesIn(ThrowCases),
                         [](const ::testing::TestParamInfo<ThrowCase> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
