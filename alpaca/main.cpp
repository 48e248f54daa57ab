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

#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using namespace corvane::alpaca;

void Warn(const std::string &message) {
    std::cerr << "corvane-alpaca: " << message << std::endl;
}

// The defaults, then what the setup page saved, then the command line.
LinkSettings LinkSettingsOf(const StoredSettings &stored, const ServerOptions &options) {
    LinkSettings link;
    link.plugin = options.pluginPath ? PluginChoice::CommandLine : stored.plugin.value_or(link.plugin);
    link.port = options.port.value_or(stored.port.value_or(link.port));
    link.emptyingDelaySeconds = options.emptyingDelaySeconds.value_or(
        stored.emptyingDelaySeconds.value_or(link.emptyingDelaySeconds));
    link.readingDelay = options.readingDelay.value_or(stored.readingDelay.value_or(link.readingDelay));
    return link;
}

} // namespace

int main(int argc, char **argv) {
    const ParsedCommandLine parsed = ParseCommandLine(argc, argv);
    std::cout << parsed.output;
    if (!parsed.error.empty())
        std::cerr << "corvane-alpaca: " << parsed.error << (parsed.error.back() == '\n' ? "" : "\n");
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
    if (stored.uniqueId.empty()) {
        stored.uniqueId = NewUniqueId();
        if (settingsPath && !SaveStoredSettings(*settingsPath, stored, error))
            Warn("the camera's UniqueID is not kept for the next run: " + error);
    }

    std::mutex storedMutex;
    const SettingsSaver save = [&](const LinkSettings &link, std::string &saveError) {
        if (!settingsPath) {
            saveError = "there is no configuration directory";
            return false;
        }
        const std::lock_guard lock(storedMutex);
        StoredSettings next = stored;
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
    CameraDevice device(opener, MakeWorkerThread());

    HttpServer http;
    const int httpPort = http.Bind(options.listenAddress, options.httpPort, error);
    if (httpPort == 0) {
        Warn(error);
        return 1;
    }
    std::unique_ptr<DiscoveryResponder> discovery;
    if (options.discoveryPort != 0) {
        discovery = DiscoveryResponder::Start(options.listenAddress, options.discoveryPort,
                                              static_cast<uint16_t>(httpPort), error);
        if (!discovery) {
            Warn(error);
            return 1;
        }
    }

    ServerIdentity identity{
        ServerVersion,         MachineName(),
        stored.uniqueId,       "http://" + options.listenAddress + ":" + std::to_string(httpPort),
        options.discoveryPort, RandomHex(16)};
    Responder responder(device, identity, choices, LinkSettingsOf(stored, options), save);
    bool served = true;
    std::thread serving([&] {
        served = http.Serve(responder);
        RequestStop();
    });
    std::cout << "listening on " << identity.address << std::endl;

    WaitForStopSignal();
    device.Shutdown(); // aborts an exposure under way and closes the camera
    http.Stop();
    serving.join();
    discovery.reset();
    if (!served) {
        Warn("the HTTP server stopped serving");
        return 1;
    }
    return 0;
}
