// The command line of corvane-alpaca.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::alpaca {

inline constexpr uint16_t DefaultHttpPort = 11111;

struct ServerOptions {
    // Set only when given: a setting not given is taken from the user's
    // configuration (the setup page's choice), else the default.
    std::optional<std::string> pluginPath;
    std::optional<uint16_t> port;
    std::optional<double> emptyingDelaySeconds;
    std::optional<double> readingDelay;

    std::string listenAddress = "127.0.0.1";
    uint16_t httpPort = DefaultHttpPort; // 0: any free port
    uint16_t discoveryPort = 32227;      // 0: no discovery
    double stopSeconds = 1.0;            // how long a stop may take before the process ends all the same
};

struct ParsedCommandLine {
    std::optional<ServerOptions> options; // none: stop with exitCode
    int exitCode = 0;                     // 0 after --help or --version, 2 for a bad command line
    std::string output;                   // help or version text for stdout
    std::string error;                    // message for stderr
};

ParsedCommandLine ParseCommandLine(int argc, const char *const *argv);

// Four decimal numbers 0..255 with dots between, nothing else.
bool IsIpv4Address(std::string_view text);

} // namespace corvane::alpaca
