// The camera session against the recording plug-in: what reaches the plug-in,
// in which order and from which thread, and what the host is told, in every
// phase of a frame.
#include "session_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace corvane::testing {
namespace {

using host::FrameStatus;

// Two stamps across a leap-day midnight, then one far off for any later call.
const host::Stamp scriptedStamps[] = {{2024, 2, 29, 23, 59, 59, 999}, {2024, 3, 1, 0, 0, 1, 4}};
// The plug-in's clock is a bare function with no context argument, so its position in the script
// lives here. SetUp sets it back to 0 for each test.
std::atomic<int> stampsTaken{0};

// The first reading gives 29 February 23:59:59.999 and the second 1 March 00:00:01.004. A reading
// too many gets the year 2099, which no expected record holds.
void CORVANE_CALL ScriptedClock(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour,
                                uint16_t *minute, uint16_t *second, uint16_t *millisecond) {
    const int taken = stampsTaken++;
    const host::Stamp stamp = taken < 2 ? scriptedStamps[taken] : host::Stamp{2099, 1, 1, 0, 0, 0, 0};
    *year = stamp.year, *month = stamp.month, *day = stamp.day, *hour = stamp.hour;
    *minute = stamp.minute, *second = stamp.second, *millisecond = stamp.millisecond;
}

bool SameStamp(const host::Stamp &a, const host::Stamp &b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.millisecond == b.millisecond;
}

// The defaults give a 40 x 30 image without binning and an exposure of one 0.003 s tick, so a
// frame is over quickly. The port and the reading delay keep the values the request is built with.
host::FrameRequest Request(host::Window window = {1, 1, 40, 30}, int32_t binning = 1,
                           double exposure = 0.003) {
    host::FrameRequest request;
    request.settings.window = window;
    request.settings.binning = binning;
    request.settings.exposureSeconds = exposure;
    request.settings.emptyingDelaySeconds = 0.001;
    return request;
}

// Gives the first match, or -1 when the line is absent, so a caller tests for >= 0 to ask whether
// an event has happened yet.
std::ptrdiff_t IndexOf(const std::vector<std::string> &lines, const std::string &line) {
    const auto found = std::find(lines.begin(), lines.end(), line);
    return found == lines.end() ? -1 : found - lines.begin();
}

// The entries called after the last call of `entry` (the whole log when none).
std::vector<std::string> After(const std::vector<std::string> &calls, const std::string &entry) {
    const auto last = std::find(calls.rbegin(), calls.rend(), entry);
    // The base of a reverse iterator is the element after the one found: for A, B, A, C and entry
    // A the result is just C. With no match it is the beginning of the log.
    return {last.base(), calls.end()};
}

// Every test here also checks on its way out that the plug-in was called one call at a time and
// from one thread. The scripted clock is put in place before the base SetUp, because session_ is
// ready for use once that returns.
class Session : public RecordingSessionTest {
  protected:
    void SetUp() override {
        stampsTaken = 0;
        timeSource_ = &ScriptedClock;
        RecordingSessionTest::SetUp();
    }
    // Closing the session waits for a call still held in the plug-in, so the holds are lifted
    // first; a test that stopped at a failed assertion may have left them on. The counters are
    // read after the session is gone, so that the calls made while closing count as well.
    void TearDown() override {
        if (recorder_ != nullptr)
            recorder_->holdStart = recorder_->holdRead = false;
        session_.reset();
        if (recorder_ != nullptr) {
            EXPECT_EQ(recorder_->overlaps.load(), 0);
            EXPECT_EQ(recorder_->otherThread.load(), 0);
        }
    }
};

TEST_F(Session, DescriptionIsAskedOfThePlugin) {
    const host::CameraDescription &camera = session_->Description();
    EXPECT_EQ(camera.name, "Recording camera");
    EXPECT_EQ(camera.sensorWidth, 768);
    EXPECT_EQ(camera.sensorHeight, 512);
    EXPECT_EQ(camera.pixelWidthUm, 9.0);
    EXPECT_EQ(camera.saturationLevel, 4096);
    EXPECT_EQ(camera.binnings, (std::vector<int32_t>{1, 2, 3, 4}));
    // The plug-in is opened before it is asked for anything.
    EXPECT_EQ(recorder_->Calls().front(), "PluginOpen");
}

TEST_F(Session, FrameGivesEverySettingThenReadsAndDates) {
    // The port, window, binning, exposure and emptying delay all differ from what Request gives by
    // default, so a setting lost on the way would show. Columns 11..50 and rows 21..40 are 40 x 20
    // pixels, which binning 2 turns into a 20 x 10 image.
    host::FrameRequest request = Request({11, 21, 50, 40}, 2, 0.01);
    request.settings.port = 0x278;
    request.settings.emptyingDelaySeconds = 0.5;
    request.settings.readingDelay = 3.4;
    request.type = host::FrameType::Dark;
    RecordingObserver observer;
    // Start answers with a refusal, so an empty answer means the frame was accepted. The observer
    // has to live until the frame has finished.
    ASSERT_FALSE(session_->Start(request, observer));
    host::FrameResult result = observer.Result();
    ASSERT_EQ(result.status, FrameStatus::Captured) << result.message;
    ASSERT_TRUE(result.frame);

    const host::Frame &frame = *result.frame;
    ASSERT_EQ(frame.image.Width(), 20);
    ASSERT_EQ(frame.image.Height(), 10);
    EXPECT_EQ(frame.completeRows, 10);
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 20; ++x)
            ASSERT_EQ(frame.image.At(x, y), RecordedPixel(x, y)) << x << "," << y;

