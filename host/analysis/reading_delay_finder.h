// The reading-delay finder on a camera session: the frames behind the search
// of reading_delay_search.h, for every host (corvane-capture's
// --find-reading-delay, the INDI driver's switch).
//
// It takes two frames at the reference count (they must be camera images and
// agree), then one frame at each count the search asks for, all with the same
// settings but the reading delay: the caller's port, emptying delay, binning
// and exposure, and its window or else the middle 64 x 64 pixels of the
// sensor. A readout that fails at a count counts as a mismatch at that count;
// a refusal, a missing camera or a stop ends the search.
//
// The scene must stay the same meanwhile: a covered camera (its bias and
// read noise) is the surest; a steady star field does too. Each frame has its
// own noise, which the statistics allow for.
#pragma once

#include "host/session/camera_session.h"
#include "reading_delay_search.h"

#include <functional>
#include <optional>
#include <string>

namespace corvane::host {

struct ReadingDelayFinderOptions {
    int32_t referenceReads = 100; // generous: settles any cable the camera can be read through
    int32_t largestTrial = 64;    // below the reference count
};

inline constexpr int32_t FinderWindowSide = 64;
// Fewer pixels than this (48 x 48) give statistics too loose to judge by: the
// spread of a quiet camera's frame (the median absolute deviation of a few
// ADU of read noise) takes only a few values on a small window, and two frames
// of the same scene then differ by one of its steps often enough to give a
// false verdict (on 16 x 16 pixels, one run in five; on 32 x 32, one in two
// hundred).
inline constexpr int32_t SmallestFinderSide = 48;
inline constexpr int64_t SmallestFinderPixels = int64_t{SmallestFinderSide} * SmallestFinderSide;

struct ReadingDelayFinding {
    bool searched = false;                   // the search ran to its end, with or without a recommendation
    std::optional<int32_t> smallestMatching; // see ReadingDelaySearch
    std::optional<int32_t> recommended;
    std::string message; // the conclusion for the user, or why there is none
};

// The settings the finder's frames are taken with, before the reading delay.
CameraSettings FinderSettings(const CameraDescription &camera, const CameraSettings &base);

// line receives the table as it grows: the header, the two reference rows,
// one row per count tried. stopRequested is polled as TakeFrame does.
ReadingDelayFinding FindReadingDelay(CameraSession &session, const CameraSettings &base,
                                     const ReadingDelayFinderOptions &options,
                                     const std::function<void(const std::string &)> &line,
                                     const std::function<bool()> &stopRequested);

} // namespace corvane::host
