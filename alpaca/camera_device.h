// The Alpaca camera: connection, the properties a client sets (binning,
// subframe, readout mode), the exposure state machine and the last image. It
// reaches the camera through a host camera session and never waits for the
// plug-in: Start and Abort of a session return at once, the frame's progress
// arrives through the session's observer, and the connect's probe runs on a
// background runner. A request may wait for a connect only when its member is
// the connect itself (Connected = true).
#pragma once

#include "errors.h"
#include "frame_geometry.h"
#include "image_encoding.h"

#include "host/session/camera_session.h"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::alpaca {

enum class CameraState : int32_t {
    Idle = 0,
    Waiting = 1,
    Exposing = 2,
    Reading = 3,
    Download = 4,
    Error = 5
};

// Which plug-in library the camera is reached through. The command-line one
// exists only when the server was started with --plugin.
enum class PluginChoice { VirtualCamera, Hardware, CommandLine };

// What the setup page sets; each connect takes the values in force then.
struct LinkSettings {
    PluginChoice plugin = PluginChoice::VirtualCamera;
    uint16_t port = host::DefaultPort;
    double emptyingDelaySeconds = host::DefaultEmptyingDelaySeconds;
    double readingDelay = host::DefaultReadingDelay;
    bool operator==(const LinkSettings &) const = default;
};

// An open camera: the calls of host::CameraSession the device makes.
class Camera {
  public:
    virtual ~Camera() = default;
    virtual const host::CameraDescription &Description() const = 0;
    virtual host::ProbeResult Probe(const host::CameraSettings &settings) = 0;
    virtual host::Refusal Start(const host::FrameRequest &request, host::FrameObserver &observer) = 0;
    virtual void Abort() = 0;
};

class CameraOpener {
  public:
    virtual ~CameraOpener() = default;
    // Loads the plug-in and opens a camera on it; null with error set otherwise.
    virtual std::unique_ptr<Camera> Open(PluginChoice plugin, std::string &error) = 0;
};

// Where the connect's work runs: a lane of the host's executor, or inline.
class BackgroundRunner {
  public:
    virtual ~BackgroundRunner() = default;
    virtual void Run(std::function<void()> work) = 0;
    // Waits for the work under way and drops what is queued; Run does nothing after.
    virtual void Stop() = 0;
};
// A lane of the host's executor: one piece of work at a time, in order.
std::unique_ptr<BackgroundRunner> MakeLaneRunner();
// The work runs at once on the caller's thread (fuzzing, tests of the state machine).
std::unique_ptr<BackgroundRunner> MakeInlineRunner();

struct LastExposure {
    host::Stamp begin{}; // the plug-in's begin stamp, UTC
    double countedSeconds = 0;
};

// Everything a property read needs, taken at one moment.
struct DeviceSnapshot {
    bool connected = false;
    bool connecting = false;
    host::CameraDescription camera; // filled in while connected
    int32_t binX = 1;
    int32_t binY = 1;
    int32_t startX = 0;
    int32_t startY = 0;
    int32_t numX = 0;
    int32_t numY = 0;
    int32_t readoutMode = 0;
    CameraState state = CameraState::Idle;
    // 0..100 of the exposure while exposing, of the readout while reading; when
    // idle, 100 after a frame that delivered its image and 0 otherwise.
    int32_t percentCompleted = 0;
    bool imageReady = false;
    std::optional<LastExposure> lastExposure;
    std::shared_ptr<const ClientImage> image; // set with imageReady
    std::optional<Failure> frameFailure;      // set in the Error state: why the last frame failed
};

// The client-set integers StartExposure checks.
enum class FrameProperty { BinX, BinY, StartX, StartY, NumX, NumY, ReadoutMode };

class CameraDevice {
  public:
    CameraDevice(CameraOpener &opener, std::unique_ptr<BackgroundRunner> runner);
    ~CameraDevice();
    CameraDevice(const CameraDevice &) = delete;
    CameraDevice &operator=(const CameraDevice &) = delete;

    DeviceSnapshot Snapshot() const;

    // Connected = true: connects with settings and waits for the probe's answer.
    std::optional<Failure> Connect(const LinkSettings &settings);
    // connect: starts connecting and returns; Connecting is true until it ends.
    void BeginConnect(const LinkSettings &settings);
    // Why the last connect failed, once; later calls answer nothing.
    std::optional<Failure> TakeConnectFailure();
    // Aborts a frame in flight. The camera stays open for the next connect.
    void Disconnect();

    // Refused (InvalidOperation) while a frame is in flight: what a client
    // reads always describes the next image.
    std::optional<Failure> Set(FrameProperty property, int32_t value);
    std::optional<Failure> StartExposure(double durationSeconds, bool light);
    // Also when idle: the camera is sent its abort order all the same.
    std::optional<Failure> AbortExposure();
    bool ExposureInFlight() const;

    // Aborts, stops the runner and closes the camera; the server is stopping.
    void Shutdown();

  private:
    class Exposure;
    friend class Exposure;

    // One connect, from BeginConnect until it succeeds, fails or is given up.
    struct ConnectAttempt {
        std::promise<void> end;
        std::shared_future<void> ended = end.get_future().share();
    };

    void ConnectWork(uint64_t generation, const LinkSettings &settings);
    void EndConnectAttemptLocked();
    void ResetClientStateLocked();
    bool InFlightLocked() const { return exposureId_ != 0; }
    void PruneExposuresLocked();

    void OnWaiting(uint64_t id);
    void OnBegan(uint64_t id, const host::FrameRecord &record);
    void OnExposing(uint64_t id, double secondsLeft);
    void OnReadingOut(uint64_t id);
    void OnReadoutProgress(uint64_t id, double fraction);
    void OnFinished(const Exposure &exposure, host::FrameResult result);

    CameraOpener &opener_;
    std::unique_ptr<BackgroundRunner> runner_;

    // Orders StartExposure, AbortExposure and Disconnect among themselves. The
    // session's thread never takes it, so the session may be called under it.
    std::mutex controlMutex_;

    mutable std::mutex mutex_;                       // everything below
    std::shared_ptr<ConnectAttempt> connectAttempt_; // while connecting
    bool shutDown_ = false;
    std::shared_ptr<Camera> camera_;
    std::optional<PluginChoice> cameraPlugin_;
    bool connected_ = false;
    bool connecting_ = false;
    uint64_t connectionGeneration_ = 0;
    std::optional<Failure> connectFailure_;
    LinkSettings link_;
    host::CameraDescription description_;

    int32_t binX_ = 1, binY_ = 1, startX_ = 0, startY_ = 0, numX_ = 0, numY_ = 0, readoutMode_ = 0;
    CameraState state_ = CameraState::Idle;
    int32_t percent_ = 0;
    double exposureSeconds_ = 0; // of the frame in flight, counted once it began
    uint64_t exposureId_ = 0;    // the frame in flight, 0 for none
    uint64_t lastExposureId_ = 0;
    bool imageReady_ = false;
    std::shared_ptr<const ClientImage> image_;
    std::optional<LastExposure> lastExposure_;
    std::optional<Failure> frameFailure_;
    std::vector<std::shared_ptr<Exposure>> exposures_; // observers the session may still call
};

} // namespace corvane::alpaca