    const host::FrameRecord &record = frame.record;
    EXPECT_EQ(record.window, (host::Window{11, 21, 50, 40}));
    EXPECT_EQ(record.settings.window, record.window);
    EXPECT_EQ(record.type, host::FrameType::Dark);
    EXPECT_EQ(record.requestedExposureSeconds, 0.01);
    EXPECT_EQ(record.countedExposureSeconds, 0.009); // 3.33 ticks counted as 3
    EXPECT_EQ(record.largestValue, 16380);
    EXPECT_EQ(record.cameraName, "Recording camera");
    // The begin stamp is the clock's first reading and the end stamp its second; swapped or
    // repeated readings would fail here.
    EXPECT_TRUE(SameStamp(record.begin, scriptedStamps[0]));
    EXPECT_TRUE(SameStamp(record.end, scriptedStamps[1]));

    const std::vector<RecordedStart> starts = recorder_->Starts();
    ASSERT_EQ(starts.size(), 1u);
    const RecordedStart &start = starts[0];
    EXPECT_EQ(start.port, 0x278);
    EXPECT_EQ(std::vector<int32_t>({start.x1, start.y1, start.x2, start.y2, start.binning}),
              std::vector<int32_t>({11, 21, 50, 40, 2}));
    EXPECT_EQ(start.exposureSeconds, 0.01);
    EXPECT_EQ(start.emptyingDelaySeconds, 0.5);
    EXPECT_EQ(start.readingDelay, 3.4);
    EXPECT_TRUE(start.usedUnderNT); // user space on Linux cannot mask interrupts
    EXPECT_TRUE(start.hourServerSet);

    // The comparison covers the whole rest of the log: the begin stamp is fetched before the
    // readout, the end stamp after it, and a captured frame is followed by no PluginStopPose.
    EXPECT_EQ(After(recorder_->Calls(), "PluginStartPose"),
              (std::vector<std::string>{"PluginGetCCDDateBegin", "PluginGetCCDTimeBegin", "PluginReadCCD",
                                        "PluginGetCCDDateEnd", "PluginGetCCDTimeEnd"}));
    const std::vector<std::string> events = observer.Events();
    EXPECT_EQ(events.front(), "frame:began");
    EXPECT_EQ(events.back(), "frame:finished captured");
    // Index 0 is the began event, so this asks that the readout was announced at all and came
    // later.
    EXPECT_GE(IndexOf(events, "frame:reading"), 1);
    EXPECT_EQ(observer.FinishedCalls(), 1);
}

// A refused request is stopped by the session itself: the plug-in's log does not grow, the session
// does not become busy and the observer hears of no finished frame. Start returns the refusal,
// while TakeFrame turns it into a result with the status Refused.
TEST_F(Session, RefusedSettingsReachNoPlugin) {
    const std::size_t callsBefore = recorder_->Calls().size();
    RecordingObserver observer;
    // Three columns at binning 4 do not fill even one binned pixel.
    const host::Refusal refusal = session_->Start(Request({1, 1, 3, 3}, 4), observer);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal,
              "window columns 1..3, rows 1..3 with binning 4 refused: the camera takes a window of at "
              "least 4 x 4 pixels at binning 4");
    host::FrameRequest slow = Request();
    slow.settings.readingDelay = 5000;
    EXPECT_TRUE(session_->Start(slow, observer));
    // Columns count from 1, so a window starting at column 0 is outside the sensor.
    const host::FrameResult taken = session_->TakeFrame(Request({0, 1, 10, 10}), observer, {});
    EXPECT_EQ(taken.status, FrameStatus::Refused);
    EXPECT_NE(taken.message.find("window columns 0..10"), std::string::npos) << taken.message;
    EXPECT_EQ(recorder_->Calls().size(), callsBefore);
    EXPECT_FALSE(session_->Busy());
    EXPECT_EQ(observer.FinishedCalls(), 0);
}

