// The reading-delay finder as a session job: FindReadingDelay's frames on the
// session's job lane, for a host that must not wait for them (the INDI driver,
// the Alpaca server). The session is Searching until done is called; Abort
// stops the search, ending its frame in flight.
#pragma once

#include "reading_delay_finder.h"

#include <functional>
#include <string>

namespace corvane::host {

struct ReadingDelaySearchEnd {
    ReadingDelayFinding finding;
    // Abort, or the session's closing, stopped the search before its end:
    // the finding has no recommendation then.
    bool stopped = false;
};

// line and done are called on the session's job lane; done exactly once for
// an accepted search, after its last frame, also when the finder failed
// (the finding's message says why). The session must outlive done.
Refusal StartReadingDelaySearch(CameraSession &session, const CameraSettings &base,
                                const ReadingDelayFinderOptions &options,
                                std::function<void(const std::string &)> line,
                                std::function<void(ReadingDelaySearchEnd)> done);

} // namespace corvane::host
