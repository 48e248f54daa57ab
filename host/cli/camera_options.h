// The camera options every tool takes on its command line, with CLI11: the
// plug-in, the port and the two delays. Each is typed and checked by the
// camera's own limits as it is read, so every tool parses a number one way and
// refuses it with the same words. Inline: CLI11 is header-only and costs
// seconds in each file that includes it, so each tool builds its whole command
// line, these options included, in one file.
#pragma once

#include "host/base/text.h"
#include "host/session/camera_settings.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvane::host::cli {

struct CameraOptionValues {
    std::string pluginPath;
    uint16_t port = DefaultPort;
    double emptyingDelaySeconds = DefaultEmptyingDelaySeconds;
    double readingDelay = DefaultReadingDelay;
};

// What a tool says of each option beyond what it is: its help's default.
struct CameraOptionHelp {
    std::string plugin; // the whole help text of --plugin
    // How the tool states the default of --port and the delays, given its
    // text; empty: CLI11's own "[default]".
    std::function<std::string(const std::string &defaultText)> defaultSuffix;
};

struct CameraOptionHandles {
    CLI::Option *plugin = nullptr;
    CLI::Option *port = nullptr;
    CLI::Option *emptyingDelay = nullptr;
    CLI::Option *readingDelay = nullptr;
};

// A validator for a number read as Number (lexical_cast, as CLI11 reads the
// option itself) and checked by refuse; `form` says what is expected ("a
// number of seconds") when the text is no such number.
template <typename Number>
CLI::Validator CheckedNumber(const std::string &form, std::function<Refusal(Number)> refuse) {
    return CLI::Validator(
        [form, refuse](std::string &text) -> std::string {
            Number value{};
            if (text.empty())
                return "no value; " + form + " is expected";
            if (!CLI::detail::lexical_cast(text, value))
                return "\"" + text + "\" is not " + form;
            if (Refusal refused = refuse ? refuse(value) : std::nullopt)
                return *refused;
            return {};
        },
        "", "");
}

namespace detail {

// "0x378" or "888" to the decimal text CLI11 converts to the port's integer.
inline CLI::Validator PortAddress() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            std::string refusal;
            const std::optional<uint16_t> port = ParsePortAddress(text, refusal);
            if (!port)
                return refusal;
            text = std::to_string(*port);
            return {};
        },
        "", "");
}

} // namespace detail

inline CameraOptionHandles AddCameraOptions(CLI::App &app, CameraOptionValues &values,
                                            const CameraOptionHelp &help) {
    CameraOptionHandles handles;
    const auto suffix = [&](const std::string &text) {
        return help.defaultSuffix ? help.defaultSuffix(text) : std::string();
    };
    handles.plugin = app.add_option("--plugin", values.pluginPath, help.plugin)
                         ->type_name("PATH")
                         ->check(CLI::Validator(
                             [](std::string &text) -> std::string {
                                 return text.empty() ? "no value; the path of a plug-in library is expected"
                                                     : std::string();
                             },
                             "", ""));
    handles.port = app.add_option("--port", values.port,
                                  "parallel port I/O base address, hex (0x...) or decimal" +
                                      suffix(FormatPortAddress(values.port)))
                       ->type_name("ADDRESS")
                       ->transform(detail::PortAddress());
    handles.emptyingDelay =
        app.add_option("--emptying-delay", values.emptyingDelaySeconds,
                       "time the camera is given to clear the sensor after the exposure order, up to " +
                           ShortestText(LongestEmptyingDelaySeconds) +
                           " s; the exposure counts as begun after it" +
                           suffix(ShortestText(values.emptyingDelaySeconds)))
            ->type_name("SECONDS")
            ->check(CheckedNumber<double>("a number of seconds", RefuseEmptyingDelay));
    handles.readingDelay =
        app.add_option("--reading-delay", values.readingDelay,
                       "status reads that settle each nibble of a pixel during the readout, 1 to " +
                           ShortestText(LargestReadingDelay) +
                           ", rounded to a whole count; raise it if a long cable gives noisy images" +
                           suffix(ShortestText(values.readingDelay)))
            ->type_name("READS")
            ->check(CheckedNumber<double>("a number of status reads", RefuseReadingDelay));
    if (!help.defaultSuffix) {
        handles.port->default_str(FormatPortAddress(values.port));
        handles.emptyingDelay->default_str(ShortestText(values.emptyingDelaySeconds));
        handles.readingDelay->default_str(ShortestText(values.readingDelay));
    }
    return handles;
}

} // namespace corvane::host::cli
