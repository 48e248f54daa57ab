// The HTML setup pages: the server's (/setup) and the camera's
// (/setup/v1/camera/0/setup), with the form that chooses the plug-in, the
// parallel port and the two delays. Everything a page shows that did not come
// from this file is escaped; the form's fields take only the values it lists
// or, for the delays, a number the camera session accepts.
#pragma once

#include "camera_device.h"
#include "parameters.h"
#include "server_info.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane::alpaca {

// The camera's setup page, where its form posts.
inline constexpr std::string_view CameraSetupPath = "/setup/v1/camera/0/setup";

struct SetupState {
    LinkSettings saved; // what the next connect takes
    bool connected = false;
    bool exposing = false;
};

struct PageNotice {
    bool refused = false;
    std::string text;
};

std::string ServerSetupPage(const ServerIdentity &identity, const SetupState &state);
std::string CameraSetupPage(const ServerIdentity &identity, const SetupChoices &choices,
                            const SetupState &state, const std::optional<PageNotice> &notice);
std::string MessagePage(std::string_view title, std::string_view message);

// The settings the camera form posted, or none with refusal set.
std::optional<LinkSettings> ReadSetupForm(const Parameters &form, const SetupChoices &choices,
                                          const LinkSettings &saved, std::string &refusal);

// The ports the form lists: the given ones and the one in force, ascending, once each.
std::vector<uint16_t> ListedPorts(const SetupChoices &choices, const LinkSettings &saved);

std::string EscapeHtml(std::string_view text);

// The name a plug-in choice has in the form and the configuration file.
std::string_view PluginChoiceName(PluginChoice choice);
std::optional<PluginChoice> PluginChoiceNamed(std::string_view name);

} // namespace corvane::alpaca
