#include "reading_delay_job.h"

#include <utility>

namespace corvane::host {

Refusal StartReadingDelaySearch(CameraSession &session, const CameraSettings &base,
                                const ReadingDelayFinderOptions &options,
                                std::function<void(const std::string &)> line,
                                std::function<void(ReadingDelayFinding)> done) {
    return session.StartSearch([&session, base, options, line = std::move(line),
                                done = std::move(done)](const std::function<bool()> &stopRequested) {
        done(FindReadingDelay(session, base, options, line, stopRequested));
    });
}

} // namespace corvane::host
