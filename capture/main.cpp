// corvane-capture: takes dated FITS images with a Corvane camera through its
// plug-in library.
#include "capture_options.h"
#include "capture_run.h"

#include "host/session/utc_time_source.h"

#include <csignal>
#include <iostream>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopSignal = 0;

// The first SIGINT or SIGTERM asks the frame to stop cleanly (the exposure is
// aborted on the camera, nothing is written); both then go back to their
// default, so a second one of either kind ends the program at once. Files are
// only ever moved into place whole, with the signals held, so none is left
// partly written under its final name.
void AskToStop(int signal) {
    stopSignal = signal;
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGINT, &fallback, nullptr);
    sigaction(SIGTERM, &fallback, nullptr);
}

void CatchStopSignals() {
    struct sigaction action = {};
    action.sa_handler = AskToStop;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char **argv) {
    using namespace corvane::capture;
    const ParsedCommandLine parsed = ParseCommandLine(argc, argv);
    std::cout << parsed.output;
    if (!parsed.error.empty())
        std::cerr << "corvane-capture: " << parsed.error << (parsed.error.back() == '\n' ? "" : "\n");
    if (!parsed.options)
        return parsed.exitCode;

    CatchStopSignals();
    const RunEnvironment environment{
        .timeSource = corvane::host::UtcHourServer,
        .stopRequested = [] { return stopSignal != 0; },
        .progressOnTerminal = isatty(STDERR_FILENO) == 1,
    };
    return RunCapture(*parsed.options, environment, std::cout, std::cerr);
}
