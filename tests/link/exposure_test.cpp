// Exposure start and abort on the wire, driven through the link's own
// functions and checked access by access against traces written out by hand;
// the frame encoding and the tick rounding on their own.
#include "camera_script.h"
#include "link/exposure.h"
#include "link/frame.h"
#include "link/rounding.h"
#include "link_values.h"
#include "scripted_port.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <limits>
#include <optional>
#include <vector>

namespace {

using namespace corvane::test;
using corvane::link::ExposureRequest;
using corvane::link::StartOutcome;
using corvane::link::StartResult;
using corvane::link::StopResult;
using Bytes = std::vector<uint8_t>;

// Every test drives the same static ScriptedPort, so the reset before each one keeps the trace,
// counts and script of one test out of the next.
class Exposure : public ::testing::Test {
  protected:
    void SetUp() override { ScriptedPort::Reset(); }

    static StartOutcome StartWithAcknowledgingCamera(const ExposureRequest &request) {
        // The status script has to be in place before the start, because StartPose polls ACK while
        // it runs and reports a timeout if the answers never change.
        ScriptedPort::SetStatus(AcknowledgingCamera(request.port));
        return corvane::link::StartPose(request, Stamping);
    }

    // The data bytes of a start: 0xFF, the attention byte, then the frame.
    static Bytes FrameSent() {
        // Takes the data writes out of the full trace, checks the two bytes that precede the frame
        // and returns the rest, so callers compare only the frame's 14 bytes.
        Bytes data = WritesTo(Data);
        EXPECT_GE(data.size(), 2u);
        EXPECT_EQ(data[0], 0xFF);
        EXPECT_EQ(data[1], 0x81);
        return Bytes(data.begin() + 2, data.end());
    }
};

// The worked frame, with every access of the attention byte and the first frame byte.
TEST_F(Exposure, WorkedFrameTrace) {
    // No clock step is set here, so the acceptance time can be checked as an exact 5000.
    ScriptedPort::SetClock(5000);
    const StartOutcome outcome = StartWithAcknowledgingCamera(WorkedStart);
    EXPECT_EQ(outcome.result, StartResult::Started);
    EXPECT_EQ(outcome.frameAcceptedMs, 5000u);
    EXPECT_EQ(FrameSent(),
              (Bytes{0x96, 0x00, 0x01, 0x4D, 0x00, 0x01, 0x00, 0x01, 0x03, 0x00, 0x02, 0x00, 0x22, 0x01}));

    const std::vector<Access> &trace = ScriptedPort::Trace();
    // clang-format off
    const std::vector<Access> opening{
        Open(Base),
        Write(Data, 0xFF), Write(Data, 0x81),
        Write(Control, 0x0C), Write(Control, 0x0C), Write(Control, 0x0D), Write(Control, 0x0D),
        Read(Status, 0x00), // the attention strobe acknowledged at once, no wait for ACK high before it
        Write(Control, 0x0C),
        Read(Status, 0x40), Write(Data, 0x96), Write(Control, 0x0D), Read(Status, 0x00), Write(Control, 0x0C),
        Read(Status, 0x40), Write(Data, 0x00), Write(Control, 0x0D), Read(Status, 0x00), Write(Control, 0x0C),
    };
    // The last frame byte, the two idle writes, then only the stamp.
    const std::vector<Access> closing{
        Read(Status, 0x40), Write(Data, 0x01), Write(Control, 0x0D), Read(Status, 0x00), Write(Control, 0x0C),
        Write(Control, 0x0C), Write(Control, 0x0C),
        Stamp(),
    };
    // clang-format on
    ASSERT_GE(trace.size(), opening.size());
    // Only the two ends of the trace are compared access by access; the frame bytes between them
    // are covered by FrameSent and by the total count below.
    EXPECT_EQ(std::vector<Access>(trace.begin(), trace.begin() + static_cast<long>(opening.size())), opening)
        << Describe(trace);
    EXPECT_EQ(std::vector<Access>(trace.end() - static_cast<long>(closing.size()), trace.end()), closing)
        << Describe(trace);
    // 9 accesses run from the open to the end of the attention strobe. Each of the 14 frame bytes
    // then takes 5: read ACK high, write data, raise the strobe, read ACK low, drop the strobe.
    // Two idle writes and the stamp make the last 3, 82 in all, so a single extra poll or write
    // fails here.
    EXPECT_EQ(trace.size(), 9u + 14u * 5u + 3u);
}

TEST_F(Exposure, WindowAndBinningOnTheWire) {
    const StartOutcome outcome = StartWithAcknowledgingCamera({Base, {300, 2, 767, 260, 3}, 1.0, 0.0});
    ASSERT_EQ(outcome.result, StartResult::Started);
    const Bytes frame = FrameSent();
    // Skips the order byte and the three tick bytes. The window values follow as 16-bit numbers,
    // high byte first, so 300 is 0x01 0x2C and 767 is 0x02 0xFF; binning 3 fills both halves of
    // one byte as 0x33.
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.end()),
              (Bytes{0x01, 0x2C, 0x00, 0x02, 0x02, 0xFF, 0x01, 0x04, 0x33, 0x01}));
}

