/*
 * Answers the platform questions with POSIX calls and the host library's port list. Stop signals
 * are blocked and then fetched with sigwait, so no handler runs; HoldStopSignals has to come
 * before any thread starts, because threads inherit the mask.
 */
#include "platform.h"

#include "host/system/system_ports.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace corvane::alpaca {
namespace {

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

} // namespace

std::optional<std::filesystem::path> UserConfigDirectory(std::string &error) {
    const char *config = std::getenv("XDG_CONFIG_HOME");
    // A relative path is passed over as if unset, and HOME is tried next.
    if (config != nullptr && config[0] == '/')
        return std::filesystem::path(config);
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::filesystem::path(home) / ".config";
    error = "neither XDG_CONFIG_HOME nor HOME names a directory";
    return std::nullopt;
}

std::string MachineName() {
    char name[256] = {};
    // The last byte is kept out of the call, so a name cut short still ends in zero.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::vector<uint16_t> SystemParallelPorts() {
    std::vector<uint16_t> ports;
    for (const host::SystemPort &port : host::ListParallelPorts()) {
        if (port.base)
            ports.push_back(*port.base);
    }
    return ports;
}

void HoldStopSignals() {
    // A client that goes away during an answer is no reason to stop.
    signal(SIGPIPE, SIG_IGN);
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int WaitForStopSignal() {
    const sigset_t signals = StopSignals();
    int signal = 0;
    // sigwait returns an error number, not the signal, so anything but 0 means waiting again.
    while (sigwait(&signals, &signal) != 0) {
    }
    return signal;
}

void RequestStop() {
    // To the process, so that whichever thread waits takes it.
    kill(getpid(), SIGTERM);
}

} // namespace corvane::alpaca