TEST_F(Session, StartWhileAFrameIsInFlightIsRefused) {
    recorder_->holdStart = true;
    RecordingObserver first("first");
    ASSERT_FALSE(session_->Start(Request(), first));
    // Waiting until the plug-in is inside its start call makes sure the second request meets a
    // frame really in flight.
    ASSERT_TRUE(WaitUntil([&] { return recorder_->inStart.load(); }));
    EXPECT_TRUE(session_->Busy());
    RecordingObserver second("second");
    EXPECT_EQ(session_->Start(Request(), second),
              "an exposure is in progress; abort it or wait for its image");
    // The hold must go before the first result is asked for, or the frame could not finish.
    recorder_->holdStart = false;
    EXPECT_EQ(first.Result().status, FrameStatus::Captured);
    EXPECT_FALSE(session_->Busy());
    // The same observer and request are accepted once the camera is free, so the earlier refusal
    // left nothing behind.
    EXPECT_FALSE(session_->Start(Request(), second));
    EXPECT_EQ(second.Result().status, FrameStatus::Captured);
}

// One phase of a frame in which to abort it: how to keep the frame there, how to tell that it has
// arrived, and what the plug-in's log must show last before the stop order.
struct AbortCase {
    const char *phase;
    std::function<void(Recorder &)> hold; // keeps the plug-in in this phase
    std::function<bool(Recorder &, RecordingObserver &)> reached;
    // An hour for the exposing phase, so that it cannot end by itself; one tick where a hold in
    // the plug-in does the keeping.
    double exposureSeconds;
    const char *lastEntryBeforeOrder; // the entry the abort order follows
};

TEST_F(Session, AbortEndsTheFrameInEachPhaseAndSendsTheOrder) {
    const AbortCase cases[] = {
        {"starting", [](Recorder &r) { r.holdStart = true; },
         [](Recorder &r, RecordingObserver &) { return r.inStart.load(); }, 0.003, "PluginStartPose"},
        {"exposing", [](Recorder &) {},
         [](Recorder &, RecordingObserver &o) { return IndexOf(o.Events(), "frame:began") >= 0; }, 3600.0,
         "PluginGetCCDTimeBegin"},
        {"reading out", [](Recorder &r) { r.holdRead = true; },
         [](Recorder &r, RecordingObserver &) { return r.inRead.load(); }, 0.003, "PluginReadCCD"},
    };
    // All phases run on one session, so each later case also shows that a new frame can start
    // after an abort.
    for (const AbortCase &c : cases) {
        SCOPED_TRACE(c.phase);
        recorder_->Reset();
        c.hold(*recorder_);
        RecordingObserver observer;
        ASSERT_FALSE(session_->Start(Request({1, 1, 40, 30}, 1, c.exposureSeconds), observer));
        ASSERT_TRUE(WaitUntil([&] { return c.reached(*recorder_, observer); }));
        // Abort answers while the plug-in is still held.
        std::future<void> abort = std::async(std::launch::async, [&] { session_->Abort(); });
        ASSERT_EQ(abort.wait_for(hangGuard), std::future_status::ready);
        recorder_->holdStart = recorder_->holdRead = false;
        const host::FrameResult result = observer.Result();
        EXPECT_EQ(result.status, FrameStatus::Aborted);
        EXPECT_FALSE(result.frame);
        // The stop order is the one call after the interrupted entry. Aborted while starting, the
        // frame is not dated or read; while exposing, it is not read; while reading out, its end
        // stamp is not fetched.
        EXPECT_EQ(After(recorder_->Calls(), c.lastEntryBeforeOrder),
                  std::vector<std::string>{"PluginStopPose"});
        EXPECT_FALSE(session_->Busy());
    }
}