TEST_F(Exposure, FrameEncoding) {
    // The tick count takes three bytes, high byte first, which 0x123456 makes visible because all
    // its bytes differ. The rows also cover zero ticks, the largest 24-bit count and a window one
    // pixel in size.
    const struct {
        uint32_t ticks;
        corvane::link::ExposureWindow window;
        Bytes frame;
    } cases[] = {
        {333,
         {1, 1, 768, 512, 2},
         {0x96, 0x00, 0x01, 0x4D, 0x00, 0x01, 0x00, 0x01, 0x03, 0x00, 0x02, 0x00, 0x22, 0x01}},
        {0,
         {300, 2, 767, 260, 3},
         {0x96, 0x00, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x02, 0x02, 0xFF, 0x01, 0x04, 0x33, 0x01}},
        {0xFFFFFF,
         {768, 512, 768, 512, 1},
         {0x96, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x02, 0x00, 0x03, 0x00, 0x02, 0x00, 0x11, 0x01}},
        {0x123456,
         {1, 256, 4, 511, 4},
         {0x96, 0x12, 0x34, 0x56, 0x00, 0x01, 0x01, 0x00, 0x00, 0x04, 0x01, 0xFF, 0x44, 0x01}},
    };
    for (const auto &c : cases) {
        const corvane::link::ExposureFrame frame = corvane::link::EncodeFrame(c.ticks, c.window);
        EXPECT_EQ(Bytes(frame.begin(), frame.end()), c.frame) << c.ticks;
    }
}

