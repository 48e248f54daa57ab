// A frame from CCD_EXPOSURE to the session's last report of it.
#include "corvane_ccd.h"

#include "frame_watch.h"
#include "messages.h"

#include <chrono>

namespace corvane::indi {
namespace {

host::FrameType FrameTypeOf(INDI::CCDChip::CCD_FRAME type) {
    switch (type) {
    case INDI::CCDChip::BIAS_FRAME:
        return host::FrameType::Bias;
    case INDI::CCDChip::DARK_FRAME:
        return host::FrameType::Dark;
    case INDI::CCDChip::FLAT_FRAME:
        return host::FrameType::Flat;
    case INDI::CCDChip::LIGHT_FRAME:
        break;
    }
    return host::FrameType::Light;
}

} // namespace

bool CorvaneCCD::StartExposure(float duration) {
    // The base hands the exposure over as a float; the client's double is the one asked for.
    const double seconds =
        static_cast<float>(requestedSeconds_) == duration ? requestedSeconds_ : static_cast<double>(duration);
    if (!session_) {
        Say(INDI::Logger::DBG_ERROR, "Exposure refused: the camera is not connected. Connect it first.");
        return false;
    }
    if (const auto refusal = RefusalOfExposure()) {
        Say(INDI::Logger::DBG_ERROR, Sentence(*refusal));
        return false;
    }
    if (Searching() && !*searchStop_) {
        Say(INDI::Logger::DBG_ERROR,
            "Exposure refused: the reading-delay search is running. Abort it or wait "
            "for its end, then ask again.");
        return false;
    }
    const host::FrameRequest request{Settings(seconds), FrameTypeOf(PrimaryCCD.getFrameType())};
    const uint64_t frame = ++lastFrame_;
    if (Searching()) {
        // A stopped search is finishing the frame it was reading: this one
        // starts, with the settings in force now, when the search has ended.
        afterSearch_ = request;
        Say(INDI::Logger::DBG_SESSION, "Exposure waiting: the camera is still finishing the reading-delay "
                                       "search's last frame. It starts as soon as the camera is free.");
    } else if (!StartFrame(frame, request, false)) {
        return false;
    }
    exposing_ = frame;
    PrimaryCCD.setExposureDuration(seconds);
    return true;
}

bool CorvaneCCD::StartFrame(uint64_t frame, const host::FrameRequest &request, bool waited) {
    auto watch = std::make_unique<FrameWatch>(*this, frame, waited);
    if (host::Refusal refusal = session_->Start(request, *watch)) {
        Say(INDI::Logger::DBG_ERROR, RefusalMessage(refusal, "exposure refused: "));
        return false;
    }
    watches_.emplace(frame, std::move(watch));
    return true;
}

bool CorvaneCCD::AbortExposure() {
    if (Searching() && !*searchStop_)
        StopSearch(false);
    // With no frame in flight the session still sends the camera the abort
    // order; a search's frame in flight ends at once.
    if (session_)
        session_->Abort();
    if (Exposing())
        Say(INDI::Logger::DBG_SESSION, "Exposure aborted: nothing is delivered. A new exposure may be asked "
                                       "for at once.");
    exposing_ = 0;
    afterSearch_.reset();
    return true;
}

void CorvaneCCD::OnWaitingForCamera(uint64_t frame) {
    if (frame != exposing_)
        return;
    Say(INDI::Logger::DBG_SESSION, "Exposure waiting: the camera is still finishing the aborted readout. It "
                                   "starts as soon as the camera is free.");
    PrimaryCCD.setExposureLeft(requestedSeconds_);
}

void CorvaneCCD::OnExposureBegan(uint64_t frame, bool waited) {
    if (frame == exposing_ && waited)
        Say(INDI::Logger::DBG_SESSION, "The camera is free: the exposure has begun.");
}

void CorvaneCCD::OnReadoutProgress(double secondsLeft) {
    readoutEnds_ =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(secondsLeft));
}

void CorvaneCCD::OnExposing(uint64_t frame, double secondsLeft) {
    if (frame == exposing_)
        PrimaryCCD.setExposureLeft(secondsLeft);
}

void CorvaneCCD::OnFinished(uint64_t frame, const std::shared_ptr<host::FrameResult> &result) {
    // The session is done with the watch.
    watches_.erase(frame);
    if (frame != exposing_)
        return;
    if (result->status == host::FrameStatus::Captured && result->frame) {
        Deliver(frame, result, 0);
        return;
    }
    exposing_ = 0;
    if (result->status == host::FrameStatus::Aborted)
        return;
    Say(INDI::Logger::DBG_ERROR, Bounded(Sentence("Exposure failed: " + result->message)));
    PrimaryCCD.setExposureFailed();
}

} // namespace corvane::indi