TEST_F(Session, AbortWithNoFrameSendsTheOrder) {
    session_->Abort();
    // The order is sent from the session's own thread, so it may reach the log after Abort has
    // returned; hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return recorder_->Calls().back() == "PluginStopPose"; }));
    EXPECT_FALSE(session_->Busy());
}

// A frame in flight refuses a new one, but once it is aborted the new one is accepted and waits,
// even though the plug-in is still busy with the old readout.
TEST_F(Session, StartWhileAnAbortedFrameDrainsWaitsForTheCamera) {
    // Both observers write into one log, which is what allows the order of their events to be
    // compared.
    auto log = std::make_shared<EventLog>();
    RecordingObserver first("first", log);
    RecordingObserver second("second", log);
    recorder_->holdRead = true;
    ASSERT_FALSE(session_->Start(Request(), first));
    ASSERT_TRUE(WaitUntil([&] { return recorder_->inRead.load(); }));
    session_->Abort();
    ASSERT_FALSE(session_->Start(Request({1, 1, 20, 20}), second));
    // The readout is let go only after the second Start, so the second frame is sure to find the
    // camera occupied.
    recorder_->holdRead = false;
    EXPECT_EQ(first.Result().status, FrameStatus::Aborted);
    const host::FrameResult result = second.Result();
    ASSERT_EQ(result.status, FrameStatus::Captured) << result.message;
    // A width of 20 marks the image as the second request's; the first asked for 40 columns.
    EXPECT_EQ(result.frame->image.Width(), 20);

    const auto waiting = log->IndexOf("second:waiting");
    const auto firstAborted = log->IndexOf("first:finished aborted");
    const auto secondBegan = log->IndexOf("second:began");
    // A missing event has index -1, which would pass the comparison below, so its presence is
    // settled first.
    ASSERT_GE(waiting, 0);
    EXPECT_LT(waiting, firstAborted);
    EXPECT_LT(firstAborted, secondBegan);
    // The aborted readout drained, the order went out, then the next frame started.
    const std::vector<std::string> calls = recorder_->Calls();
    const auto order = std::find(calls.begin(), calls.end(), "PluginStopPose");
    ASSERT_NE(order, calls.end());
    // The log begins with PluginOpen, so there is an entry before the order. That it is the
    // readout shows the aborted frame's end stamp was not fetched.
    EXPECT_EQ(*(order - 1), "PluginReadCCD");
    // The search begins at the order, so the first frame's own start does not count.
    EXPECT_NE(std::find(order, calls.end(), "PluginStartPose"), calls.end());
}

TEST_F(Session, FailedReadoutKeepsTheCompleteRowsAndSendsTheOrder) {
    // The recorder delivers seven rows and then fails the readout. Unlike an aborted frame, a
    // failed one still hands its image over, with completeRows telling how much of it may be used.
    recorder_->rowsBeforeFailure = 7;
    RecordingObserver observer;
    // The last argument is the question whether to stop; left empty, the frame runs to its end.
    const host::FrameResult result = session_->TakeFrame(Request({1, 1, 40, 10}), observer, {});
    ASSERT_EQ(result.status, FrameStatus::ReadoutFailed);
    EXPECT_NE(result.message.find("stopped after 7 of 10 rows"), std::string::npos) << result.message;
    ASSERT_TRUE(result.frame);
    EXPECT_EQ(result.frame->completeRows, 7);
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 40; ++x)
            ASSERT_EQ(result.frame->image.At(x, y), RecordedPixel(x, y));
    // The camera is told to stop after the failure, and no end stamp is asked for.
    EXPECT_EQ(After(recorder_->Calls(), "PluginReadCCD"), std::vector<std::string>{"PluginStopPose"});
}

TEST_F(Session, StartTheCameraRefusesIsNoCamera) {
    recorder_->startAnswers = false;
    RecordingObserver observer;
    host::FrameRequest request = Request();
    request.settings.port = 0xE800;
    const host::FrameResult result = session_->TakeFrame(request, observer, {});
    ASSERT_EQ(result.status, FrameStatus::NoCamera);
    // The message has to name the port in hexadecimal and give the user things to check, so its
    // parts are looked for one by one rather than as a fixed text.
    for (const char *part : {"no camera answering on port 0xE800", "connected and powered",
                             "0xE800 is the port's base address", "/dev/parportN", "direct I/O"})
        EXPECT_NE(result.message.find(part), std::string::npos) << part << "\n" << result.message;
    // The stop order goes out even though the start was refused; there is no dating and no
    // readout.
    EXPECT_EQ(After(recorder_->Calls(), "PluginStartPose"), std::vector<std::string>{"PluginStopPose"});
}

