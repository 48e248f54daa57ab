/*
 * Builds the HTML of the setup pages and reads back what the camera form posts. A page is put
 * together as one string, from Head through the body to Tail. CameraSetupPage and ReadSetupForm
 * are two halves of one exchange: field names, plug-in names and the port list must agree, so both
 * go through ListedPorts and the pair PluginChoiceName and PluginChoiceNamed. Nothing is kept
 * between calls; settings and camera state come in as arguments, and accepted settings go back to
 * the caller.
 */
#include "setup_pages.h"

#include "host/base/text.h"

#include "host/session/camera_settings.h"

#include <algorithm>

namespace corvane::alpaca {
namespace {

// Leaves the body open, so a page must end with Tail. The title is taken raw and escaped here; a
// caller that escaped it first would show the entities as text.
std::string Head(std::string_view title) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
           EscapeHtml(title) +
           "</title>\n"
           "<style>body{font-family:sans-serif;max-width:44em;margin:2em auto;padding:0 1em;line-height:1.4}"
           "fieldset{margin:1em 0}label{display:block;margin:.4em 0}"
           ".refused{color:#a00;font-weight:bold}.saved{color:#060;font-weight:bold}"
           "th{text-align:left;padding-right:1em}</style>\n</head>\n<body>\n";
}

constexpr std::string_view Tail = "</body>\n</html>\n";

// exposing is tested before connected: both may be set during an exposure, and the connected text
// would then wrongly promise that settings can be saved.
std::string StateLine(const SetupState &state) {
    if (state.exposing)
        return "The camera is connected and an exposure is under way: settings cannot be changed until it "
               "ends.";
    if (state.connected)
        return "The camera is connected. Settings saved now are taken at the next connect.";
    return "The camera is not connected. Settings saved now are taken when a client connects.";
}

// Returns finished HTML with the command-line path already escaped, so CameraSetupPage adds it as
// it is. Escaping it a second time would garble a path that holds an ampersand.
std::string PluginLabel(PluginChoice choice, const SetupChoices &choices) {
    switch (choice) {
    case PluginChoice::VirtualCamera:
        return "The virtual camera: no hardware, a synthetic sky";
    case PluginChoice::Hardware:
        return "The Corvane 12 bits camera on the parallel port";
    case PluginChoice::CommandLine:
        return "The plug-in given on the command line: " + EscapeHtml(choices.commandLinePlugin.value_or(""));
    }
    return {};
}

} // namespace

std::string EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        // The cast matters where char is signed: the bytes of a UTF-8 letter beyond ASCII, such as
        // 0xC3, would be negative there, count as below 0x20 and be replaced. With it they pass
        // unchanged, while a carriage return or a null byte becomes the replacement character.
        default:
            // Control characters have no business in a page.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
                out += "&#xFFFD;";
            else
                out += c;
        }
    }
    return out;
}

std::string_view PluginChoiceName(PluginChoice choice) {
    switch (choice) {
    case PluginChoice::VirtualCamera:
        return "virtual-camera";
    case PluginChoice::Hardware:
        return "hardware";
    case PluginChoice::CommandLine:
        return "command-line";
    }
    return {};
}

// Tries each choice against PluginChoiceName, so the two directions cannot drift apart. A new
// choice must be added to this list as well, or its name will not be recognised. The match is
// exact, including case.
std::optional<PluginChoice> PluginChoiceNamed(std::string_view name) {
    for (const PluginChoice choice :
         {PluginChoice::VirtualCamera, PluginChoice::Hardware, PluginChoice::CommandLine}) {
        if (name == PluginChoiceName(choice))
            return choice;
    }
    return std::nullopt;
}

