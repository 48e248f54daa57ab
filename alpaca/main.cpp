// corvane-alpaca: the Corvane 12 bits camera for ASCOM Alpaca clients, over
// HTTP on a host camera session.
#include "build_info.h"
#include "camera_device.h"
#include "discovery.h"
#include "http_server.h"
#include "platform.h"
#include "responder.h"
#include "server_options.h"
#include "session_camera.h"
#include "stored_settings.h"

#include "host/base/text.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using namespace corvane::alpaca;

void Warn(const std::string &message) {
    std::cerr << "corvane-alpaca: " << message << std::endl;
}

std::string UrlOf(const std::string &address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The defaults, then what the setup page saved, then the command line.
LinkSettings LinkSettingsOf(const StoredSettings &stored, const ServerOptions &options) {
    LinkSettings link;
    // A plug-in path on the command line outranks the saved choice; link.plugin records only that
    // it was chosen there, not the path.
    link.plugin = options.pluginPath ? PluginChoice::CommandLine : stored.plugin.value_or(link.plugin);
    link.port = options.port.value_or(stored.port.value_or(link.port));
    link.emptyingDelaySeconds = options.emptyingDelaySeconds.value_or(
        stored.emptyingDelaySeconds.value_or(link.emptyingDelaySeconds));
    link.readingDelay = options.readingDelay.value_or(stored.readingDelay.value_or(link.readingDelay));
    return link;
}

} // namespace