// The readout is held after 40 of its 100 rows until the session has told
// what it found there, whatever the machine's speed.
TEST_F(Session, ReadoutProgressFollowsTheDeliveredRows) {
    recorder_->holdAfterRows = 40;
    recorder_->holdMidRead = true;
    RecordingObserver observer;
    ASSERT_FALSE(session_->Start(Request({1, 1, 100, 100}), observer));
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<double> fractions = observer.Fractions();
        // The comparison can be exact: 40 of 100 rows is the same division, rounded the same way,
        // as the literal 0.4.
        return std::find(fractions.begin(), fractions.end(), 0.4) != fractions.end();
    }));
    // The plug-in is still held at this point, so 0.4 was reported during the readout and not
    // worked out afterwards.
    EXPECT_TRUE(recorder_->heldMidRead.load());
    recorder_->holdMidRead = false;
    const host::FrameResult result = observer.Result();
    ASSERT_EQ(result.status, FrameStatus::Captured);
    const std::vector<double> fractions = observer.Fractions();
    // Progress may repeat a value but not go back, it ends at exactly 1, and a fraction of 0 is
    // not reported.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(std::all_of(fractions.begin(), fractions.end(), [](double f) { return f > 0 && f <= 1; }));
}

TEST_F(Session, TakeFrameStopsWhenAsked) {
    RecordingObserver observer;
    std::atomic<bool> stop{false};
    // TakeFrame blocks its caller until the frame is over, so it runs on a second thread while
    // this one sets the flag. With an hour's exposure, only that flag can end the frame in time.
    std::future<host::FrameResult> taken = std::async(std::launch::async, [&] {
        return session_->TakeFrame(Request({1, 1, 40, 30}, 1, 3600), observer, [&] { return stop.load(); });
    });
    ASSERT_TRUE(WaitUntil([&] { return IndexOf(observer.Events(), "frame:began") >= 0; }));
    stop = true;
    ASSERT_EQ(taken.wait_for(hangGuard), std::future_status::ready);
    EXPECT_EQ(taken.get().status, FrameStatus::Aborted);
    // There is no wait here: the stop order must already be in the log when TakeFrame returns.
    EXPECT_EQ(recorder_->Calls().back(), "PluginStopPose");
    EXPECT_EQ(observer.FinishedCalls(), 0); // TakeFrame returns the result instead
}

TEST_F(Session, ProbeTakesTheSmallestWindowForOneTick) {
    host::CameraSettings settings;
    settings.port = 0x3BC;
    settings.emptyingDelaySeconds = 0.25;
    settings.readingDelay = 4;
    host::ProbeResult probe = session_->Probe(settings);
    EXPECT_TRUE(probe.found);
    EXPECT_EQ(probe.message, "camera found on port 0x3BC");
    const RecordedStart start = recorder_->Starts().back();
    EXPECT_EQ(std::vector<int32_t>({start.x1, start.y1, start.x2, start.y2, start.binning}),
              std::vector<int32_t>({1, 1, 2, 2, 1}));
    EXPECT_EQ(start.port, 0x3BC);
    EXPECT_EQ(start.exposureSeconds, 0.003);
    EXPECT_EQ(start.emptyingDelaySeconds, 0.25);
    EXPECT_EQ(start.readingDelay, 4);

    // The start is still answered but the readout fails before its first row, which gives a
    // different message from a camera that does not answer at all.
    recorder_->rowsBeforeFailure = 0;
    probe = session_->Probe(settings);
    EXPECT_FALSE(probe.found);
    EXPECT_NE(probe.message.find("took the exposure order but sent no image back"), std::string::npos)
        << probe.message;
    EXPECT_EQ(probe.kind, host::RefusalKind::NoCamera);
    recorder_->startAnswers = false;
    probe = session_->Probe(settings);
    EXPECT_FALSE(probe.found);
    EXPECT_NE(probe.message.find("no camera answering on port 0x3BC"), std::string::npos) << probe.message;
    EXPECT_EQ(probe.kind, host::RefusalKind::NoCamera);
    // The recorder still refuses to start, yet the answer is about the delay: the settings are
    // checked before the camera is tried.
    settings.emptyingDelaySeconds = 600;
    probe = session_->Probe(settings);
    EXPECT_EQ(probe.message, "emptying delay 600 s refused: the camera takes more than 0 s, up to 60 s");
    EXPECT_EQ(probe.kind, host::RefusalKind::BadSetting);
}