// Seconds x 1000 / 3, ties to even (0.1875 s is 62.5 ticks, 0.5625 s 187.5);
// 24 bits at most.
TEST_F(Exposure, TickRounding) {
    // The limit applies to the rounded count: 50331.6455 s is about 16777215.17 ticks and still
    // fits as 0xFFFFFF, while 50331.647 s rounds up to 16777216 and gives no value. The sign is
    // judged before rounding, so -1e-300 is refused although it would round to 0, yet -0.0 counts
    // as zero.
    const struct {
        double seconds;
        std::optional<uint32_t> ticks;
    } cases[] = {
        {50331.645, 0xFFFFFF},  {1.0, 333},      {0.75, 250},   {0.1875, 62},
        {0.5625, 188},          {0.0, 0},        {-0.0, 0},     {0.002, 1},
        {50331.6455, 0xFFFFFF}, {50331.647, {}}, {60000.0, {}}, {-1.0, {}},
        {-1e-300, {}},          {NaN, {}},       {Inf, {}},     {1e300, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(corvane::link::PoseTicks(c.seconds), c.ticks) << c.seconds;
}

// The caller's rounding mode neither changes the tick count nor is changed.
TEST_F(Exposure, TicksIgnoreTheCallersRoundingMode) {
    // Each row would come out differently if the caller's mode leaked in: 0.002 s is about 0.67
    // ticks, which truncates to 0, and 0.001 s is about 0.33, which rounds up to 1.
    const struct {
        int mode;
        double seconds;
        uint32_t ticks;
    } cases[] = {{FE_TOWARDZERO, 0.002, 1}, {FE_DOWNWARD, 0.002, 1}, {FE_UPWARD, 0.001, 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(std::fesetround(c.mode), 0);
        const std::optional<uint32_t> ticks = corvane::link::PoseTicks(c.seconds);
        // The mode is read before it is put back, and put back before the checks, so neither the
        // checks nor later tests run under a changed rounding mode.
        const int mode = std::fegetround();
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(ticks, c.ticks) << c.mode;
        EXPECT_EQ(mode, c.mode);
    }
}

TEST_F(Exposure, AckNeverLoweredTimesOutAfterTheAttentionStrobe) {
    ScriptedPort::SetStatusSequence({0x40});
    EXPECT_EQ(corvane::link::StartPose(WorkedStart, Stamping).result, StartResult::AttentionTimeout);
    // 10000 reads is the limit of one wait. Nothing is polled before the attention strobe, so all
    // of them belong to the wait for ACK low.
    EXPECT_EQ(ScriptedPort::Reads(), 10000u);
    EXPECT_EQ(WritesTo(Data), (Bytes{0xFF, 0x81}));
    EXPECT_EQ(WritesTo(Control), (Bytes{0x0C, 0x0C, 0x0D, 0x0D})) << "STROBE left asserted";
    EXPECT_EQ(ScriptedPort::ClockCalls(), 0u) << "no emptying wait";
    EXPECT_NE(ScriptedPort::Trace().back(), Stamp());
}

TEST_F(Exposure, AckStuckLowFailsTheFirstFrameByte) {
    ScriptedPort::SetStatusSequence({0x00});
    EXPECT_EQ(corvane::link::StartPose(WorkedStart, Stamping).result, StartResult::FrameTimeout);
    // A low ACK satisfies the attention strobe on the first read. The wait for ACK high before the
    // first frame byte then uses up its 10000 reads, so 0x96 is never written.
    EXPECT_EQ(ScriptedPort::Reads(), 1u + 10000u);
    EXPECT_EQ(WritesTo(Data), (Bytes{0xFF, 0x81}));
    EXPECT_EQ(ScriptedPort::LastWrite(Control, 0), 0x0C);
    EXPECT_EQ(ScriptedPort::ClockCalls(), 0u);
    EXPECT_NE(ScriptedPort::Trace().back(), Stamp());
}

// A frame byte not acknowledged ends the start: nothing after it is sent.
TEST_F(Exposure, FrameByteTimeoutStopsTheFrame) {
    // Acknowledge the attention byte and the first three frame bytes, then keep ACK low.
    ScriptedPort::SetStatus([](uint16_t, uint64_t) -> uint8_t {
        // Both conditions are needed. With five data bytes out and the strobe still raised, the
        // line below acknowledges the third frame byte; once the strobe drops, ACK stays low and
        // the wait before the fourth byte runs out.
        if (WritesTo(Data).size() >= 2 + 3 && LastWrite(Control) == 0x0C)
            return 0x00;
        return LastWrite(Control) == 0x0D ? 0x00 : 0x40;
    });
    EXPECT_EQ(corvane::link::StartPose(WorkedStart, Stamping).result, StartResult::FrameTimeout);
    EXPECT_EQ(WritesTo(Data), (Bytes{0xFF, 0x81, 0x96, 0x00, 0x01}));
    EXPECT_EQ(ScriptedPort::ClockCalls(), 0u);
    EXPECT_NE(ScriptedPort::Trace().back(), Stamp());
}

TEST_F(Exposure, EmptyingWaitPollsTheClockThenStamps) {
    ScriptedPort::SetClock(86'399'000); // any starting reading: only the elapsed time counts
    // Each reading moves the clock on by 1 ms, so the wait ends without real time passing and the
    // number of readings equals the elapsed milliseconds plus one.
    ScriptedPort::SetClockStep(1);
    ExposureRequest request = WorkedStart;
    request.emptyingDelaySeconds = 2.0;
    const StartOutcome outcome = StartWithAcknowledgingCamera(request);
    ASSERT_EQ(outcome.result, StartResult::Started);
    // One reading notes the start, then one per poll until 2000 ms have passed.
    EXPECT_EQ(ScriptedPort::ClockCalls(), 1u + 2000u);
    // The accepted time is the reading taken before the wait, not the one that ended it 2000 ms
    // later.
    EXPECT_EQ(outcome.frameAcceptedMs, 86'399'000u);
    EXPECT_EQ(ScriptedPort::Trace().back(), Stamp());
}

TEST_F(Exposure, StopSendsTheAbortOrder) {
    ScriptedPort::SetStatus(AcknowledgingCamera(Base));
    EXPECT_EQ(corvane::link::StopPose(Base), StopResult::Sent);
    // An abort has no attention byte and no stamp: it waits for ACK high, then sends the single
    // byte 0x4C with the same handshake as a frame byte.
    EXPECT_EQ(ScriptedPort::Trace(),
              (std::vector<Access>{Open(Base), Read(Status, 0x40), Write(Data, 0x4C), Write(Control, 0x0D),
                                   Read(Status, 0x00), Write(Control, 0x0C)}));
}

TEST_F(Exposure, StopOutcomes) {
    const struct {
        const char *what;
        void (*arrange)();
        StopResult result;
        // The read count tells the two timeouts apart: 10000 means ACK never rose and nothing was
        // sent, while 1 + 10000 means it was high at once, 0x4C went out and the acknowledgement
        // never came.
        uint64_t reads;
        Bytes dataWrites;
    } cases[] = {
        {"no camera: ACK never high",
         [] { ScriptedPort::SetStatusSequence({0x00}); },
         StopResult::Timeout,
         10000,
         {}},
        {"ACK never lowered",
         [] { ScriptedPort::SetStatusSequence({0x40}); },
         StopResult::Timeout,
         1 + 10000,
         {0x4C}},
        {"port access refused", [] { ScriptedPort::RefuseOpen(true); }, StopResult::PortRefused, 0, {}},
    };
    for (const auto &c : cases) {
        // The framework calls SetUp once per test, not per row. Without this call the second row
        // would count the first row's reads too, 20001 instead of 10001.
        SetUp();
        c.arrange();
        EXPECT_EQ(corvane::link::StopPose(Base), c.result) << c.what;
        EXPECT_EQ(ScriptedPort::Reads(), c.reads) << c.what;
        EXPECT_EQ(WritesTo(Data), c.dataWrites) << c.what;
    }
}

} // namespace
