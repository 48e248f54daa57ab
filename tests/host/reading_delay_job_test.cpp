// The reading-delay search as a session job, against the recording plug-in:
// the session is Searching while it runs and refuses a frame of another's,
// and an abort stops it part way.
#include "session_support.h"

#include "host/analysis/reading_delay_job.h"

#include <gtest/gtest.h>

#include <future>

namespace corvane::testing {
namespace {

class SearchJob : public RecordingSessionTest {
  protected:
    void SetUp() override {
        RecordingSessionTest::SetUp();
        base_.emptyingDelaySeconds = 0.001;
        base_.exposureSeconds = 0.003;
    }
    void TearDown() override {
        if (recorder_ != nullptr)
            recorder_->holdRead = false;
        RecordingSessionTest::TearDown();
    }

    // Started with the first frame's readout held.
    void StartHeld() {
        recorder_->holdRead = true;
        const host::Refusal refusal = host::StartReadingDelaySearch(
            *session_, base_, {}, [this](const std::string &line) { lines_.push_back(line); },
            [this](host::ReadingDelaySearchEnd end) { found_.set_value(std::move(end)); });
        ASSERT_FALSE(refusal) << refusal.Text();
        ASSERT_TRUE(WaitUntil([&] { return recorder_->inRead.load(); }));
    }

    host::ReadingDelaySearchEnd Found() {
        std::future<host::ReadingDelaySearchEnd> found = found_.get_future();
        EXPECT_TRUE(
            WaitUntil([&] { return found.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return found.get();
    }

    host::CameraSettings base_;
    std::promise<host::ReadingDelaySearchEnd> found_;
    std::vector<std::string> lines_; // on the job lane until done
};

TEST_F(SearchJob, RunsToItsEndWhileTheSessionRefusesOthersFrames) {
    StartHeld();
    EXPECT_EQ(session_->State(), host::SessionState::Searching);
    RecordingObserver other;
    const host::Refusal refused = session_->Start(host::FrameRequest{}, other);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.Kind(), host::RefusalKind::Busy);
    EXPECT_EQ(refused.Text(),
              "the reading delay is being searched for; abort the search or wait for its end");
    EXPECT_TRUE(host::StartReadingDelaySearch(*session_, base_, {}, {}, {})) << "one search at a time";

    recorder_->holdRead = false;
    const host::ReadingDelaySearchEnd end = Found();
    const host::ReadingDelayFinding &finding = end.finding;
    EXPECT_FALSE(end.stopped);
    ASSERT_TRUE(finding.searched) << finding.message;
    EXPECT_EQ(finding.recommended, 2);
    EXPECT_EQ(Counts(), (std::vector<double>{100, 100, 1, 2}));
    // The table as it grows, for a host to show: header, two references, one row a count.
    ASSERT_EQ(lines_.size(), 5u);
    EXPECT_EQ(lines_[0], host::FormatDelayTableHeader());
    EXPECT_NE(lines_[1].find("reference"), std::string::npos) << lines_[1];
    EXPECT_EQ(lines_[3].find("           1  "), 0u) << lines_[3];
    EXPECT_EQ(lines_[4].find("           2  "), 0u) << lines_[4];
    EXPECT_TRUE(WaitUntil([&] { return session_->State() == host::SessionState::Idle; }));
}

TEST_F(SearchJob, AnAbortStopsItAtItsFrameInFlight) {
    StartHeld();
    EXPECT_FALSE(session_->Abort());
    recorder_->holdRead = false;
    const host::ReadingDelaySearchEnd end = Found();
    const host::ReadingDelayFinding &finding = end.finding;
    EXPECT_TRUE(end.stopped);
    EXPECT_FALSE(finding.searched);
    EXPECT_FALSE(finding.recommended);
    EXPECT_EQ(Counts(), (std::vector<double>{100}));
    EXPECT_TRUE(WaitUntil([&] { return session_->State() == host::SessionState::Idle; }));
}

// A camera that does not answer ends the search with the reason, not as a
// stop; the session is free again.
TEST_F(SearchJob, ACameraThatDoesNotAnswerEndsItWithTheReason) {
    recorder_->startAnswers = false;
    ASSERT_FALSE(
        host::StartReadingDelaySearch(*session_, base_, {}, {}, [this](host::ReadingDelaySearchEnd end) {
            found_.set_value(std::move(end));
        }));
    const host::ReadingDelaySearchEnd end = Found();
    EXPECT_FALSE(end.stopped);
    EXPECT_FALSE(end.finding.searched);
    EXPECT_NE(end.finding.message.find("no camera answering on port"), std::string::npos)
        << end.finding.message;
    EXPECT_TRUE(WaitUntil([&] { return session_->State() == host::SessionState::Idle; }));
}

} // namespace
} // namespace corvane::testing