// Every public call from several threads at once: the plug-in still sees one
// call at a time, all from the session's own thread (checked in TearDown).
// The aborts and the probes are a fixed number, so that once they are over
// every frame is taken: nothing here depends on how fast the machine is.
TEST_F(Session, PluginCallsNeverOverlap) {
    // At 1 ms a row, a 10-row readout lasts longer than the 8 ms between two aborts, so the other
    // threads' calls fall inside readouts.
    recorder_->rowDelayMs = 1;
    std::atomic<bool> done{false};
    std::atomic<bool> abortsOver{false};
    std::atomic<int> captured{0};
    std::atomic<int> startsCaptured{0};
    std::thread frames([&] {
        RecordingObserver observer;
        // Refused while another thread's frame is in flight, or aborted: tried again.
        while (captured < 6) {
            if (session_->TakeFrame(Request({1, 1, 30, 10}), observer, {}).status == FrameStatus::Captured)
                ++captured;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        done = true;
    });
    std::thread aborts([&] {
        for (int abort = 0; abort < 25; ++abort) {
            session_->Abort();
            session_->Busy();
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
        abortsOver = true;
    });
    std::thread probes([&] {
        // The answers are not looked at, since an abort from the other thread may hit a probe.
        for (int probe = 0; probe < 4; ++probe)
            session_->Probe({});
    });
    // Until the frames are done, and at least one of its own was taken after the aborts.
    std::thread starts([&] {
        // The second condition keeps this thread going when the six frames finish early; without
        // it the loop could end before any frame of its own was captured.
        while (!done || startsCaptured == 0) {
            RecordingObserver observer;
            // The order of the conditions matters: a refused frame never reports a finish, so its
            // result must not be waited for. An accepted one is waited for before the observer
            // goes out of scope.
            if (!session_->Start(Request({1, 1, 10, 10}), observer) &&
                observer.Result().status == FrameStatus::Captured && abortsOver)
                ++startsCaptured;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    // The threads use this function's variables by reference, so all are joined before anything is
    // checked.
    for (std::thread *thread : {&frames, &aborts, &probes, &starts})
        thread->join();
    EXPECT_EQ(captured.load(), 6);
    // Six frames, four probes and one frame of the starting thread make 11. Aborted attempts may
    // add more starts, so this is a lower bound.
    EXPECT_GE(recorder_->Starts().size(), 6u + 4u + 1u);
}

TEST_F(Session, ClosingAbortsTheFrameWaitsForThePluginAndClosesIt) {
    recorder_->holdRead = true;
    RecordingObserver observer;
    ASSERT_FALSE(session_->Start(Request(), observer));
    ASSERT_TRUE(WaitUntil([&] { return recorder_->inRead.load(); }));
    // Closing blocks this thread until the plug-in's call returns, so the hold has to be lifted
    // from another one.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        recorder_->holdRead = false;
    });
    session_.reset();
    release.join();
    EXPECT_FALSE(recorder_->inRead.load());
    // The result is not waited for: the observer must have been told, exactly once, by the time
    // the session is gone.
    EXPECT_EQ(observer.FinishedCalls(), 1);
    EXPECT_EQ(observer.Result().status, FrameStatus::Aborted);
    // The order goes out before the plug-in is closed, with nothing in between or after.
    EXPECT_EQ(After(recorder_->Calls(), "PluginReadCCD"),
              (std::vector<std::string>{"PluginStopPose", "PluginClose"}));
}

// This test does without the fixture, because here opening the session is what must fail.
TEST(SessionOpen, RefusesACameraAHostCannotTake) {
    RecordingCamera camera = LoadRecordingCamera();
    ASSERT_NE(camera.recorder, nullptr);
    camera.recorder->planes = 3;
    std::string error;
    EXPECT_FALSE(host::CameraSession::Open(std::move(camera.library), error));
    EXPECT_NE(error.find("describes a camera a host cannot take: 3 image planes"), std::string::npos)
        << error;
    // A plug-in that is turned down is still closed. The recorder is read after the library was
    // handed over, so it has to outlive the attempt.
    EXPECT_EQ(camera.recorder->Calls().back(), "PluginClose");
    camera.recorder->Reset();
}

} // namespace
} // namespace corvane::testing
