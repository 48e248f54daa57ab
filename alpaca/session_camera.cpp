/*
 * Turns the choice of a plug-in into an open camera. PluginOpener::Open settles on a library path,
 * loads the library and opens a session on it; each step needs the one before, and the first that
 * fails ends the call with a null camera. The session is then wrapped in SessionCamera, which
 * passes the Camera calls straight on to it.
 */
#include "session_camera.h"

#include "host/session/camera_session.h"

namespace corvane::alpaca {
namespace {

class SessionCamera final : public Camera {
  public:
    // session must not be null: the methods use it unchecked, and Open returns before this point
    // when it has none.
    explicit SessionCamera(std::unique_ptr<host::CameraSession> session) : session_(std::move(session)) {}

    const host::CameraDescription &Description() const override { return session_->Description(); }
    host::ProbeResult Probe(const host::CameraSettings &settings) override {
        return session_->Probe(settings);
    }
    host::Refusal Start(const host::FrameRequest &request, host::FrameObserver &observer) override {
        return session_->Start(request, observer);
    }
    void Abort() override { session_->Abort(); }

  private:
    std::unique_ptr<host::CameraSession> session_;
};

} // namespace

#ifdef _WIN32
const char *const VirtualCameraPluginFile = "corvane-sim.dll";
const char *const HardwarePluginFile = "corvane.dll";
#else
const char *const VirtualCameraPluginFile = "libcorvane-sim.so";
const char *const HardwarePluginFile = "libcorvane.so";
#endif

PluginOpener::PluginOpener(host::PluginLayout layout, std::optional<std::string> commandLinePlugin)
    : layout_(std::move(layout)), commandLinePlugin_(std::move(commandLinePlugin)) {}

std::unique_ptr<Camera> PluginOpener::Open(PluginChoice plugin, std::string &error) {
    std::string path;
    if (plugin == PluginChoice::CommandLine) {
        // There is no fallback to the other two plug-ins: without a path this choice fails before
        // anything is loaded.
        if (!commandLinePlugin_) {
            error = "no plug-in was given on the command line";
            return nullptr;
        }
        path = *commandLinePlugin_;
    } else {
        const char *file =
            plugin == PluginChoice::VirtualCamera ? VirtualCameraPluginFile : HardwarePluginFile;
        const std::optional<std::filesystem::path> found = host::FindPlugin(file, layout_, error);
        if (!found)
            return nullptr;
        path = found->string();
    }
    std::unique_ptr<host::PluginLibrary> library = host::PluginLibrary::Load(path, error);
    if (!library)
        return nullptr;
    // The library is handed over here, so the local pointer must not be used afterwards.
    std::unique_ptr<host::CameraSession> session = host::CameraSession::Open(std::move(library), error);
    if (!session)
        return nullptr;
    return std::make_unique<SessionCamera>(std::move(session));
}

} // namespace corvane::alpaca
