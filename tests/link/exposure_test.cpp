// Exposure start and abort on the wire, checked access by access against
// traces written out by hand.
#include <corvane/plugin.h>

#include "camera_script.h"
#include "plugin/state.h"
#include "scripted_port.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <vector>

namespace {

using namespace corvane::test;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t Base = 0x378, Data = 0x378, Status = 0x379, Control = 0x37A;

uint64_t stampCalls = 0;

void CORVANE_CALL RecordingServer(uint16_t *y, uint16_t *, uint16_t *, uint16_t *, uint16_t *, uint16_t *,
                                  uint16_t *) {
    ++stampCalls;
    *y = 2026;
    ScriptedPort::Record(Stamp());
}

class Exposure : public ::testing::Test {
  protected:
    void SetUp() override {
        corvane::plugin::ResetState();
        ScriptedPort::Reset();
        stampCalls = 0;
        PluginSetHourServer(&RecordingServer);
        PluginSetPort(Base);
        ASSERT_TRUE(PluginSetWindow(1, 1, 768, 512));
        ASSERT_TRUE(PluginSetBinning(2));
        ASSERT_TRUE(PluginSetPose(1.0));
        ASSERT_TRUE(PluginSetEmptyingDelay(0.002));
    }

    static bool StartWithAcknowledgingCamera() {
        ScriptedPort::SetStatus(AcknowledgingCamera(Base));
        return PluginStartPose() == 1;
    }

    // The data bytes of a start: 0xFF, the attention byte, then the frame.
    static Bytes FrameSent() {
        Bytes data = WritesTo(Data);
        EXPECT_GE(data.size(), 2u);
        EXPECT_EQ(data[0], 0xFF);
        EXPECT_EQ(data[1], 0x81);
        return Bytes(data.begin() + 2, data.end());
    }
};

// The worked frame, with every access of the attention byte and the first frame byte.
TEST_F(Exposure, WorkedFrameTrace) {
    ASSERT_TRUE(StartWithAcknowledgingCamera());
    EXPECT_EQ(FrameSent(),
              (Bytes{0x96, 0x00, 0x01, 0x4D, 0x00, 0x01, 0x00, 0x01, 0x03, 0x00, 0x02, 0x00, 0x22, 0x01}));

    const std::vector<Access> &trace = ScriptedPort::Trace();
    // The attention strobe is acknowledged at once (the eighth access), with no
    // wait for ACK high before it.
    const std::vector<Access> opening{
        Open(Base),           Write(Data, 0xFF),    Write(Data, 0x81),    Write(Control, 0x0C),
        Write(Control, 0x0C), Write(Control, 0x0D), Write(Control, 0x0D), Read(Status, 0x00),
        Write(Control, 0x0C), Read(Status, 0x40),   Write(Data, 0x96),    Write(Control, 0x0D),
        Read(Status, 0x00),   Write(Control, 0x0C), Read(Status, 0x40),   Write(Data, 0x00),
        Write(Control, 0x0D), Read(Status, 0x00),   Write(Control, 0x0C),
    };
    ASSERT_GE(trace.size(), opening.size());
    EXPECT_EQ(std::vector<Access>(trace.begin(), trace.begin() + static_cast<long>(opening.size())), opening)
        << Describe(trace);

    // The last frame byte, the two idle writes, then only the stamp.
    const std::vector<Access> closing{
        Read(Status, 0x40),   Write(Data, 0x01),    Write(Control, 0x0D), Read(Status, 0x00),
        Write(Control, 0x0C), Write(Control, 0x0C), Write(Control, 0x0C), Stamp(),
    };
    EXPECT_EQ(std::vector<Access>(trace.end() - static_cast<long>(closing.size()), trace.end()), closing)
        << Describe(trace);
    EXPECT_EQ(trace.size(), 9u + 14u * 5u + 3u);
}

struct TicksCase {
    double seconds; // 0: never set
    Bytes countBytes;
};

TEST_F(Exposure, TickCountBytes) {
    const TicksCase cases[] = {
        {50331.645, {0xFF, 0xFF, 0xFF}},  {1.0, {0x00, 0x01, 0x4D}}, {0.75, {0x00, 0x00, 0xFA}},
        {3.0 / 16.0, {0x00, 0x00, 0x3E}}, {0.0, {0x00, 0x00, 0x00}}, {60000.0, {0xFF, 0xFF, 0xFF}},
    };
    for (const TicksCase &c : cases) {
        SetUp();
        corvane::plugin::State().PoseSeconds = 0.0;
        if (c.seconds > 0.0) {
            ASSERT_TRUE(PluginSetPose(c.seconds));
        }
        ASSERT_TRUE(StartWithAcknowledgingCamera()) << c.seconds;
        const Bytes frame = FrameSent();
        EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + 4), c.countBytes) << c.seconds << " s";
    }
}

TEST_F(Exposure, WindowAndBinningBytes) {
    ASSERT_TRUE(PluginSetWindow(300, 2, 767, 260));
    ASSERT_TRUE(PluginSetBinning(3));
    ASSERT_TRUE(StartWithAcknowledgingCamera());
    const Bytes frame = FrameSent();
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.end()),
              (Bytes{0x01, 0x2C, 0x00, 0x02, 0x02, 0xFF, 0x01, 0x04, 0x33, 0x01}));
    EXPECT_EQ(corvane::plugin::State().ImageWidth, 156); // 468 div 3
    EXPECT_EQ(corvane::plugin::State().ImageHeight, 86); // 259 div 3
}

