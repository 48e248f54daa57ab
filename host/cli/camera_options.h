// The camera options every tool takes on its command line, with CLI11: the
// plug-in, the port and the two delays. Each is typed and checked by the
// camera's own limits as it is read, so every tool parses a number one way and
// refuses it with the same words.
#pragma once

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

CameraOptionHandles AddCameraOptions(CLI::App &app, CameraOptionValues &values, const CameraOptionHelp &help);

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

} // namespace corvane::host::cli
