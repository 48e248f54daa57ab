// corvane-capture: takes dated FITS images with a Corvane camera through its
// plug-in library.
#include "capture_options.h"
#include "capture_run.h"

#include "host/utc_time_source.h"

#include <csignal>
#include <iostream>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void AskToStop(int signal) {
    stopSignal = signal;
}

// A first Ctrl-C asks the exposure to stop cleanly; the handler then falls
// back to the default, so a second one ends the program at once.
void CatchStopSignals() {
    struct sigaction action = {};
    action.sa_handler = AskToStop;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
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
