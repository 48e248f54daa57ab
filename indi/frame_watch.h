// One frame's reports from the session's thread, handed to the event loop.
#pragma once

#include "corvane_ccd.h"

namespace corvane::indi {

// One frame's reports from the session's thread, handed to the event loop.
// Nothing here is touched once a report is posted, so the loop may drop the
// watch as soon as it has taken Finished.
class CorvaneCCD::FrameWatch final : public host::FrameObserver {
  public:
    // waited: the frame waited for the camera before the session had it.
    FrameWatch(CorvaneCCD &ccd, uint64_t frame, bool waited) : ccd_(ccd), frame_(frame), waited_(waited) {}

    void WaitingForCamera() override {
        waited_ = true;
        Post([](CorvaneCCD &ccd, uint64_t frame) { ccd.OnWaitingForCamera(frame); });
    }
    void ExposureBegan(const host::FrameRecord &) override {
        const bool waited = waited_;
        Post([waited](CorvaneCCD &ccd, uint64_t frame) { ccd.OnExposureBegan(frame, waited); });
    }
    void Exposing(double secondsLeft) override {
        Post([secondsLeft](CorvaneCCD &ccd, uint64_t frame) { ccd.OnExposing(frame, secondsLeft); });
    }
    void ReadingOut() override {
        Post([](CorvaneCCD &ccd, uint64_t frame) { ccd.OnExposing(frame, 0.0); });
    }
    void ReadoutProgress(double, double secondsLeft) override {
        if (secondsLeft >= 0)
            Post([secondsLeft](CorvaneCCD &ccd, uint64_t) { ccd.OnReadoutProgress(secondsLeft); });
    }
    void Finished(host::FrameResult result) override {
        auto shared = std::make_shared<host::FrameResult>(std::move(result));
        Post([shared](CorvaneCCD &ccd, uint64_t frame) { ccd.OnFinished(frame, shared); });
    }

  private:
    template <typename Report> void Post(Report report) {
        CorvaneCCD &ccd = ccd_;
        const uint64_t frame = frame_;
        ccd.loop_.Post([&ccd, frame, report] { report(ccd, frame); });
    }

    CorvaneCCD &ccd_;
    const uint64_t frame_;
    bool waited_; // the session's thread alone, once the session has the frame
};

} // namespace corvane::indi
