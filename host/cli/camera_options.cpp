/*
 * Registers four options on a CLI11 app, bound to the caller's CameraOptionValues, and returns
 * their handles. Nothing is parsed here: CLI11 later runs each option's validator on the typed
 * text and then stores the converted value, so values must outlive that parse. The defaults the
 * help states are whatever values holds at this call, so a tool with its own defaults sets them
 * first.
 */
#include "camera_options.h"

#include "host/base/text.h"

namespace corvane::host::cli {
namespace {

// "0x378" or "888" to the decimal text CLI11 converts to the port's integer.
CLI::Validator PortAddress() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            std::string refusal;
            const std::optional<uint16_t> port = ParsePortAddress(text, refusal);
            if (!port)
                return refusal;
            // Rewriting the text works because this validator is installed with transform; check
            // would hand it a copy and CLI11 would convert the original.
            text = std::to_string(*port);
            return {};
        },
        "", "");
}

} // namespace

CameraOptionHandles AddCameraOptions(CLI::App &app, CameraOptionValues &values,
                                     const CameraOptionHelp &help) {
    CameraOptionHandles handles;
    const auto suffix = [&](const std::string &text) {
        return help.defaultSuffix ? help.defaultSuffix(text) : std::string();
    };
    handles.plugin = app.add_option("--plugin", values.pluginPath, help.plugin)
                         ->type_name("PATH")
                         ->check(CLI::Validator(
                             [](std::string &text) -> std::string {
                                 // Catches an option given with an empty value, such as --plugin
                                 // "", which is still a valid string to CLI11.
                                 return text.empty() ? "no value; the path of a plug-in library is expected"
                                                     : std::string();
                             },
                             "", ""));
    handles.port = app.add_option("--port", values.port,
                                  "parallel port I/O base address, hex (0x...) or decimal" +
                                      suffix(FormatPortAddress(values.port)))
                       ->type_name("ADDRESS")
                       ->transform(PortAddress());
    // The check parses the text for itself and leaves it as typed; CLI11 then converts it again
    // into the bound double.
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
    // Only without a suffix, or the help would state each default twice. The same formatted texts
    // are used either way.
    if (!help.defaultSuffix) {
        handles.port->default_str(FormatPortAddress(values.port));
        handles.emptyingDelay->default_str(ShortestText(values.emptyingDelaySeconds));
        handles.readingDelay->default_str(ShortestText(values.readingDelay));
    }
    return handles;
}

} // namespace corvane::host::cli
