// The session's state machine: every operation in every state, against one
// grid written out here by hand, first as the table says and then on a live
// session held in each state by the recording plug-in.
#include "session_support.h"

#include "host/session/session_state.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

namespace corvane::testing {
namespace {

using host::RefusalKind;
using host::SessionOperation;
using host::SessionState;

// What an operation gets: taken (Y), refused as busy (B) or as closing (C).
enum Answer { Y, B, C };

const SessionOperation Operations[] = {SessionOperation::Start, SessionOperation::Abort,
                                       SessionOperation::Probe, SessionOperation::Configure};

struct Row {
    SessionState state;
    Answer answers[5]; // Start, Abort, Probe, Configure, Search
    const char *busyText;
};

constexpr const char *FrameBusy = "an exposure is in progress; abort it or wait for its image";

const Row Grid[] = {
    {SessionState::Idle, {Y, Y, Y, Y, Y}, ""},
    {SessionState::Probing, {Y, Y, Y, Y, Y}, ""},
    {SessionState::Queued, {B, Y, Y, B, B}, FrameBusy},
    {SessionState::Exposing, {B, Y, Y, B, B}, FrameBusy},
    {SessionState::Reading, {B, Y, Y, B, B}, FrameBusy},
    {SessionState::Searching,
     {B, Y, Y, B, B},
     "the reading delay is being searched for; abort the search or wait for its end"},
    {SessionState::Draining, {Y, Y, Y, Y, Y}, ""},
    {SessionState::Closing, {C, C, C, C, C}, ""},
};

void ExpectAnswer(const host::Refusal &refusal, Answer answer, const char *busyText) {
    switch (answer) {
    case Y:
        EXPECT_FALSE(refusal) << refusal.Text();
        break;
    case B:
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal.Kind(), RefusalKind::Busy);
        EXPECT_EQ(refusal.Text(), busyText);
        break;
    case C:
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal.Kind(), RefusalKind::Closing);
        EXPECT_EQ(refusal.Text(), "the camera session is closing");
        break;
    }
}

TEST(SessionStates, EveryOperationInEveryStateAsTheGridSays) {
    for (const Row &row : Grid) {
        for (std::size_t i = 0; i < std::size(Operations); ++i) {
            SCOPED_TRACE(std::string(host::StateName(row.state)) + " / " +
                         host::OperationName(Operations[i]));
            ExpectAnswer(host::RefuseOperation(row.state, Operations[i]), row.answers[i], row.busyText);
        }
    }
}

host::FrameRequest SmallFrame(double exposureSeconds = 0.003) {
    host::FrameRequest request;
    request.settings.window = host::Window{1, 1, 20, 10};
    request.settings.exposureSeconds = exposureSeconds;
    request.settings.emptyingDelaySeconds = 0.001;
    return request;
}

// A session on the recording plug-in, brought to a state and let go again.
class LiveSession : public RecordingSessionTest {
  protected:
    void TearDown() override { Release(); }

    // Holds the session in state; false when it was not reached.
    bool Reach(SessionState state) {
        switch (state) {
        case SessionState::Idle:
            break;
        case SessionState::Probing:
            HoldProbe();
            break;
        case SessionState::Queued:
            HoldProbe();
            if (session_->Start(SmallFrame(), *first_))
                return false;
            break;
        case SessionState::Exposing:
            if (session_->Start(SmallFrame(3600.0), *first_))
                return false;
            if (!WaitUntil([&] { return IndexOf(first_->Events(), "first:began"); }))
                return false;
            break;
        case SessionState::Reading:
            recorder_->holdRead = true;
            if (session_->Start(SmallFrame(), *first_))
                return false;
            if (!WaitUntil([&] { return recorder_->inRead.load(); }))
                return false;
            break;
        case SessionState::Searching:
            // A search that takes no frame until it is stopped.
            if (session_->StartSearch([this](const std::function<bool()> &stopRequested) {
                    while (!stopRequested())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    searchEnded_ = true;
                }))
                return false;
            break;
        case SessionState::Draining:
            if (!Reach(SessionState::Reading))
                return false;
            session_->Abort();
            break;
        case SessionState::Closing:
            return false; // only the destructor closes; the table covers it
        }
        return WaitUntil([&] { return session_->State() == state; });
    }

