/*
 * Turns the command line into ServerOptions, or into an exit code with the text to print.
 * ParseCommandLine registers the options with CLI11 and lets it parse, then checks the address and
 * the port ranges itself through IsIpv4Address and ParseNetworkPort. Camera options are copied
 * only when they were typed, which leaves room for the setup page's choices. Help, version and
 * refusals return early; the options are handed over last, after the checks.
 */
#include "server_options.h"

#include "build_info.h"
#include "parameters.h"
#include "session_camera.h"

#include "host/cli/camera_options.h"
#include "host/session/camera_settings.h"
#include "host/session/plugin_locator.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include <charconv>
#include <sstream>

namespace corvane::alpaca {
namespace {

// Adjacent literals joined into one, the middle piece picked for the platform. Raw strings keep
// their line breaks, so each piece has to bring the newlines that hold the paragraphs apart.
const char *const helpFooter = R"(
Serves the Corvane 12 bits camera to ASCOM Alpaca clients (N.I.N.A., SharpCap,
the ASCOM Platform's Alpaca chooser, ...) over HTTP: the device API at
/api/v1/camera/0/, the management API, UDP discovery, and setup pages at
http://ADDRESS:PORT/setup where the plug-in, the parallel port and the delays
are chosen and kept for the next runs. An option given here wins over the setup
page's choice for this run.

By default only this machine can reach the server (127.0.0.1). With
--listen 0.0.0.0 every machine that can reach this one on the network can take
images, change the camera's settings and read the setup pages: Alpaca has no
passwords, so do this on a network you trust only.

Once serving, the server prints one line "listening on http://ADDRESS:PORT".
)"
#ifdef _WIN32
                               R"(Ctrl+C, Ctrl+Break or closing its console window aborts an exposure under
way and stops the server.
)"
#else
                               R"(SIGINT or SIGTERM aborts an exposure under way and stops the server.
)"
#endif
                               R"(
Exit status: 0 after a stop signal, 1 when it cannot serve, 2 for a bad
command line.)";

// Where the virtual camera is looked for, in the order the server looks.
std::string PluginParagraph() {
    // The numbered list is built from what PluginPlaces returns, so a change of places there shows
    // in the help with no edit here. Two places would read "1. first;" and "2. second."
    const host::PluginLayout layout{std::filesystem::path(InstallLibDir) / "corvane",
                                    std::filesystem::path(InstallFullLibDir) / "corvane"};
    std::string text = std::string("\nThe virtual camera, ") + VirtualCameraPluginFile +
                       ", and the real camera's plug-in,\n" + HardwarePluginFile +
                       ", are looked for in this order:";
    const std::vector<std::string> places = host::PluginPlaces(layout);
    for (std::size_t i = 0; i < places.size(); ++i)
        text += "\n  " + std::to_string(i + 1) + ". " + places[i] + (i + 1 < places.size() ? ";" : ".");
    return text + "\n";
}

// The longest --stop-time taken.
constexpr double LongestStopSeconds = 3600.0;

// The range is checked before the cast: 65536 would otherwise narrow to 0, which the options take
// as "pick a free port" or "discovery off".
std::optional<uint16_t> ParseNetworkPort(const std::string &text) {
    const std::optional<uint32_t> value = ParseUInt32(text);
    if (!value || *value > 0xFFFF)
        return std::nullopt;
    return static_cast<uint16_t>(*value);
}

} // namespace

bool IsIpv4Address(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        // The fourth part runs to the end of the text, not to a dot: in "1.2.3.4.5" it is "4.5",
        // which the digit check refuses. Too few parts, as in "1.2.3", fail on the missing dot.
        const std::size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos)
            return false;
        // Dotted decimal as the system's own parser takes it: one to three
        // digits, no sign, no blank, no hex and no leading zero.
        const std::string_view number = text.substr(0, dot);
        const bool digits =
            !number.empty() && number.size() <= 3 &&
            std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || (number.size() > 1 && number.front() == '0'))
            return false;
        const std::optional<uint32_t> value = ParseUInt32(number);
        // Three digits reach up to 999, so 256 and above are stopped here.
        if (!value || *value > 255)
            return false;
        // No dot follows the last part; skipping dot + 1 there would go past the end of the view,
        // which is undefined behaviour.
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return text.empty();
}

