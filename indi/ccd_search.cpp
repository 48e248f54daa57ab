// CORVANE_FIND_READING_DELAY: the reading-delay finder as the session's job
// (host/analysis/reading_delay_job.h). Its table comes as driver messages, and the count it recommends
// becomes CORVANE_DELAYS' reading delay, saved in the configuration. It and
// an exposure exclude each other; CCD_ABORT_EXPOSURE or a disconnection stops it.
#include "corvane_ccd.h"

#include "messages.h"

#include <cmath>
#include <memory>
#include <string>

namespace corvane::indi {
namespace {

// The reading-delay search as corvane-capture runs it by default: 0.01 s
// exposures of the middle 64 x 64 pixels, unbinned, compared with frames at
// 100 settle reads; counts are tried up to two thirds of that.
constexpr double SearchExposureSeconds = 0.01;
constexpr int32_t SearchReferenceReads = 100;
constexpr int32_t SearchLargestTrial = SearchReferenceReads * 2 / 3;

constexpr auto Error = INDI::Logger::DBG_ERROR;
constexpr auto Info = INDI::Logger::DBG_SESSION;

std::string Count(double value) {
    return std::to_string(std::lround(value));
}

} // namespace

void CorvaneCCD::StartSearch() {
    const auto showRunning = [this] {
        FindDelaySP[0].setState(ISS_ON);
        FindDelaySP.setState(IPS_BUSY);
        FindDelaySP.apply();
    };
    const auto refuse = [this, &showRunning](const host::Refusal &refusal) {
        Say(Error, RefusalMessage(refusal, "Reading-delay search refused: "));
        // A search that runs goes on, and its switch stays as it is.
        if (SearchShown())
            return showRunning();
        FindDelaySP.reset();
        FindDelaySP.setState(AnswerTo(refusal).state);
        FindDelaySP.apply();
    };
    if (!session_)
        return refuse(NotConnected());
    if (host::Refusal refusal = host::RefuseOperation(ShownState(), host::SessionOperation::Search))
        return refuse(refusal);
    host::CameraSettings base = Settings(SearchExposureSeconds);
    base.window.reset(); // the finder's own window
    base.binning = 1;
    host::ReadingDelayFinderOptions options;
    options.referenceReads = SearchReferenceReads;
    options.largestTrial = SearchLargestTrial;
    const host::Window window = *host::FinderSettings(session_->Description(), base).window;

    // The job ends before its session does (the session's closing stops it),
    // and its reports go through the loop, which outlives every session.
    const uint64_t connection = connection_;
    LoopPost &loop = loop_;
    const host::Refusal refused = host::StartReadingDelaySearch(
        *session_, base, options,
        [this, &loop, connection](const std::string &line) {
            loop.Post([this, connection, line] { OnSearchLine(connection, line); });
        },
        [this, &loop, connection](host::ReadingDelaySearchEnd end) {
            auto shared = std::make_shared<host::ReadingDelaySearchEnd>(std::move(end));
            loop.Post([this, connection, shared] { OnSearchDone(connection, shared); });
        });
    if (refused)
        return refuse(refused);
    Say(Info, "Finding the reading delay on port " + host::FormatPortAddress(base.port) + ": window " +
                  std::to_string(window.x1) + "," + std::to_string(window.y1) + "," +
                  std::to_string(window.x2) + "," + std::to_string(window.y2) + ", binning 1, exposure " +
                  NumberText(SearchExposureSeconds) + " s, reference " +
                  std::to_string(SearchReferenceReads) + " settle reads.");
    Say(Info,
        "Keep the camera covered, or the scene steady, until the reading-delay search ends; Abort stops "
        "it.");
    showRunning();
}

void CorvaneCCD::OnSearchLine(uint64_t connection, const std::string &line) {
    if (connection == connection_ && SearchShown())
        Say(Info, line);
}

void CorvaneCCD::OnSearchDone(uint64_t connection, const std::shared_ptr<host::ReadingDelaySearchEnd> &end) {
    // A search the disconnection stopped was told of then.
    if (connection != connection_ || !SearchShown())
        return;
    const host::ReadingDelayFinding &finding = end->finding;
    const double kept = DelaysNP[ReadingDelay].getValue();
    FindDelaySP.reset();
    if (end->stopped) {
        Say(Info, "Reading-delay search stopped: the reading delay stays " + Count(kept) + ".");
        FindDelaySP.setState(IPS_IDLE);
    } else if (finding.recommended) {
        DelaysNP[ReadingDelay].setValue(*finding.recommended);
        DelaysNP.setState(IPS_OK);
        DelaysNP.apply();
        saveConfig(true, DelaysNP.getName());
        Say(Info, Sentence("Reading-delay search done: " + finding.message));
        Say(Info, "Reading delay now " + std::to_string(*finding.recommended) +
                      " settle reads, kept in the driver's configuration.");
        FindDelaySP.setState(IPS_OK);
    } else {
        Say(Error, Sentence("Reading-delay search failed: " + finding.message));
        Say(Error, "Reading delay unchanged: it stays " + Count(kept) + " settle reads.");
        FindDelaySP.setState(IPS_ALERT);
    }
    FindDelaySP.apply();

    // An exposure asked for while the stopped search finished its last frame.
    if (afterSearch_) {
        const host::FrameRequest request = std::move(*afterSearch_);
        afterSearch_.reset();
        if (exposureFrame_ != 0 && !StartFrame(exposureFrame_, request, true)) {
            exposureFrame_ = 0;
            PrimaryCCD.setExposureFailed();
        }
    }
}

} // namespace corvane::indi
