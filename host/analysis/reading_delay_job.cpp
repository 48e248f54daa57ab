#include "reading_delay_job.h"

#include <exception>
#include <utility>

namespace corvane::host {

Refusal StartReadingDelaySearch(CameraSession &session, const CameraSettings &base,
                                const ReadingDelayFinderOptions &options,
                                std::function<void(const std::string &)> line,
                                std::function<void(ReadingDelaySearchEnd)> done) {
    return session.StartSearch([&session, base, options, line = std::move(line),
                                done = std::move(done)](const std::function<bool()> &stopRequested) {
        ReadingDelaySearchEnd end;
        const auto tell = [&line](const std::string &text) {
            if (line)
                line(text);
        };
        try {
            end.finding = FindReadingDelay(session, base, options, tell, stopRequested);
        } catch (const std::exception &error) {
            // Nothing may leave the job lane: the session's state and done depend on its return.
            end.finding = {};
            end.finding.message = error.what();
        }
        // A search that ran to its end keeps its finding whenever the stop came.
        end.stopped = !end.finding.searched && stopRequested();
        if (done)
            done(std::move(end));
    });
}

} // namespace corvane::host
