// The camera session on the virtual camera: the probe finds it on its port
// only, frames equal the image it put on the wire, a readout that stops keeps
// its complete rows, and a frame started while an aborted one drains is taken.
#include "held_readout.h"
#include "session_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace corvane::testing {
namespace {

using host::FrameStatus;

class VirtualCamera : public ::testing::Test {
  protected:
    // A skip in SetUp also keeps the test's body from running, so the tests need no check of their
    // own.
    void SetUp() override {
        if (!VirtualCameraBuilt())
            GTEST_SKIP() << "the virtual camera (libcorvane-sim.so) is not built";
    }
    // A session on a camera of its own, configured by settings (CORVANE_SIM's form).
    std::unique_ptr<host::CameraSession> Open(const std::string &settings) {
        // The library goes straight from the loader into the session. On failure the expectation
        // is recorded and a null session returned, which is why callers assert on it before they
        // use it.
        std::string error;
        auto session = host::CameraSession::Open(LoadVirtualCamera(directory_, settings), error);
        EXPECT_TRUE(session) << error;
        return session;
    }
    std::string Oracle() const { return directory_ / "oracle.pgm"; }

    // Holds the library copies, the oracle and the hold file. As a member of the fixture it
    // outlives the sessions, which are locals of the test bodies.
    TempDir directory_;
};

// One camera setup and the port probed on it; message is a part of the expected text, not the
// whole.
struct ProbeCase {
    const char *what;
    const char *camera;
    uint16_t port;
    bool found;
    const char *message;
};

TEST_F(VirtualCamera, ProbeFindsTheCameraOnItsPortOnly) {
    const ProbeCase cases[] = {
        {"its port", "port=0x3bc", 0x3BC, true, "camera found on port 0x3BC"},
        {"another port", "port=0x3bc", 0x378, false,
         "no camera answering on port 0x378: check that the camera"},
        {"not there", "fault=no-camera", 0x378, false, "no camera answering on port 0x378"},
        {"never acknowledging", "fault=ack-never-lowered", 0x378, false, "no camera answering on port 0x378"},
        {"sending no pixel", "fault=stall-after:0", 0x378, false,
         "took the exposure order but sent no image"},
    };
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The camera reads its settings once, as it loads, so each case needs a fresh copy and a
        // fresh session.
        const auto session = Open(c.camera);
        ASSERT_TRUE(session);
        host::CameraSettings settings;
        settings.port = c.port;
        settings.emptyingDelaySeconds = 0.001;
        const host::ProbeResult probe = session->Probe(settings);
        EXPECT_EQ(probe.found, c.found);
        EXPECT_NE(probe.message.find(c.message), std::string::npos) << probe.message;
    }
}

// The window is inclusive at both ends and width and height are the binned size. Columns 101 to
// 400 are 300, which binned by 3 give 100; rows 51 to 300 are 250, which give 83 with one row left
// over and dropped.
struct FrameCase {
    const char *what;
    std::optional<host::Window> window;
    int32_t binning;
    int32_t width, height;
};

TEST_F(VirtualCamera, FrameEqualsWhatTheCameraSent) {
    const auto session = Open("seed=5,oracle=" + Oracle());
    ASSERT_TRUE(session);
    const FrameCase cases[] = {
        {"full frame", std::nullopt, 1, 768, 512},
        {"binned subframe", host::Window{101, 51, 400, 300}, 3, 100, 83},
        {"smallest window", host::Window{700, 500, 701, 501}, 1, 2, 2},
        {"binned 4", host::Window{1, 1, 768, 512}, 4, 192, 128},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.what);
        host::FrameRequest request;
        request.settings.window = c.window;
        request.settings.binning = c.binning;
        request.settings.exposureSeconds = 0.05;
        request.settings.emptyingDelaySeconds = 0.001;
        RecordingObserver observer;
        const host::FrameResult result = session->TakeFrame(request, observer, {});
        // Has to stop the test here, since the frame is dereferenced next and a result may come
        // without one.
        ASSERT_EQ(result.status, FrameStatus::Captured) << result.message;
        const host::Frame &frame = *result.frame;
        ASSERT_EQ(frame.image.Width(), c.width);
        ASSERT_EQ(frame.image.Height(), c.height);
        EXPECT_EQ(frame.completeRows, c.height);
        // All cases share one session and one oracle path, so the file is read right after its own
        // frame, before the next case takes another.
        const std::optional<testing::Oracle> oracle = ReadOracle(Oracle());
        ASSERT_TRUE(oracle);
        // Sizes are compared first because std::equal gets no end for the frame's pixels: it reads
        // as many of them as the oracle has.
        ASSERT_EQ(oracle->width, c.width);
        ASSERT_EQ(oracle->height, c.height);
        EXPECT_TRUE(std::equal(oracle->pixels.begin(), oracle->pixels.end(), frame.image.Pixels().begin()));
        // A tick is 3 ms: 0.05 s is 16.67 ticks, and 17 ticks of 0.003 s are 0.051 s. The record
        // holds the time counted, not the time asked for.
        EXPECT_EQ(frame.record.countedExposureSeconds, 0.051); // 16.67 ticks counted as 17
        EXPECT_EQ(frame.record.cameraName, "Corvane 12 bits");
        EXPECT_EQ(frame.record.largestValue, c.binning == 1 ? 4095 : 16383);
    }
}