std::vector<uint16_t> ListedPorts(const SetupChoices &choices, const LinkSettings &saved) {
    std::vector<uint16_t> ports = choices.ports;
    ports.push_back(saved.port);
    // unique removes only neighbouring duplicates, so the sort must come first. Given ports 0x378
    // and 0x278 with 0x378 saved, the list goes from 378, 278, 378 to 278, 378, 378 and ends as
    // 278, 378.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

std::string ServerSetupPage(const ServerIdentity &identity, const SetupState &state) {
    std::string page = Head("corvane-alpaca");
    page += "<h1>corvane-alpaca</h1>\n<p>The Corvane 12 bits camera for ASCOM Alpaca clients.</p>\n<table>\n";
    // The values stay raw here, because the loop below escapes names and values alike.
    const std::pair<std::string_view, std::string> rows[] = {
        {"Server", "corvane-alpaca " + identity.version},
        {"Manufacturer", "Corvane"},
        {"Machine", identity.location},
        {"Address", identity.address},
        {"Discovery", identity.discoveryPort == 0 ? std::string("off")
                                                  : "UDP port " + std::to_string(identity.discoveryPort)},
    };
    for (const auto &[name, value] : rows)
        page += "<tr><th>" + EscapeHtml(name) + "</th><td>" + EscapeHtml(value) + "</td></tr>\n";
    page +=
        "</table>\n<h2>Devices</h2>\n<table>\n<tr><th>Type</th><th>Number</th><th>Name</th><th>UniqueID</th>"
        "<th></th></tr>\n<tr><td>Camera</td><td>0</td><td>Corvane 12 bits</td><td>" +
        EscapeHtml(identity.uniqueId) + "</td><td><a href=\"" + std::string(CameraSetupPath) +
        "\">Setup</a></td></tr>\n</table>\n<p>" + EscapeHtml(StateLine(state)) + "</p>\n";
    page += Tail;
    return page;
}

std::string CameraSetupPage(const ServerIdentity &identity, const SetupChoices &choices,
                            const SetupState &state, const std::optional<PageNotice> &notice) {
    std::string page = Head("Corvane 12 bits: camera setup");
    page += "<h1>Corvane 12 bits: camera setup</h1>\n";
    if (notice) {
        page += std::string("<p class=\"") + (notice->refused ? "refused" : "saved") + "\">" +
                EscapeHtml(notice->text) + "</p>\n";
    }
    page += "<p>" + EscapeHtml(StateLine(state)) + "</p>\n";
    page += "<form method=\"post\" action=\"" + std::string(CameraSetupPath) + "\">\n";
    page += "<input type=\"hidden\" name=\"token\" value=\"" + EscapeHtml(identity.setupToken) + "\">\n";

    page += "<fieldset><legend>Camera plug-in</legend>\n";
    // The command-line choice is offered only when a path was given; ReadSetupForm applies the
    // same condition to what comes back.
    std::vector<PluginChoice> plugins = {PluginChoice::VirtualCamera, PluginChoice::Hardware};
    if (choices.commandLinePlugin)
        plugins.push_back(PluginChoice::CommandLine);
    for (const PluginChoice plugin : plugins) {
        page += "<label><input type=\"radio\" name=\"plugin\" value=\"" +
                std::string(PluginChoiceName(plugin)) + "\"" +
                (plugin == state.saved.plugin ? " checked" : "") + "> " + PluginLabel(plugin, choices) +
                "</label>\n";
    }
    page += "</fieldset>\n";

    page += "<label>Parallel port (I/O base address) <select name=\"port\">\n";
    for (const uint16_t port : ListedPorts(choices, state.saved)) {
        // One text serves as label and as posted value, so it has to stay in a form that
        // host::ParsePortAddress reads back in ReadSetupForm.
        const std::string text = host::FormatPortAddress(port);
        page += "<option value=\"" + text + "\"" + (port == state.saved.port ? " selected" : "") + ">" +
                text + "</option>\n";
    }
    page += "</select></label>\n";

    // step="any" is needed in both number fields. Without it a browser counts in whole steps from
    // min, so here it would take 0.001 or 1.001 but refuse 0.2. The upper limits come from the
    // host's constants, and ReadSetupForm checks the numbers again, since a post need not come
    // from this page.
    page += "<label>Emptying delay, seconds: the time the camera is given to clear the sensor "
            "<input name=\"emptying-delay\" type=\"number\" step=\"any\" min=\"0.001\" max=\"" +
            host::ShortestText(host::LongestEmptyingDelaySeconds) + "\" value=\"" +
            host::ShortestText(state.saved.emptyingDelaySeconds) + "\" required></label>\n";
    page += "<label>Reading delay, status reads that settle each half-byte of a pixel (raise it for a long "
            "cable) "
            "<input name=\"reading-delay\" type=\"number\" step=\"any\" min=\"1\" max=\"" +
            host::ShortestText(host::LargestReadingDelay) + "\" value=\"" +
            host::ShortestText(state.saved.readingDelay) + "\" required></label>\n";
    // Disabling the button only keeps a browser from posting; ReadSetupForm is not told whether an
    // exposure is under way.
    page += std::string("<button type=\"submit\"") + (state.exposing ? " disabled" : "") + ">Save</button>\n";
    page += "</form>\n<p><a href=\"/setup\">The server</a></p>\n";
    page += Tail;
    return page;
}

std::string MessagePage(std::string_view title, std::string_view message) {
    return Head(title) + "<h1>" + EscapeHtml(title) + "</h1>\n<p>" + EscapeHtml(message) +
           "</p>\n<p><a href=\"/setup\">The server's setup page</a></p>\n" + std::string(Tail);
}

// Checks the fields in the order of the page and stops at the first one refused, so refusal
// describes a single problem. choices and saved should be those the page was built with, or a port
// it offered may be refused.
std::optional<LinkSettings> ReadSetupForm(const Parameters &form, const SetupChoices &choices,
                                          const LinkSettings &saved, std::string &refusal) {
    const auto field = [&](std::string_view name) -> const std::string * {
        const std::string *value = form.Find(name);
        if (value == nullptr)
            refusal = "the form has no field " + std::string(name);
        return value;
    };
    // Each lookup runs only if the one before succeeded, so refusal names the first missing field
    // and a non-null readingText proves that all four are there. Without a port field, for
    // example, the two delays are not looked up and the message names port.
    const std::string *pluginText = field("plugin");
    const std::string *portText = pluginText ? field("port") : nullptr;
    const std::string *emptyingText = portText ? field("emptying-delay") : nullptr;
    const std::string *readingText = emptyingText ? field("reading-delay") : nullptr;
    if (readingText == nullptr)
        return std::nullopt;

    // Filled field by field but returned only at the end, so a refused form never yields half of
    // its settings.
    LinkSettings settings;
    const std::optional<PluginChoice> plugin = PluginChoiceNamed(*pluginText);
    // The name command-line is known to PluginChoiceNamed even when no path was given and the page
    // did not list it, hence the second test.
    if (!plugin || (*plugin == PluginChoice::CommandLine && !choices.commandLinePlugin)) {
        refusal = "plug-in '" + *pluginText + "' is none of the choices listed";
        return std::nullopt;
    }
    settings.plugin = *plugin;

    // The parser's own message is dropped: text that is no address and an address that is not
    // listed get the same refusal. The saved port is in the list, so posting it unchanged passes
    // even when choices.ports lacks it.
    std::string portRefusal;
    const std::optional<uint16_t> port = host::ParsePortAddress(*portText, portRefusal);
    const std::vector<uint16_t> listed = ListedPorts(choices, saved);
    if (!port || std::find(listed.begin(), listed.end(), *port) == listed.end()) {
        refusal = "parallel port '" + *portText + "' is none of the ports listed";
        return std::nullopt;
    }
    settings.port = *port;

    const std::optional<double> emptying = ParseDouble(*emptyingText);
    if (!emptying) {
        refusal = "emptying delay '" + *emptyingText + "' is not a number";
        return std::nullopt;
    }
    // A Refusal that tests true holds the reason, so the branch is taken when the value is out of
    // bounds, not when it is accepted.
    if (const host::Refusal refused = host::RefuseEmptyingDelay(*emptying)) {
        refusal = *refused;
        return std::nullopt;
    }
    settings.emptyingDelaySeconds = *emptying;

    const std::optional<double> reading = ParseDouble(*readingText);
    if (!reading) {
        refusal = "reading delay '" + *readingText + "' is not a number";
        return std::nullopt;
    }
    if (const host::Refusal refused = host::RefuseReadingDelay(*reading)) {
        refusal = *refused;
        return std::nullopt;
    }
    settings.readingDelay = *reading;
    return settings;
}

} // namespace corvane::alpaca