// Sets everything up in order, serves on a second thread and keeps this one waiting for a stop
// signal. The HTTP port is bound before discovery starts and before the identity is filled in,
// because both carry the bound port. Returns 1 when binding or serving fails.
int main(int argc, char **argv) {
    const ParsedCommandLine parsed = ParseCommandLine(argc, argv);
    std::cout << parsed.output;
    if (!parsed.error.empty())
        std::cerr << "corvane-alpaca: " << parsed.error << (parsed.error.back() == '\n' ? "" : "\n");
    // Without options there is nothing to run, and the parser has already chosen the exit code.
    if (!parsed.options)
        return parsed.exitCode;
    const ServerOptions &options = *parsed.options;
    HoldStopSignals(); // before the first thread starts

    std::string error;
    std::optional<std::filesystem::path> settingsPath;
    if (const auto directory = UserConfigDirectory(error))
        settingsPath = StoredSettingsPath(*directory);
    else
        Warn("settings are not kept: " + error);
    StoredSettings stored;
    if (settingsPath) {
        std::vector<std::string> problems;
        stored = LoadStoredSettings(*settingsPath, problems);
        for (const std::string &problem : problems)
            Warn(problem + " (skipped)");
    }
    // Saved at once so that the next run finds the same ID. A failed save only warns, and this run
    // goes on with the new ID.
    if (stored.uniqueId.empty()) {
        stored.uniqueId = NewUniqueId();
        if (settingsPath && !SaveStoredSettings(*settingsPath, stored, error))
            Warn("the camera's UniqueID is not kept for the next run: " + error);
    }

    // Held through the whole save, so two saves cannot start from the same old settings and lose
    // one another's changes.
    std::mutex storedMutex;
    const SettingsSaver save = [&](const LinkSettings &link, std::string &saveError) {
        if (!settingsPath) {
            saveError = "there is no configuration directory";
            return false;
        }
        const std::lock_guard lock(storedMutex);
        // Works on a copy that takes the place of stored only once the file is written, so a
        // failed save leaves memory unchanged. Fields that LinkSettings does not set, such as
        // uniqueId, carry over.
        StoredSettings next = stored;
        // A plug-in given on the command line holds for this run only; the choice saved earlier
        // stays in the file.
        if (link.plugin != PluginChoice::CommandLine)
            next.plugin = link.plugin;
        next.port = link.port;
        next.emptyingDelaySeconds = link.emptyingDelaySeconds;
        next.readingDelay = link.readingDelay;
        if (!SaveStoredSettings(*settingsPath, next, saveError))
            return false;
        stored = next;
        return true;
    };

    SetupChoices choices{options.pluginPath, {0x278, 0x378, 0x3BC}};
    for (const uint16_t port : SystemParallelPorts())
        choices.ports.push_back(port);
    if (options.port)
        choices.ports.push_back(*options.port);

    const corvane::host::PluginLayout layout{std::filesystem::path(InstallLibDir) / "corvane",
                                             std::filesystem::path(InstallFullLibDir) / "corvane"};
    PluginOpener opener(layout, options.pluginPath);
    CameraDevice device(opener, MakeLaneRunner());

    HttpServer http;
    // Bind answers with the port in use, or 0 on failure. The code below uses this value, not
    // options.httpPort.
    const int httpPort = http.Bind(options.listenAddress, options.httpPort, error);
    if (httpPort == 0) {
        Warn(error);
        return 1;
    }
    std::unique_ptr<DiscoveryResponder> discovery;
    if (options.discoveryPort != 0) {
        discovery = DiscoveryResponder::Start(options.listenAddress, options.discoveryPort,
                                              static_cast<uint16_t>(httpPort), error);
        // The server goes on without it: clients can still be given its address.
        if (!discovery)
            Warn(error + " (serving without discovery)");
    }

    // The discovery port is given as 0 both when discovery is switched off and when it failed to
    // start.
    ServerIdentity identity{ServerVersion,
                            MachineName(),
                            stored.uniqueId,
                            UrlOf(options.listenAddress, httpPort),
                            discovery ? options.discoveryPort : uint16_t{0},
                            RandomHex(16),
                            options.listenAddress,
                            static_cast<uint16_t>(httpPort)};
    Responder responder(device, identity, choices, LinkSettingsOf(stored, options), save);
    // Written by the serving thread and read here only after the joins below, so it needs no lock.
    bool served = true;
    // If serving fails, RequestStop wakes the wait below, so that the failure goes through the
    // same orderly stop as a signal.
    std::thread serving([&] {
        served = http.Serve(responder);
        if (!served)
            RequestStop();
    });
    std::cout << "listening on " << identity.address << std::endl;

    WaitForStopSignal();
    // A second signal ends the process at once.
    std::thread([] {
        // Started only after the first wait has returned, so this one takes the second signal. The
        // thread is detached because that signal may never come.
        WaitForStopSignal();
        Warn("a second stop signal: ending at once");
        std::_Exit(1);
    }).detach();
    std::mutex stopMutex;
    std::condition_variable stopped;
    bool done = false;
    // A join has no time limit, so the stop runs on its own thread and main waits on the condition
    // variable instead. Serving is joined only after Stop and Shutdown, which are there to let it
    // finish.
    std::thread stopping([&] {
        http.Stop();       // idle connections and requests still arriving end now
        device.Shutdown(); // aborts an exposure under way and closes the camera
        serving.join();
        discovery.reset();
        const std::lock_guard lock(stopMutex);
        done = true;
        stopped.notify_all();
    });
    {
        std::unique_lock lock(stopMutex);
        // How long a stop may take before the process ends all the same: an
        // answer still going to a slow client, or a plug-in call the abort
        // cannot cut short.
        const std::chrono::duration<double> stopTime(options.stopSeconds);
        // The predicate also covers a stop that finished before this wait began, when the
        // notification has already gone by.
        if (!stopped.wait_for(lock, stopTime, [&] { return done; })) {
            Warn(std::string("the stop took over ") +
                 (options.stopSeconds == 1.0 ? "a second"
                                             : corvane::host::ShortestText(options.stopSeconds) + " s") +
                 " (a client still being answered, or the camera in a readout): ending all the same");
            // Returning instead would destroy a std::thread that can still be joined, which calls
            // std::terminate, and would take away locals the other threads still use.
            std::_Exit(1);
        }
    }
    // done is set just before the thread ends; joining makes sure it has let go of stopMutex
    // before the locals are destroyed.
    stopping.join();
    if (!served) {
        Warn("the HTTP server stopped serving");
        return 1;
    }
    return 0;
}
