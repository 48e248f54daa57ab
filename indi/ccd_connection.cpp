// Connecting to the camera, disconnecting, and closing a session whose
// aborted readout still drains.
#include "corvane_ccd.h"

#include "messages.h"

#include "host/session/plugin_locator.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace corvane::indi {
namespace {

constexpr const char *HardwareLibrary = "libcorvane.so";
constexpr const char *VirtualCameraLibrary = "libcorvane-sim.so";

host::PluginLayout InstalledLayout() {
    return {CORVANE_PLUGIN_RELATIVE_DIR, CORVANE_PLUGIN_INSTALL_DIR};
}

} // namespace

bool CorvaneCCD::Connect() {
    // A session closed during a readout is done only when the readout is:
    // waiting for it would hold up the event loop for as long. One closed
    // with nothing on the camera is done in a moment: that close is waited
    // for, so a reconnection right after a disconnection is taken.
    bool closed = retiring_.tryStart([](const std::atomic_bool &) {});
    if (!closed && !retiringDrains_) {
        retiring_.quit();
        closed = true;
    }
    if (!closed) {
        const double left =
            std::chrono::duration<double>(readoutEnds_ - std::chrono::steady_clock::now()).count();
        const std::string estimate =
            left > 0 ? " (about " + std::to_string(static_cast<long>(std::ceil(left))) + " s left)" : "";
        Say(INDI::Logger::DBG_ERROR,
            "Connection refused: the camera is still finishing the readout it was told to abort" + estimate +
                ". Connect again when it is done.");
        return false;
    }
    const auto refuse = [this](const std::string &why) {
        Say(INDI::Logger::DBG_ERROR, "Connection refused: " + why + (why.ends_with('.') ? "" : "."));
        return false;
    };
    std::string error;
    if (!loop_.IsOpen() && !loop_.Open(error))
        return refuse(error);
    const char *fileName = isSimulation() ? VirtualCameraLibrary : HardwareLibrary;
    const auto path = host::FindPlugin(fileName, InstalledLayout(), error);
    if (!path) {
        // The places tried can be long: they come first, on their own.
        Say(INDI::Logger::DBG_ERROR, Sentence(error));
        return refuse(std::string("plug-in ") + fileName + " not found. Reinstall the package");
    }
    std::unique_ptr<host::PluginLibrary> library = host::PluginLibrary::Load(path->string(), error);
    std::unique_ptr<host::CameraSession> session =
        library ? host::CameraSession::Open(std::move(library), error) : nullptr;
    if (!session)
        return refuse(error);
    // The probe's exposure is the smallest the camera takes: it waits little
    // more than the emptying delay.
    const host::ProbeResult probe = session->Probe(Settings(session->Description().tickSeconds));
    if (!probe.found) {
        Say(INDI::Logger::DBG_ERROR,
            RefusalMessage(host::Refusal(probe.kind, probe.message), "Connection refused: "));
        return false;
    }
    session_ = std::move(session);
    ++connection_;
    refused_.clear();
    atExit_ = this;
    std::atexit(&CorvaneCCD::CloseAtExit);
    Say(INDI::Logger::DBG_SESSION, Sentence(probe.message) + " Plug-in: " + path->string());
    return true;
}

bool CorvaneCCD::Disconnect() {
    // Nothing refused before comes back as Alert with the next connection.
    for (const char *name : {"CCD_FRAME", "CCD_BINNING", "CCD_EXPOSURE"}) {
        INDI::PropertyNumber property = getNumber(name);
        if (property.isValid())
            property.setState(IPS_IDLE);
    }
    INDI::PropertySwitch frameType = getSwitch("CCD_FRAME_TYPE");
    if (frameType.isValid())
        frameType.setState(IPS_IDLE);
    refused_.clear();

    // A disconnection hears no more of the search: its end is told now.
    if (SearchShown())
        Say(INDI::Logger::DBG_SESSION, "Reading-delay search stopped by the disconnection: the reading delay "
                                       "stays " +
                                           std::to_string(std::lround(DelaysNP[ReadingDelay].getValue())) +
                                           ".");
    if (session_ && (exposureFrame_ != 0 || SearchShown()))
        session_->Abort();
    FindDelaySP.reset();
    FindDelaySP.setState(IPS_IDLE);
    exposureFrame_ = 0;
    afterSearch_.reset();
    RetireSession();
    return true;
}

void CorvaneCCD::RetireSession() {
    if (!session_)
        return;
    // Closing waits for an aborted readout, or a stopped search's last
    // frame, to drain; the loop must not.
    retiringDrains_ = session_->State() != host::SessionState::Idle;
    auto holder = std::make_shared<std::shared_ptr<host::CameraSession>>(std::move(session_));
    retiring_.start([holder](const std::atomic_bool &) { holder->reset(); });
}

void CorvaneCCD::CloseSessions() {
    if (session_)
        session_->Abort();
    // Ends the session's search too, before the session closes.
    session_.reset();
    retiring_.quit();
}

// The driver exits through exit() when indiserver closes its input. A
// plug-in library registers its own statics for destruction when it is
// loaded, after this driver was made, so they would go first, under a
// session still working on them: each load registers this handler after
// them, which closes every session before.
void CorvaneCCD::CloseAtExit() {
    if (atExit_ != nullptr)
        atExit_->CloseSessions();
}

} // namespace corvane::indi
