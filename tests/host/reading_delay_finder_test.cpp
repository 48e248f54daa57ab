// The reading-delay finder on a camera session, against the recording
// plug-in: the frames it asks for, and a stop between two frames.
#include "session_support.h"

#include "host/analysis/reading_delay_finder.h"

#include <gtest/gtest.h>

namespace corvane::testing {
namespace {

class Finder : public RecordingSessionTest {
  protected:
    void SetUp() override {
        RecordingSessionTest::SetUp();
        base_.port = 0x278;
        base_.emptyingDelaySeconds = 0.001;
        base_.exposureSeconds = 0.003;
    }

    host::CameraSettings base_;
    std::vector<std::string> lines_;
};

// A camera that reads the same at every count: two frames at the reference
// count, then 1 and 2, all of the middle 64 x 64 pixels on the caller's port.
TEST_F(Finder, TakesTheReferenceThenEachCountOnTheMiddleOfTheSensor) {
    const host::ReadingDelayFinding finding = host::FindReadingDelay(
        *session_, base_, {}, [&](const std::string &line) { lines_.push_back(line); }, [] { return false; });
    ASSERT_TRUE(finding.searched) << finding.message;
    EXPECT_EQ(finding.recommended, 2);
    EXPECT_EQ(Counts(), (std::vector<double>{100, 100, 1, 2}));
    for (const RecordedStart &start : recorder_->Starts()) {
        EXPECT_EQ(std::vector<int32_t>({start.x1, start.y1, start.x2, start.y2, start.binning}),
                  std::vector<int32_t>({353, 225, 416, 288, 1}));
        EXPECT_EQ(start.port, 0x278);
    }
    EXPECT_EQ(lines_.size(), 5u); // header, two references, two counts
}

// A stop asked for between two frames starts no other. (The frames here end
// long before the session would look at the stop during one.) It is asked
// for once the reference rows are printed, before the first count's frame.
TEST_F(Finder, AStopBetweenFramesStartsNoOther) {
    const host::ReadingDelayFinding finding = host::FindReadingDelay(
        *session_, base_, {}, [&](const std::string &line) { lines_.push_back(line); },
        [&] { return lines_.size() >= 3; });
    EXPECT_FALSE(finding.searched);
    EXPECT_FALSE(finding.recommended);
    EXPECT_EQ(finding.message, "the frame at 1 settle read failed: stopped");
    EXPECT_EQ(Counts(), (std::vector<double>{100, 100}));
}

} // namespace
} // namespace corvane::testing