TEST_F(VirtualCamera, ReadoutThatStopsKeepsItsCompleteRows) {
    const auto session = Open("fault=stall-after:1000,oracle=" + Oracle());
    ASSERT_TRUE(session);
    host::FrameRequest request;
    request.settings.window = host::Window{1, 1, 300, 20};
    request.settings.emptyingDelaySeconds = 0.001;
    request.settings.exposureSeconds = 0.003;
    RecordingObserver observer;
    const host::FrameResult result = session->TakeFrame(request, observer, {});
    ASSERT_EQ(result.status, FrameStatus::ReadoutFailed) << result.message;
    // Pixels 0..1000 came: three rows of 300 are whole, the fourth is not.
    ASSERT_TRUE(result.frame);
    // The 1001 pixels that came are 3 * 300 + 101, so the 101 pixels of the fourth row do not
    // count as a row.
    EXPECT_EQ(result.frame->completeRows, 3);
    const std::optional<testing::Oracle> oracle = ReadOracle(Oracle());
    ASSERT_TRUE(oracle);
    // Only the 900 pixels of the three whole rows are compared; the test says nothing about what
    // the image holds after them.
    EXPECT_TRUE(std::equal(oracle->pixels.begin(), oracle->pixels.begin() + 900,
                           result.frame->image.Pixels().begin()));
    EXPECT_NE(result.message.find("stopped after 3 of 20 rows"), std::string::npos) << result.message;
}

TEST_F(VirtualCamera, FrameStartedWhileAnAbortedReadoutDrainsIsTaken) {
    // The first frame's readout (20000 pixels) stands at pixel 10000 while
    // the hold file exists; the second frame (4096 pixels) never reaches it.
    const std::string held = directory_ / "held";
    const auto session = Open(harness::HoldAt(10000, held) + ",oracle=" + Oracle());
    ASSERT_TRUE(session);
    host::FrameRequest request;
    request.settings.window = host::Window{1, 1, 200, 100};
    request.settings.emptyingDelaySeconds = 0.001;
    request.settings.exposureSeconds = 0.003;
    // One log for both observers puts their events in a single order, which the end of the test
    // depends on.
    auto log = std::make_shared<EventLog>();
    RecordingObserver first("first", log);
    RecordingObserver second("second", log);
    // Start answers with a refusal if there is one, so false means that the frame was accepted.
    ASSERT_FALSE(session->Start(request, first));
    // The abort must strike in the middle of the readout. Without this wait it could come while
    // the first frame is still exposing, and no readout would be left to drain.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(held); }));
    session->Abort();
    request.settings.window = host::Window{1, 1, 64, 64};
    ASSERT_FALSE(session->Start(request, second));
    // While the aborted readout stands, the second frame waits for the camera.
    EXPECT_TRUE(WaitUntil([&] { return log->IndexOf("second:waiting") >= 0; }));
    // The second frame's waiting has been logged by now, so these three checks show that it waits
    // because the first readout still stands: the hold is in place, the first frame has not
    // finished and the second has not begun.
    EXPECT_TRUE(std::filesystem::exists(held)) << "the aborted readout went on";
    EXPECT_FALSE(first.HasFinished());
    EXPECT_LT(log->IndexOf("second:began"), 0);
    harness::ReleaseHold(held);

    EXPECT_EQ(first.Result().status, FrameStatus::Aborted);
    const host::FrameResult result = second.Result();
    ASSERT_EQ(result.status, FrameStatus::Captured) << result.message;
    const std::optional<testing::Oracle> oracle = ReadOracle(Oracle());
    ASSERT_TRUE(oracle);
    ASSERT_EQ(oracle->width, 64);
    EXPECT_TRUE(
        std::equal(oracle->pixels.begin(), oracle->pixels.end(), result.frame->image.Pixels().begin()));
    // The second frame has 64 * 64 = 4096 pixels and so never gets to pixel 10000, where the hold
    // file would appear again.
    EXPECT_FALSE(std::filesystem::exists(held)) << "the second frame was held";
    const std::vector<std::string> order = {"first:reading", "second:waiting", "first:finished aborted",
                                            "second:began", "second:finished captured"};
    std::vector<std::string> seen;
    // Keeps only the lines named in order, so other events such as "first:exposing" do not matter.
    // A named line that is missing, repeated or out of place still makes the comparison fail.
    for (const std::string &line : log->Lines()) {
        if (std::find(order.begin(), order.end(), line) != order.end())
            seen.push_back(line);
    }
    EXPECT_EQ(seen, order);
}

} // namespace
} // namespace corvane::testing
