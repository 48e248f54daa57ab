// What a frame's FITS header says of the camera and the exposure, the same in
// every host program: one list of keywords built from the frame's record.
//
// The dates, all UTC (TIMESYS), to the millisecond:
//   DATE-OBS  the plug-in's begin stamp: the emptying delay has passed and the
//             exposure counts as begun;
//   DATE-END  the end of the exposure, DATE-OBS + EXPTIME (FITS Standard 4.0:
//             the end of the observation);
//   READEND   the plug-in's end stamp: the last pixel was read.
// EXPTIME is the exposure the camera counted (whole ticks), not the one asked for.
#pragma once

#include "host/session/camera_session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::host {

struct FitsKeyword {
    using Value = std::variant<std::string, int64_t, double>;
    std::string name;
    Value value;
    std::string comment;
    bool operator==(const FitsKeyword &) const = default;
};

// The IMAGETYP value, in INDI's words: "Light Frame", "Dark Frame",
// "Bias Frame", "Flat Frame".
const char *ImageTypeName(FrameType type);

// TIMESYS, DATE-OBS, DATE-END, READEND, EXPTIME, IMAGETYP, INSTRUME, ROWORDER,
// BUNIT, SATURATE, XBINNING, YBINNING, XPIXSZ, YPIXSZ (binning included),
// XORGSUBF, YORGSUBF (unbinned sensor pixels from 0), CAMPORT, EMPTYDLY, READDLY
// (the whole settle count used). A date the record does not hold (no end stamp
// after a failed readout, a begin stamp that is no date) is left out.
std::vector<FitsKeyword> CameraKeywords(const FrameRecord &record);

// stamp + milliseconds, across days, months and years; nothing when stamp is
// not a valid date and time.
std::optional<Stamp> AddMilliseconds(const Stamp &stamp, int64_t milliseconds);

} // namespace corvane::host
