/*
 * Builds link requests from the shared state record and reduces the link's outcomes to true or
 * false. A start leaves the image size and the exposure's due end in that record, and the readout
 * takes both from there, so a start has to come first.
 */
#include "acquisition.h"

#include "state.h"

#include "facts/camera_facts.h"
#include "link/exposure.h"
#include "link/readout.h"
#include "link/rounding.h"

#include <cmath>

namespace corvane::plugin {
namespace {

void TakeStampHook(void *context) {
    TakeStamp(*static_cast<TimeStamp *>(context));
}

// The hook keeps the stamp's address, so the stamp must outlive the link call.
link::StampHook HookFor(TimeStamp &stamp) {
    return {&TakeStampHook, &stamp};
}

bool WindowWasSet(const PluginState &state) {
    return state.X1 >= 1;
}

} // namespace

std::optional<ImageSize> BinnedImageSize(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t binning) {
    if (binning < 1 || binning > facts::LargestBinning)
        return std::nullopt;
    // Columns 1..767 at binning 2 give a width of 383.
    return ImageSize{facts::BinnedExtent(x1, x2, binning), facts::BinnedExtent(y1, y2, binning)};
}

bool StartExposure() {
    PluginState &state = State();
    // The image size is derived before anything is sent, and kept even when the start then fails.
    if (!WindowWasSet(state))
        return false;
    const std::optional<ImageSize> size =
        BinnedImageSize(state.X1, state.Y1, state.X2, state.Y2, state.Binning);
    if (!size)
        return false;
    state.ImageWidth = size->width;
    state.ImageHeight = size->height;

    const link::ExposureRequest request{
        .port = state.Port,
        .window = {state.X1, state.Y1, state.X2, state.Y2, state.Binning},
        .exposureSeconds = state.PoseSeconds,
        .emptyingDelaySeconds = state.EmptyingDelay,
    };
    const link::StartOutcome outcome = link::StartPose(request, HookFor(state.BeginStamp));
    if (outcome.result != link::StartResult::Started)
        return false;
    // Rounded up so the due end is never early: 0.0015 s counts as 2 ms. StartPose has already
    // bounded the seconds, so the cast fits.
    state.ExposureEndMs =
        outcome.frameAcceptedMs + static_cast<uint64_t>(std::ceil(state.PoseSeconds * 1000.0));
    return true;
}

void StopExposure() {
    link::StopPose(State().Port);
}

bool ReadExposure(uint16_t ***image) {
    PluginState &state = State();
    // Ties go to even: a delay of 2.5 gives 2 reads, while 0.5 gives 0 and is refused.
    const std::optional<uint32_t> settleReads = link::SettleReads(state.ReadingDelay);
    if (!settleReads || image == nullptr)
        return false;

    const link::ReadoutRequest request{
        .port = state.Port,
        .width = state.ImageWidth,
        .height = state.ImageHeight,
        .settleReads = *settleReads,
        .maskInterrupts = !state.UsedUnderNT,
        .exposureEndMs = state.ExposureEndMs,
    };
    // On a timeout the rows already copied stay in the host's memory, though the answer is false.
    return link::ReadImage(request, *image, HookFor(state.EndStamp)).result == link::ReadoutResult::Complete;
}

} // namespace corvane::plugin