    void Release() {
        recorder_->holdStart = recorder_->holdRead = false;
        if (probe_.valid())
            probe_.wait();
        session_->Abort();
        WaitUntil([&] { return session_->State() == SessionState::Idle; });
    }

    static bool IndexOf(const std::vector<std::string> &events, const std::string &event) {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    void HoldProbe() {
        recorder_->holdStart = true;
        probe_ = std::async(std::launch::async, [this] { session_->Probe({}); });
        WaitUntil([&] { return recorder_->inStart.load(); });
    }

    // The frame that holds the state, when one does.
    std::unique_ptr<RecordingObserver> first_ = std::make_unique<RecordingObserver>("first");
    std::future<void> probe_;
    std::atomic<bool> searchEnded_{false};
};

// What the session answers in each state it can be held in: Allows for every
// operation, and a real Start, whose refusal is the grid's own.
TEST_F(LiveSession, EveryStateAnswersAsTheGridSays) {
    for (const Row &row : Grid) {
        if (row.state == SessionState::Closing)
            continue;
        SCOPED_TRACE(host::StateName(row.state));
        first_ = std::make_unique<RecordingObserver>("first");
        ASSERT_TRUE(Reach(row.state)) << "reached " << host::StateName(session_->State());
        for (std::size_t i = 0; i < std::size(Operations); ++i) {
            SCOPED_TRACE(host::OperationName(Operations[i]));
            ExpectAnswer(session_->Allows(Operations[i]), row.answers[i], row.busyText);
        }
        RecordingObserver second("second");
        const host::Refusal started = session_->Start(SmallFrame(), second);
        ExpectAnswer(started, row.answers[0], row.busyText);
        Release();
        // Every accepted frame is finished before its observer goes.
        if (!started) {
            EXPECT_TRUE(WaitUntil([&] { return second.HasFinished(); }));
        }
        if (row.state == SessionState::Searching) {
            EXPECT_TRUE(searchEnded_.load()) << "Abort stopped the search and the session waited for it";
        }
        const bool heldByAFrame = row.state != SessionState::Idle && row.state != SessionState::Probing &&
                                  row.state != SessionState::Searching;
        if (heldByAFrame) {
            EXPECT_TRUE(WaitUntil([&] { return first_->HasFinished(); }));
        }
    }
}

// A clock that never waits: every wait's end comes at once.
class VirtualClock final : public host::SessionClock {
  public:
    TimePoint Now() override {
        const std::lock_guard lock(mutex_);
        return now_;
    }
    void WaitUntil(std::unique_lock<std::mutex> &, std::condition_variable &, TimePoint until,
                   const std::function<bool()> &stopped) override {
        if (stopped())
            return;
        const std::lock_guard lock(mutex_);
        now_ = std::max(now_, until);
    }

  private:
    std::mutex mutex_;
    TimePoint now_{};
};

TEST(SessionClock, AnHourLongExposureIsWaitedOutOnVirtualTime) {
    RecordingCamera camera = LoadRecordingCamera();
    ASSERT_NE(camera.recorder, nullptr);
    VirtualClock clock;
    std::string error;
    auto session = host::CameraSession::Open(std::move(camera.library), error, &host::UtcHourServer, clock);
    ASSERT_TRUE(session) << error;
    RecordingObserver observer;
    const host::FrameResult result = session->TakeFrame(SmallFrame(3600.0), observer, {});
    ASSERT_EQ(result.status, host::FrameStatus::Captured) << result.message;
    EXPECT_DOUBLE_EQ(result.frame->record.countedExposureSeconds, 3600.0);
    // The time left was told as it ran down, on the virtual clock.
    const std::vector<std::string> events = observer.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "frame:exposing"), events.end());
    EXPECT_EQ(session->State(), SessionState::Idle);
}

} // namespace
} // namespace corvane::testing
