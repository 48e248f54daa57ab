// CORVANE_FIND_READING_DELAY: the reading-delay finder of
// host/reading_delay_finder.h on the driver's session, on a worker of its
// own. Its table comes as driver messages, and the count it recommends
// becomes CORVANE_DELAYS' reading delay, saved in the configuration. It and
// an exposure exclude each other; CCD_ABORT_EXPOSURE or a disconnection stops it.
#include "corvane_ccd.h"

#include "messages.h"

#include <cmath>
#include <exception>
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
    const auto refuse = [this](const std::string &why) {
        Say(Error, "Reading-delay search refused: " + why + ".");
        FindDelaySP.reset();
        FindDelaySP.setState(IPS_ALERT);
        FindDelaySP.apply();
    };
    if (Searching()) {
        // The running search goes on, and its switch stays as it is.
        Say(Error,
            "Reading-delay search refused: a search is already running. Abort it or wait for its end.");
        FindDelaySP[0].setState(ISS_ON);
        FindDelaySP.setState(IPS_BUSY);
        FindDelaySP.apply();
        return;
    }
    if (!session_)
        return refuse("the camera is not connected. Connect it first");
    if (Exposing())
        return refuse("an exposure is running. Ask again when it has ended or been aborted");
    host::CameraSettings base = Settings(SearchExposureSeconds);
    base.window.reset(); // the finder's own window
    base.binning = 1;
    host::ReadingDelayFinderOptions options;
    options.referenceReads = SearchReferenceReads;
    options.largestTrial = SearchLargestTrial;
    const host::Window window = *host::FinderSettings(session_->Description(), base).window;

    const uint64_t search = ++lastSearch_;
    auto stop = std::make_shared<std::atomic_bool>(false);
    // The job lets go of the session when it ends (see RetireSession).
    auto session = std::make_shared<std::shared_ptr<host::CameraSession>>(session_);
    const bool started =
        searching_.tryStart([this, session, stop, base, options, search](const std::atomic_bool &closing) {
            auto finding = std::make_shared<host::ReadingDelayFinding>();
            try {
                *finding = host::FindReadingDelay(
                    **session, base, options,
                    [this, search](const std::string &line) {
                        loop_.Post([this, search, line] { OnSearchLine(search, line); });
                    },
                    [&closing, stop] { return closing || *stop; });
            } catch (const std::exception &error) {
                finding->message = error.what();
            }
            session->reset();
            loop_.Post([this, search, finding] { OnSearchDone(search, finding); });
        });
    if (!started)
        return refuse("the last search is still ending. Ask again in a moment");
    search_ = search;
    searchStop_ = stop;
    Say(Info, "Finding the reading delay on port " + host::FormatPortAddress(base.port) + ": window " +
                  std::to_string(window.x1) + "," + std::to_string(window.y1) + "," +
                  std::to_string(window.x2) + "," + std::to_string(window.y2) + ", binning 1, exposure " +
                  NumberText(SearchExposureSeconds) + " s, reference " +
                  std::to_string(SearchReferenceReads) + " settle reads.");
    Say(Info,
        "Keep the camera covered, or the scene steady, until the reading-delay search ends; Abort stops "
        "it.");
    FindDelaySP[0].setState(ISS_ON);
    FindDelaySP.setState(IPS_BUSY);
    FindDelaySP.apply();
}

void CorvaneCCD::StopSearch(bool disconnecting) {
    *searchStop_ = true;
    // A disconnection hears no more of the search; Abort hears its end.
    if (disconnecting)
        Say(Info, "Reading-delay search stopped by the disconnection: the reading delay stays " +
                      Count(DelaysNP[ReadingDelay].getValue()) + ".");
    else
        Say(Info, "Reading-delay search stopping: the camera ends the frame it is taking.");
}

void CorvaneCCD::OnSearchLine(uint64_t search, const std::string &line) {
    if (search == search_)
        Say(Info, line);
}

void CorvaneCCD::OnSearchDone(uint64_t search, const std::shared_ptr<host::ReadingDelayFinding> &finding) {
    // A search the disconnection stopped ends with its session, elsewhere.
    if (search != search_)
        return;
    search_ = 0;
    const bool stopped = *searchStop_;
    const double kept = DelaysNP[ReadingDelay].getValue();
    FindDelaySP.reset();
    if (stopped) {
        Say(Info, "Reading-delay search stopped: the reading delay stays " + Count(kept) + ".");
        FindDelaySP.setState(IPS_IDLE);
    } else if (finding->recommended) {
        DelaysNP[ReadingDelay].setValue(*finding->recommended);
        DelaysNP.setState(IPS_OK);
        DelaysNP.apply();
        saveConfig(true, DelaysNP.getName());
        Say(Info, Sentence("Reading-delay search done: " + finding->message));
        Say(Info, "Reading delay now " + std::to_string(*finding->recommended) +
                      " settle reads, kept in the driver's configuration.");
        FindDelaySP.setState(IPS_OK);
    } else {
        Say(Error, Sentence("Reading-delay search failed: " + finding->message));
        Say(Error, "Reading delay unchanged: it stays " + Count(kept) + " settle reads.");
        FindDelaySP.setState(IPS_ALERT);
    }
    FindDelaySP.apply();

    if (afterSearch_) {
        const host::FrameRequest request = std::move(*afterSearch_);
        afterSearch_.reset();
        if (Exposing() && !StartFrame(exposing_, request, true)) {
            exposing_ = 0;
            PrimaryCCD.setExposureFailed();
        }
    }
}

} // namespace corvane::indi