// The caller's rounding mode neither changes the tick count nor is changed.
TEST_F(Exposure, TicksIgnoreTheCallersRoundingMode) {
    ASSERT_TRUE(PluginSetPose(0.002));
    ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
    const bool started = StartWithAcknowledgingCamera();
    const int mode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    ASSERT_TRUE(started);
    EXPECT_EQ(mode, FE_TOWARDZERO);
    const Bytes frame = FrameSent();
    EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + 4), (Bytes{0x00, 0x00, 0x01}));
}

TEST_F(Exposure, AckNeverLoweredTimesOutAfterTheAttentionStrobe) {
    ScriptedPort::SetStatusSequence({0x40});
    const corvane::plugin::TimeStamp before = corvane::plugin::State().BeginStamp;
    EXPECT_FALSE(PluginStartPose());
    EXPECT_EQ(ScriptedPort::Reads(), 10000u);
    EXPECT_EQ(WritesTo(Data), (Bytes{0xFF, 0x81}));
    EXPECT_EQ(WritesTo(Control), (Bytes{0x0C, 0x0C, 0x0D, 0x0D})) << "STROBE left asserted";
    EXPECT_EQ(stampCalls, 0u);
    EXPECT_EQ(corvane::plugin::State().BeginStamp.year, before.year);
    // The image size is still worked out by a start that fails.
    EXPECT_EQ(corvane::plugin::State().ImageWidth, 384);
    EXPECT_EQ(corvane::plugin::State().ImageHeight, 256);
}

TEST_F(Exposure, AckStuckLowFailsTheFirstFrameByte) {
    ScriptedPort::SetStatusSequence({0x00});
    EXPECT_FALSE(PluginStartPose());
    EXPECT_EQ(ScriptedPort::Reads(), 1u + 10000u);
    EXPECT_EQ(WritesTo(Data), (Bytes{0xFF, 0x81}));
    EXPECT_EQ(ScriptedPort::LastWrite(Control, 0), 0x0C);
    EXPECT_EQ(stampCalls, 0u);
}

// A frame byte not acknowledged ends the start: nothing after it is sent.
TEST_F(Exposure, FrameByteTimeoutStopsTheFrame) {
    // Acknowledge the attention byte and the first three frame bytes, then keep ACK low.
    ScriptedPort::SetStatus([](uint16_t, uint64_t) -> uint8_t {
        if (WritesTo(Data).size() >= 2 + 3 && LastWrite(Control) == 0x0C)
            return 0x00;
        return LastWrite(Control) == 0x0D ? 0x00 : 0x40;
    });
    EXPECT_FALSE(PluginStartPose());
    EXPECT_EQ(WritesTo(Data), (Bytes{0xFF, 0x81, 0x96, 0x00, 0x01}));
    EXPECT_EQ(stampCalls, 0u);
}

TEST_F(Exposure, EmptyingWaitPollsTheClockThenStamps) {
    ASSERT_TRUE(PluginSetEmptyingDelay(2.0));
    ScriptedPort::SetClock(86'399'000); // any starting reading: only the elapsed time counts
    ScriptedPort::SetClockStep(1);
    ASSERT_TRUE(StartWithAcknowledgingCamera());
    // One reading notes the start, then one per poll until 2000 ms have passed.
    EXPECT_EQ(ScriptedPort::ClockCalls(), 1u + 2000u);
    EXPECT_EQ(ScriptedPort::Trace().back(), Stamp());
    EXPECT_EQ(corvane::plugin::State().ExposureEndMs, 86'399'000u + 1000u);
}

// Starts refused before any port traffic.
TEST_F(Exposure, RefusedStartsTouchNoRegister) {
    const struct {
        const char *what;
        void (*arrange)();
    } cases[] = {
        {"port never set", [] { corvane::plugin::State().Port = 0; }},
        {"binning never set", [] { corvane::plugin::State().Binning = 0; }},
        {"window never set", [] { corvane::plugin::State().X1 = corvane::plugin::State().X2 = 0; }},
        {"binned image 0 wide", [] { PluginSetWindow(1, 1, 2, 100), PluginSetBinning(4); }},
        {"binned image 0 high", [] { PluginSetWindow(1, 1, 100, 3), PluginSetBinning(4); }},
        {"port access refused", [] { ScriptedPort::RefuseOpen(true); }},
    };
    for (const auto &c : cases) {
        SetUp();
        c.arrange();
        ScriptedPort::SetStatus(AcknowledgingCamera(Base));
        EXPECT_FALSE(PluginStartPose()) << c.what;
        EXPECT_EQ(ScriptedPort::Reads() + ScriptedPort::Writes(), 0u) << c.what;
        EXPECT_EQ(stampCalls, 0u) << c.what;
    }
}

TEST_F(Exposure, StopSendsTheAbortOrder) {
    ScriptedPort::SetStatus(AcknowledgingCamera(Base));
    EXPECT_TRUE(PluginStopPose());
    EXPECT_EQ(ScriptedPort::Trace(),
              (std::vector<Access>{Open(Base), Read(Status, 0x40), Write(Data, 0x4C), Write(Control, 0x0D),
                                   Read(Status, 0x00), Write(Control, 0x0C)}));
}

TEST_F(Exposure, StopAnswersTrueWhateverHappens) {
    const struct {
        const char *what;
        void (*arrange)();
        uint64_t accesses;
    } cases[] = {
        {"no camera", [] { ScriptedPort::SetStatusSequence({0x00}); }, 10000},
        {"port never set", [] { PluginSetPort(0); }, 0},
        {"port access refused", [] { ScriptedPort::RefuseOpen(true); }, 0},
    };
    for (const auto &c : cases) {
        SetUp();
        c.arrange();
        EXPECT_TRUE(PluginStopPose()) << c.what;
        EXPECT_EQ(ScriptedPort::Reads() + ScriptedPort::Writes(), c.accesses) << c.what;
    }
}

} // namespace
