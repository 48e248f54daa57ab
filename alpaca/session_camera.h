// The camera through a host::CameraSession on a plug-in library loaded by path.
#pragma once

#include "camera_device.h"

#include "host/session/plugin_locator.h"

#include <optional>
#include <string>

namespace corvane::alpaca {

// The plug-in libraries' file names on this system.
extern const char *const VirtualCameraPluginFile;
extern const char *const HardwarePluginFile;

class PluginOpener final : public CameraOpener {
  public:
    // The virtual camera and the hardware plug-in are found as every tool finds
    // them (host/session/plugin_locator.h); commandLinePlugin is the path --plugin gave.
    PluginOpener(host::PluginLayout layout, std::optional<std::string> commandLinePlugin);

    std::unique_ptr<Camera> Open(PluginChoice plugin, std::string &error) override;

  private:
    host::PluginLayout layout_;
    std::optional<std::string> commandLinePlugin_;
};

} // namespace corvane::alpaca
