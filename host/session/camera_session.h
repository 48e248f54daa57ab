// One camera, as a host program holds it: the loaded plug-in, its description,
// the probe that tells whether a camera answers, and frames from start to
// dated image. Every host program (corvane-capture, the INDI driver, the
// Alpaca server) goes through this and nothing else to reach the plug-in.
//
// Threads: every plug-in call runs on the session's plug-in lane (executor.h),
// one at a time, from one thread; the entries are never called concurrently.
// Observers are told on a lane of their own. The public functions may be
// called from any thread; Start, Abort and the accessors return at once, never
// waiting for the plug-in (Probe and TakeFrame wait for their answer by design).
// What is allowed when is one table (session_state.h).
//
// Abort policy, the same for every host: an abort sends the camera's abort
// order (also when no frame is in flight), and so does every frame that ends
// without an image (a readout that failed, a start refused by the camera), so
// that a camera part way through a frame is told to stop.
#pragma once

#include "camera_settings.h"
#include "executor.h"
#include "image_buffer.h"
#include "plugin_loader.h"
#include "session_state.h"
#include "utc_time_source.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::host {

struct FrameRequest {
    CameraSettings settings;
    FrameType type = FrameType::Light;
};

// Everything a file or a client is told about a frame.
struct FrameRecord {
    CameraSettings settings; // as requested; window filled in
    Window window;
    FrameType type = FrameType::Light;
    double requestedExposureSeconds = 0;
    double countedExposureSeconds = 0; // whole ticks the camera counted: EXPTIME
    Stamp begin{};                     // the plug-in's begin stamp: the exposure counts as begun
    Stamp end{};                       // its end stamp: the last pixel was read
    std::string cameraName;
    double pixelWidthUm = 0; // unbinned
    double pixelHeightUm = 0;
    int32_t largestValue = 0; // SATURATE at this binning
};

struct Frame {
    ImageBuffer image;
    FrameRecord record;
    int32_t completeRows = 0; // == image.Height() for a captured frame; fewer after a failed readout
};

enum class FrameStatus {
    Captured,      // frame holds the whole image
    Refused,       // the settings were refused before anything reached the camera
    NoCamera,      // the exposure did not start: nothing answered on the port
    Aborted,       // Abort (or a stop) ended it; nothing is delivered
    ReadoutFailed, // the camera stopped part way; frame holds the rows that were complete
};

struct FrameResult {
    FrameStatus status = FrameStatus::Refused;
    std::string message;        // for the user, with every status but Captured
    std::optional<Frame> frame; // with Captured, and with ReadoutFailed (the rows read)
};

// What a frame reports while it is taken. Called on a session thread, never
// two at once, never after Finished. An observer may call Start, Abort and
// Busy, but not wait on the session (Probe, TakeFrame) nor destroy it.
class FrameObserver {
  public:
    virtual ~FrameObserver() = default;
    // An aborted readout still drains: this frame starts as soon as the camera is free.
    virtual void WaitingForCamera() {}
    // The camera took the frame; the exposure counts from the begin stamp.
    virtual void ExposureBegan(const FrameRecord & /*record so far*/) {}
    virtual void Exposing(double /*secondsLeft*/) {} // a few times a second
    virtual void ReadingOut() {}
    // fraction 0..1 of the rows read; secondsLeft < 0 while there is no estimate yet.
    virtual void ReadoutProgress(double /*fraction*/, double /*secondsLeft*/) {}
    // Exactly once for every accepted Start.
    virtual void Finished(FrameResult result) = 0;
};

struct ProbeResult {
    bool found = false;
    std::string message; // "camera found on port 0x378", or what to check
    // With found false, why: NoCamera (nothing answered, or no image came
    // back), BadSetting, PluginRefused, Busy or Closing.
    RefusalKind kind = RefusalKind::NoCamera;
};

class CameraSession {
  public:
    // Starts the session's thread, opens the plug-in there and reads its
    // description. Null with error set when the plug-in describes a camera a
    // host cannot take. timeSource is registered with the plug-in. The
    // session's waits (the exposure, the probe's tick) are measured on clock,
    // which must outlive the session.
    static std::unique_ptr<CameraSession> Open(std::unique_ptr<PluginLibrary> plugin, std::string &error,
                                               HourServer timeSource = &UtcHourServer,
                                               SessionClock &clock = SteadySessionClock());
    // Aborts a frame in flight, waits for the plug-in to return, closes it.
    ~CameraSession();
    CameraSession(const CameraSession &) = delete;
    CameraSession &operator=(const CameraSession &) = delete;

    const CameraDescription &Description() const;
    const std::string &PluginPath() const;

    // A short exposure of the smallest window the camera takes, read back,
    // with the port and delays of settings. Waits for its answer; runs after a
    // frame in flight.
    ProbeResult Probe(const CameraSettings &settings);

    // Checks the request against the camera and queues the frame; returns the
    // refusal at once, or nothing when accepted. Refused while a frame is in
    // flight that was not aborted. Accepted while an aborted frame drains: it
    // starts when the camera is free (observer.WaitingForCamera). The observer
    // must outlive its Finished call. The exposure's start is this one act at
    // every level: the plug-in's PluginStartPose, the link's StartPose.
    Refusal Start(const FrameRequest &request, FrameObserver &observer);
    // Ends the frame in flight without delivering it (Finished with Aborted),
    // or sends the abort order (the plug-in's PluginStopPose) when there is
    // none. Returns at once; refused only while closing.
    Refusal Abort();
    // A frame was accepted and its Finished has not been called.
    bool Busy() const;

    // A long job of frames (the reading-delay search) on the session's job
    // lane: the state is Searching until it returns, and its frames, taken
    // through this session (TakeFrame with the stopRequested it is given), are
    // its own. stopRequested answers true once Abort came or the session
    // closes; the job's frame in flight is aborted then too. Refused as the
    // state table says.
    using SearchJob = std::function<void(const std::function<bool()> &stopRequested)>;
    Refusal StartSearch(SearchJob job);

    // What the camera is doing now.
    SessionState State() const;
    // Whether the state allows operation now: Configure asks whether a
    // setting of the next frame may change.
    Refusal Allows(SessionOperation operation) const;

    // Start, then wait for the result; stopRequested is polled a few times a
    // second and aborts the frame when it answers true. The observer is told
    // everything but Finished: the result is returned instead.
    FrameResult TakeFrame(const FrameRequest &request, FrameObserver &observer,
                          const std::function<bool()> &stopRequested);

  private:
    class Impl;
    explicit CameraSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace corvane::host