ParsedCommandLine ParseCommandLine(int argc, const char *const *argv) {
    // CLI11 writes into the option fields and the two port texts by reference during parse, so
    // they must live as long as app is used. They also need their starting values before the
    // options are added, because capture_default_str takes the default for the help at that
    // moment.
    ServerOptions options;
    host::cli::CameraOptionValues camera;
    std::string httpPortText = std::to_string(DefaultHttpPort);
    std::string discoveryPortText = "32227";

    CLI::App app("Serves the Corvane 12 bits camera to ASCOM Alpaca clients.", "corvane-alpaca");
    app.footer(PluginParagraph() + helpFooter);
    app.set_version_flag("--version", std::string("corvane-alpaca ") + ServerVersion);
    const host::cli::CameraOptionHandles given = host::cli::AddCameraOptions(
        app, camera,
        {std::string("camera plug-in library, by path: a name without a slash is the file in the current "
                     "directory (default: the setup page's choice, at first the virtual camera, ") +
             VirtualCameraPluginFile + ", found as said below)",
         [](const std::string &defaultText) {
             return " (default: the setup page's choice, at first " + defaultText + ")";
         }});
    app.add_option("--listen", options.listenAddress,
                   "IPv4 address to serve on: 127.0.0.1 for this machine only, 0.0.0.0 for the whole network")
        ->capture_default_str()
        ->type_name("ADDRESS");
    app.add_option("--http-port", httpPortText, "TCP port of the HTTP server; 0 picks a free one")
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--discovery-port", discoveryPortText,
                   "UDP port answering Alpaca discovery; 0 turns it off")
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--stop-time", options.stopSeconds,
                   "seconds a stop may take (a client still being answered, the camera in a readout) before "
                   "the server ends all the same, with exit status 1")
        ->capture_default_str()
        ->type_name("SECONDS")
        ->check(host::cli::CheckedNumber<double>("a number of seconds", [](double seconds) -> host::Refusal {
            // 0 is refused and 3600 accepted. NaN fails both comparisons and is refused as well.
            if (seconds > 0.0 && seconds <= LongestStopSeconds)
                return std::nullopt;
            return "a stop time from more than 0 to " + host::ShortestText(LongestStopSeconds) +
                   " seconds is expected";
        }));

    ParsedCommandLine parsed;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &failure) {
        std::ostringstream out;
        std::ostringstream err;
        // --help and --version arrive here as exceptions too, with code 0 and their text in out.
        // CLI11 has different non-zero codes for its errors; they all become the 2 that the footer
        // announces.
        const int code = app.exit(failure, out, err);
        parsed.exitCode = code == 0 ? 0 : 2;
        parsed.output = out.str();
        parsed.error = err.str();
        return parsed;
    }

    const auto refuse = [&](const std::string &message) {
        parsed.exitCode = 2;
        parsed.error = message;
        return parsed;
    };
    // The count tests tell a typed option from an untouched one. Without them, whatever camera
    // holds would pass for the user's choice and win over the setup page's.
    if (given.plugin->count() > 0)
        options.pluginPath = camera.pluginPath;
    if (given.port->count() > 0)
        options.port = camera.port;
    if (given.emptyingDelay->count() > 0)
        options.emptyingDelaySeconds = camera.emptyingDelaySeconds;
    if (given.readingDelay->count() > 0)
        options.readingDelay = camera.readingDelay;
    // Runs on the default as well as on a typed value. Host names and IPv6 addresses are refused
    // here.
    if (!IsIpv4Address(options.listenAddress)) {
        return refuse("--listen " + options.listenAddress +
                      ": an IPv4 address is expected, such as 127.0.0.1 or 0.0.0.0");
    }
    const std::optional<uint16_t> httpPort = ParseNetworkPort(httpPortText);
    if (!httpPort)
        return refuse("--http-port " + httpPortText + ": a TCP port from 0 to 65535 is expected");
    options.httpPort = *httpPort;
    const std::optional<uint16_t> discoveryPort = ParseNetworkPort(discoveryPortText);
    if (!discoveryPort)
        return refuse("--discovery-port " + discoveryPortText + ": a UDP port from 0 to 65535 is expected");
    options.discoveryPort = *discoveryPort;
    parsed.options = options;
    return parsed;
}

} // namespace corvane::alpaca
