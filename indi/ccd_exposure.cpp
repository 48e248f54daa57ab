// A frame from CCD_EXPOSURE to the session's last report of it.
#include "corvane_ccd.h"

#include "frame_watch.h"
#include "messages.h"

#include "host/simulation/sky_channel.h"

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
    const auto refuse = [this](const host::Refusal &refusal) {
        Say(INDI::Logger::DBG_ERROR, RefusalMessage(refusal, "Exposure refused: "));
        return false;
    };
    if (!session_)
        return refuse(NotConnected());
    if (const auto refusal = RefusalOfExposure()) {
        Say(INDI::Logger::DBG_ERROR, Sentence(*refusal));
        return false;
    }
    const host::FrameRequest request{Settings(seconds), FrameTypeOf(PrimaryCCD.getFrameType())};
    TellVirtualCamera(request.type);
    const uint64_t frame = ++lastFrame_;
    if (SearchShown()) {
        // The search runs (refused), or was stopped and finishes the frame
        // it was reading: this one starts, with the settings in force now,
        // when the search has told its end.
        if (host::Refusal refusal = session_->Allows(host::SessionOperation::Start))
            return refuse(refusal);
        afterSearch_ = request;
        Say(INDI::Logger::DBG_SESSION, "Exposure waiting: the camera is still finishing the reading-delay "
                                       "search's last frame. It starts as soon as the camera is free.");
    } else if (!StartFrame(frame, request, false)) {
        return false;
    }
    exposureFrame_ = frame;
    PrimaryCCD.setExposureDuration(seconds);
    return true;
}

// In simulation (CORVANE_SIM names the virtual camera's side channel), what
// the virtual camera is to see: the snooped mount's pointing (JNow), the
// telescope's focal length and aperture, the snooped focuser's position and
// the frame type. Nothing when the channel is not there.
void CorvaneCCD::TellVirtualCamera(host::FrameType type) {
    const host::SkyChannel channel = host::SkyChannel::FromEnvironment();
    if (!channel.Open())
        return;
    host::SkyFrame frame;
    if (RA >= 0.0 && RA <= 24.0 && Dec >= -90.0 && Dec <= 90.0) {
        frame.raDeg = RA * 15.0;
        frame.decDeg = Dec;
        frame.jnow = true;
    }
    const double focal =
        ScopeInfoNP[FocalLength].getValue() > 0 ? ScopeInfoNP[FocalLength].getValue() : snoopedFocalLength;
    const double aperture =
        ScopeInfoNP[Aperture].getValue() > 0 ? ScopeInfoNP[Aperture].getValue() : snoopedAperture;
    if (focal > 0.0)
        frame.focalLengthMm = focal;
    if (aperture > 0.0)
        frame.apertureMm = aperture;
    if (FocuserPos >= 0)
        frame.focusPosition = static_cast<double>(FocuserPos);
    constexpr host::SkyFrameType types[] = {host::SkyFrameType::Light, host::SkyFrameType::Dark,
                                            host::SkyFrameType::Bias, host::SkyFrameType::Flat};
    frame.type = types[static_cast<int>(type)];
    if (std::string error; !channel.Write(frame, &error))
        Say(INDI::Logger::DBG_WARNING, error + ".");
}

bool CorvaneCCD::StartFrame(uint64_t frame, const host::FrameRequest &request, bool waited) {
    auto watch = std::make_unique<FrameWatch>(*this, frame, waited);
    if (host::Refusal refusal = session_->Start(request, *watch)) {
        Say(INDI::Logger::DBG_ERROR, RefusalMessage(refusal, "Exposure refused: "));
        return false;
    }
    watches_.emplace(frame, std::move(watch));
    return true;
}

bool CorvaneCCD::AbortExposure() {
    if (session_ && session_->State() == host::SessionState::Searching)
        Say(INDI::Logger::DBG_SESSION,
            "Reading-delay search stopping: the camera ends the frame it is taking.");
    // With no frame in flight the session still sends the camera the abort
    // order; the search stops, its frame in flight ending at once.
    if (session_)
        session_->Abort();
    if (exposureFrame_ != 0)
        Say(INDI::Logger::DBG_SESSION, "Exposure aborted: nothing is delivered. A new exposure may be asked "
                                       "for at once.");
    exposureFrame_ = 0;
    afterSearch_.reset();
    return true;
}

void CorvaneCCD::OnWaitingForCamera(uint64_t frame) {
    if (frame != exposureFrame_)
        return;
    Say(INDI::Logger::DBG_SESSION, "Exposure waiting: the camera is still finishing the aborted readout. It "
                                   "starts as soon as the camera is free.");
    PrimaryCCD.setExposureLeft(requestedSeconds_);
}

void CorvaneCCD::OnExposureBegan(uint64_t frame, bool waited) {
    if (frame == exposureFrame_ && waited)
        Say(INDI::Logger::DBG_SESSION, "The camera is free: the exposure has begun.");
}

void CorvaneCCD::OnReadoutProgress(double secondsLeft) {
    readoutEnds_ =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(secondsLeft));
}

void CorvaneCCD::OnExposing(uint64_t frame, double secondsLeft) {
    if (frame == exposureFrame_)
        PrimaryCCD.setExposureLeft(secondsLeft);
}

void CorvaneCCD::OnFinished(uint64_t frame, const std::shared_ptr<host::FrameResult> &result) {
    // The session is done with the watch.
    watches_.erase(frame);
    if (frame != exposureFrame_)
        return;
    if (result->status == host::FrameStatus::Captured && result->frame) {
        Deliver(frame, result, 0);
        return;
    }
    exposureFrame_ = 0;
    if (result->status == host::FrameStatus::Aborted)
        return;
    Say(INDI::Logger::DBG_ERROR, Bounded(Sentence("Exposure failed: " + result->message)));
    PrimaryCCD.setExposureFailed();
}

} // namespace corvane::indi
