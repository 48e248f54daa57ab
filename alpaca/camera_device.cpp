/*
 * Holds the state of one camera between client requests, the connect's background work and the
 * progress calls of a camera session. A connect opens and probes the camera on the runner, then
 * resets the client's properties from its description. StartExposure turns those properties into a
 * frame request, and the observer it registers leads back into the On... methods, which move the
 * state on until OnFinished stores an image or a failure. Work given up is told by its number:
 * connectionGeneration_ for a connect, exposureId_ for a frame. Where both mutexes are needed,
 * controlMutex_ comes first, and mutex_ is released before the camera's Probe, Start or Abort.
 */
#include "camera_device.h"

#include "host/session/executor.h"
#include "host/simulation/sky_channel.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace corvane::alpaca {
namespace {

// The connect's work on a lane of the host's executor (host/session/executor.h).
class LaneRunner final : public BackgroundRunner {
  public:
    ~LaneRunner() override { Stop(); }

    void Run(std::function<void()> work) override {
        // The flag is read when the lane gets to the work, not when it is posted, so work still
        // queued at Stop is dropped.
        lane_.Post([this, work = std::move(work)] {
            if (!stopping_.load())
                work();
        });
    }

    void Stop() override {
        // Set before Finish: whatever the lane still takes up from its queue finds the flag and
        // does nothing.
        stopping_.store(true);
        lane_.Finish();
    }

  private:
    std::atomic<bool> stopping_{false};
    host::Lane lane_; // last: finished before the flag goes
};

class InlineRunner final : public BackgroundRunner {
  public:
    // The work has ended when Run returns, so a BeginConnect on this runner returns with the
    // connect already decided.
    void Run(std::function<void()> work) override {
        if (!stopped_)
            work();
    }
    void Stop() override { stopped_ = true; }

  private:
    bool stopped_ = false;
};

// Lists the values for an error message: {1, 2, 3} gives "1, 2 or 3", {1, 2} gives "1 or 2" and an
// empty list "nothing".
std::string BinningsText(const std::vector<int32_t> &binnings) {
    std::string text;
    for (std::size_t i = 0; i < binnings.size(); ++i) {
        if (i != 0)
            text += i + 1 == binnings.size() ? " or " : ", ";
        text += std::to_string(binnings[i]);
    }
    return text.empty() ? "nothing" : text;
}

std::string SecondsText(double seconds) {
    char text[32];
    // Ten significant digits without trailing zeros: 0.001 reads "0.001" and 3600 reads "3600".
    // The longest such text, with sign and exponent, stays well below 32 characters.
    std::snprintf(text, sizeof text, "%.10g", seconds);
    return text;
}

int32_t Percent(double fraction) {
    // Written as a negation so that NaN, which fails every comparison, gives 0 as well and never
    // reaches the cast.
    if (!(fraction > 0))
        return 0;
    if (fraction >= 1)
        return 100;
    // Rounded down, so that 100 means complete: 0.999 gives 99.
    return static_cast<int32_t>(std::floor(fraction * 100.0));
}

// Fills in the link's values alone. That is enough for the probe; StartExposure adds exposure
// time, binning and window to the same struct.
host::CameraSettings CameraSettingsOf(const LinkSettings &link) {
    host::CameraSettings settings;
    settings.port = link.port;
    settings.emptyingDelaySeconds = link.emptyingDelaySeconds;
    settings.readingDelay = link.readingDelay;
    return settings;
}

Failure NotConnected() {
    return {ErrorNumber::NotConnected, "the camera is not connected"};
}

// The client's frame in flight, as the device sees it before the session does.
host::Refusal ExposureUnderWay() {
    return {host::RefusalKind::Busy, "an exposure is under way: wait for it to end or abort it"};
}

} // namespace

std::unique_ptr<BackgroundRunner> MakeLaneRunner() {
    return std::make_unique<LaneRunner>();
}

std::unique_ptr<BackgroundRunner> MakeInlineRunner() {
    return std::make_unique<InlineRunner>();
}

// The observer of one accepted frame. It outlives its Finished call: the
// device drops it only once Finished has returned.
class CameraDevice::Exposure final : public host::FrameObserver {
  public:
    // The plan and the size are copied because the client may change its properties once a frame
    // is aborted, while the session may still have this one to finish.
    Exposure(CameraDevice &device, uint64_t id, const FramePlan &plan, int32_t width, int32_t height)
        : device_(device), id_(id), plan_(plan), width_(width), height_(height) {}

    void WaitingForCamera() override { device_.OnWaiting(id_); }
    void ExposureBegan(const host::FrameRecord &record) override { device_.OnBegan(id_, record); }
    void Exposing(double secondsLeft) override { device_.OnExposing(id_, secondsLeft); }
    void ReadingOut() override { device_.OnReadingOut(id_); }
    void ReadoutProgress(double fraction, double /*secondsLeft*/) override {
        device_.OnReadoutProgress(id_, fraction);
    }
    void Finished(host::FrameResult result) override {
        // The device gets the observer itself here, not just its number, as it needs the plan and
        // size to cut out the image. done_ follows only after that, since a pruning StartExposure
        // may drop the object once it is set.
        device_.OnFinished(*this, std::move(result));
        done_.store(true);
    }

    uint64_t Id() const { return id_; }
    const FramePlan &Plan() const { return plan_; }
    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    bool Done() const { return done_.load(); }
    // For a frame whose Start was refused: the next StartExposure can then prune its observer.
    void MarkDone() { done_.store(true); }

  private:
    CameraDevice &device_;
    const uint64_t id_;
    const FramePlan plan_;
    const int32_t width_; // the client's subframe, binned pixels
    const int32_t height_;
    // Atomic because Finished sets it without holding mutex_, while PruneExposuresLocked reads it.
    std::atomic<bool> done_{false};
};

// The opener is kept by reference and must outlive the device; the runner is owned.
CameraDevice::CameraDevice(CameraOpener &opener, std::unique_ptr<BackgroundRunner> runner)
    : opener_(opener), runner_(std::move(runner)) {}

CameraDevice::~CameraDevice() {
    Shutdown();
}

DeviceSnapshot CameraDevice::Snapshot() const {
    const std::lock_guard lock(mutex_);
    DeviceSnapshot snapshot;
    snapshot.connected = connected_;
    snapshot.connecting = connecting_;
    // description_ keeps the last camera's values after a disconnect, so it is handed out only
    // while connected.
    if (connected_)
        snapshot.camera = description_;
    snapshot.binX = binX_;
    snapshot.binY = binY_;
    snapshot.startX = startX_;
    snapshot.startY = startY_;
    snapshot.numX = numX_;
    snapshot.numY = numY_;
    snapshot.readoutMode = readoutMode_;
    snapshot.state = state_;
    snapshot.percentCompleted = percent_;
    snapshot.imageReady = imageReady_;
    snapshot.lastExposure = lastExposure_;
    // Shares the pixels instead of copying them. A reader's snapshot keeps its image alive even
    // when the next exposure clears image_.
    snapshot.image = image_;
    snapshot.frameFailure = frameFailure_;
    return snapshot;
}

void CameraDevice::BeginConnect(const LinkSettings &settings) {
    uint64_t generation = 0;
    {
        const std::lock_guard lock(mutex_);
        // While connected or connecting the call changes nothing: its settings are ignored and the
        // connection or attempt in place goes on.
        if (shutDown_ || connected_ || connecting_)
            return;
        connecting_ = true;
        connectFailure_.reset();
        // Marks this attempt. If it gets number 5 and a Disconnect raises the count to 6,
        // ConnectWork(5) sees the difference and leaves the state alone.
        generation = ++connectionGeneration_;
        connectAttempt_ = std::make_shared<ConnectAttempt>();
    }
    // Called without mutex_: the inline runner enters ConnectWork on this very thread, and that
    // locks mutex_ itself.
    runner_->Run([this, generation, settings] { ConnectWork(generation, settings); });
}

std::optional<Failure> CameraDevice::Connect(const LinkSettings &settings) {
    BeginConnect(settings);
    std::shared_ptr<ConnectAttempt> attempt;
    {
        const std::lock_guard lock(mutex_);
        // A copy, because the member is cleared when the attempt ends, while this thread may still
        // be waiting on its future. It is null when there is nothing to wait for: already
        // connected, shut down, or an inline connect that has ended. If another request began the
        // connect, this one waits for the same attempt.
        attempt = connectAttempt_;
    }
    if (attempt)
        attempt->ended.wait();
    const std::lock_guard lock(mutex_);
    if (connected_)
        return std::nullopt;
    // Taking the failure out here keeps TakeConnectFailure from reporting it a second time.
    std::optional<Failure> failure = std::move(connectFailure_);
    connectFailure_.reset();
    // An attempt given up by Disconnect leaves no failure behind, since ConnectWork returns before
    // it stores one.
    if (!failure)
        failure = Failure{ErrorNumber::NotConnected, "the connect was given up: a disconnect came first"};
    return failure;
}

std::optional<Failure> CameraDevice::TakeConnectFailure() {
    const std::lock_guard lock(mutex_);
    std::optional<Failure> failure = std::move(connectFailure_);
    // A moved-from optional still counts as holding a value, so without the reset the next call
    // would report an empty failure.
    connectFailure_.reset();
    return failure;
}

// Runs on the runner in three steps: pick or open the camera, probe it without mutex_ so that
// snapshots are still answered, and publish the outcome if the attempt is still the current one.
void CameraDevice::ConnectWork(uint64_t generation, const LinkSettings &settings) {
    std::shared_ptr<Camera> camera;
    std::shared_ptr<Camera> other;
    {
        const std::lock_guard lock(mutex_);
        // Given up while it was queued: no plug-in is touched.
        if (generation != connectionGeneration_)
            return;
        // The camera outlives a disconnect, so connecting again through the same plug-in goes
        // straight to the probe.
        if (camera_ && cameraPlugin_ == settings.plugin) {
            camera = camera_;
        } else {
            // Only moved out under the lock. Closing waits for the plug-in, and a progress call
            // waiting for mutex_ meanwhile could block it for good.
            other = std::move(camera_);
            cameraPlugin_.reset();
        }
    }
    other.reset(); // closes the plug-in chosen before, waiting for it

    std::optional<Failure> failure;
    if (!camera) {
        std::string error;
        std::unique_ptr<Camera> opened = opener_.Open(settings.plugin, error);
        if (opened) {
            camera = std::move(opened);
            const std::lock_guard lock(mutex_);
            // Kept whatever the probe says: after a failed probe the next connect finds the
            // plug-in open already.
            camera_ = camera;
            cameraPlugin_ = settings.plugin;
        } else {
            failure =
                Failure{ErrorNumber::PluginFailed, error.empty() ? "the plug-in could not be opened" : error};
        }
    }
    if (camera) {
        const host::ProbeResult probe = camera->Probe(CameraSettingsOf(settings));
        if (!probe.found) {
            failure = Failure{ErrorNumberOf(probe.kind),
                              probe.message.empty() ? "no camera answered" : probe.message};
        }
    }

    {
        const std::lock_guard lock(mutex_);
        // A Disconnect during the probe has already ended this attempt, and a newer BeginConnect
        // may have started another. Going on would clear connecting_ and wake the waiters of that
        // newer attempt.
        if (generation != connectionGeneration_)
            return;
        connecting_ = false;
        if (failure) {
            connectFailure_ = std::move(failure);
        } else {
            connected_ = true;
            link_ = settings;
            description_ = camera->Description();
            // Must follow the assignment of description_, from which the full-frame size is taken.
            ResetClientStateLocked();
        }
        // Last, once the outcome is stored: a Connect woken by it takes mutex_ next and so reads
        // the finished state.
        EndConnectAttemptLocked();
    }
}

// The caller holds mutex_. Clearing the pointer keeps set_value to one call per attempt, as a
// second would throw; waiting threads hold their own reference.
void CameraDevice::EndConnectAttemptLocked() {
    if (connectAttempt_) {
        connectAttempt_->end.set_value();
        connectAttempt_.reset();
    }
}

// Sets the whole sensor at 1 x 1 binning and forgets the previous connection's image and failure.
// lastExposureId_ is left to count on, so a late call from an earlier frame cannot match a new
// one.
void CameraDevice::ResetClientStateLocked() {
    binX_ = binY_ = 1;
    startX_ = startY_ = 0;
    numX_ = description_.sensorWidth;
    numY_ = description_.sensorHeight;
    readoutMode_ = 0;
    state_ = CameraState::Idle;
    percent_ = 0;
    exposureId_ = 0;
    imageReady_ = false;
    image_.reset();
    lastExposure_.reset();
    frameFailure_.reset();
}

void CameraDevice::Disconnect() {
    // Held until the abort order is out. Otherwise a StartExposure could slip in after the state
    // change and have its new frame aborted.
    const std::lock_guard control(controlMutex_);
    std::shared_ptr<Camera> camera;
    bool inFlight = false;
    {
        const std::lock_guard lock(mutex_);
        ++connectionGeneration_; // a connect under way is given up
        connecting_ = false;
        inFlight = InFlightLocked();
        if (inFlight) {
            // Cleared before the abort, so that the frame's remaining progress calls and its
            // result no longer match and are dropped.
            exposureId_ = 0;
            state_ = CameraState::Idle;
            percent_ = 0;
        }
        connected_ = false;
        camera = camera_;
        EndConnectAttemptLocked();
    }
    // Outside mutex_, which the frame's observer calls need.
    if (inFlight && camera)
        camera->Abort();
}

std::optional<Failure> CameraDevice::Set(FrameProperty property, int32_t value) {
    const std::lock_guard lock(mutex_);
    if (!connected_)
        return NotConnected();
    // Every setting describes the next image: none changes under a frame in flight.
    if (InFlightLocked())
        return FailureOf(ExposureUnderWay());
    switch (property) {
    case FrameProperty::BinX:
    case FrameProperty::BinY: {
        const auto &binnings = description_.binnings;
        const char *name = property == FrameProperty::BinX ? "BinX" : "BinY";
        // Binning is checked at once, with an answer such as "BinX 4: the camera bins by 1, 2 or
        // 3". BinX and BinY may differ for now, as a client sets them one after the other;
        // StartExposure refuses a pair that still differs.
        if (std::find(binnings.begin(), binnings.end(), value) == binnings.end()) {
            return Failure{ErrorNumber::InvalidValue, std::string(name) + " " + std::to_string(value) +
                                                          ": the camera bins by " + BinningsText(binnings)};
        }
        (property == FrameProperty::BinX ? binX_ : binY_) = value;
        return std::nullopt;
    }
    case FrameProperty::StartX:
        // Start and size are stored unchecked, negative values too. Whether they fit depends on
        // one another and on the binning, so StartExposure judges them together.
        startX_ = value;
        return std::nullopt;
    case FrameProperty::StartY:
        startY_ = value;
        return std::nullopt;
    case FrameProperty::NumX:
        numX_ = value;
        return std::nullopt;
    case FrameProperty::NumY:
        numY_ = value;
        return std::nullopt;
    case FrameProperty::ReadoutMode:
        if (value != 0) {
            return Failure{ErrorNumber::InvalidValue,
                           "ReadoutMode " + std::to_string(value) + ": the camera has one readout mode, 0"};
        }
        readoutMode_ = value;
        return std::nullopt;
    }
    return Failure{ErrorNumber::InvalidValue, "no such property"};
}

std::optional<Failure> CameraDevice::StartExposure(double durationSeconds, bool light) {
    // Held across Start, so that an abort comes either before this exposure is recorded or after
    // the session has received it.
    const std::lock_guard control(controlMutex_);
    std::shared_ptr<Exposure> exposure;
    std::shared_ptr<Camera> camera;
    host::FrameRequest request;
    {
        const std::lock_guard lock(mutex_);
        if (!connected_)
            return NotConnected();
        if (InFlightLocked())
            return FailureOf(ExposureUnderWay());
        if (binX_ != binY_) {
            return Failure{ErrorNumber::InvalidOperation,
                           "BinX " + std::to_string(binX_) + " and BinY " + std::to_string(binY_) +
                               " differ: the camera bins the same way in x and y"};
        }
        const double tick = description_.tickSeconds;
        const double longest = description_.longestExposureSeconds;
        // The negated comparison catches NaN along with negative durations.
        if (!(durationSeconds >= 0) || durationSeconds > longest) {
            return Failure{ErrorNumber::InvalidValue, "Duration " + SecondsText(durationSeconds) +
                                                          " s: the camera exposes from " + SecondsText(tick) +
                                                          " s to " + SecondsText(longest) + " s"};
        }
        double seconds = durationSeconds;
        if (seconds < tick) {
            // No shutter: a dark or bias frame shorter than the camera counts
            // gets the shortest exposure there is.
            if (light) {
                return Failure{ErrorNumber::InvalidValue, "Duration " + SecondsText(durationSeconds) +
                                                              " s: a light frame is exposed " +
                                                              SecondsText(tick) + " s or more"};
            }
            // With a tick of 0.01 s, a dark of 0 s is exposed for 0.01 s, while a light frame of
            // 0.005 s was refused above.
            seconds = tick;
        }
        if (const host::Refusal refusal = host::RefuseExposure(description_, seconds))
            return FailureOf(refusal);
        // One binning value is enough here, as binX_ and binY_ were found equal above.
        const Subframe subframe{startX_, startY_, numX_, numY_, binX_};
        if (const auto refusal = RefuseSubframe(description_, subframe))
            return Failure{ErrorNumber::InvalidValue, *refusal};
        // The planned image may be larger than the client's subframe; plan.left and plan.top tell
        // OnFinished where to cut it out.
        const FramePlan plan = PlanFrame(description_, subframe);

        // The settings the connect succeeded with: a later change on the setup page takes effect
        // with the next connect.
        request.settings = CameraSettingsOf(link_);
        request.settings.exposureSeconds = seconds;
        request.settings.binning = binX_;
        request.settings.window = plan.window;
        request.type = light ? host::FrameType::Light : host::FrameType::Dark;
        // In simulation, the virtual camera's side channel: Light false is a
        // dark, taken covered; the pointing is the camera's own (CORVANE_SIM).
        host::SkyFrame sky;
        sky.type = light ? host::SkyFrameType::Light : host::SkyFrameType::Dark;
        // The last step that can refuse before the state changes: up to here a refusal leaves the
        // previous image and state as they were.
        if (std::string error; !host::SkyChannel::FromEnvironment().Write(sky, &error))
            return Failure{ErrorNumber::InvalidOperation, error};

        // Counts up from 1, since 0 stands for no frame in flight.
        const uint64_t id = ++lastExposureId_;
        exposureId_ = id;
        state_ = CameraState::Exposing;
        percent_ = 0;
        // The expected length, used for the percentage until OnBegan brings the counted one.
        exposureSeconds_ = host::CountedExposureSeconds(description_, seconds);
        imageReady_ = false;
        image_.reset();
        frameFailure_.reset();
        // Drops the observers of ended frames. An aborted frame's observer stays until its
        // Finished call, because the session holds a plain reference to it.
        PruneExposuresLocked();
        exposure = std::make_shared<Exposure>(*this, id, plan, numX_, numY_);
        exposures_.push_back(exposure);
        camera = camera_;
    }

    // Called without mutex_, which the observer's methods lock as soon as the session reports
    // anything.
    if (const host::Refusal refusal = camera->Start(request, *exposure)) {
        exposure->MarkDone();
        const std::lock_guard lock(mutex_);
        // Takes the exposure back only if it is still the current one.
        if (exposureId_ == exposure->Id()) {
            exposureId_ = 0;
            state_ = CameraState::Idle;
        }
        return FailureOf(refusal);
    }
    return std::nullopt;
}

std::optional<Failure> CameraDevice::AbortExposure() {
    const std::lock_guard control(controlMutex_);
    std::shared_ptr<Camera> camera;
    {
        const std::lock_guard lock(mutex_);
        if (!connected_)
            return NotConnected();
        // An abort also clears the Error state. An idle camera is left as it is and keeps its 100
        // percent after a delivered image.
        if (InFlightLocked() || state_ == CameraState::Error) {
            exposureId_ = 0;
            state_ = CameraState::Idle;
            percent_ = 0;
        }
        camera = camera_;
    }
    // There is a camera whenever connected_ is set: a connect publishes both, and camera_ is moved
    // away only while disconnected. The local copy keeps it alive through the call.
    camera->Abort();
    return std::nullopt;
}

bool CameraDevice::ExposureInFlight() const {
    const std::lock_guard lock(mutex_);
    return InFlightLocked();
}

void CameraDevice::Shutdown() {
    {
        const std::lock_guard lock(mutex_);
        if (shutDown_)
            return;
        // Set first, so that no new connect can begin during the steps below; a second Shutdown
        // returns at once.
        shutDown_ = true;
    }
    Disconnect();
    // Waits for a connect's work under way, which may still store a newly opened camera. Taking
    // camera_ before this could leave that one open.
    runner_->Stop();
    std::shared_ptr<Camera> camera;
    {
        const std::lock_guard lock(mutex_);
        camera = std::move(camera_);
    }
    camera.reset(); // waits for the plug-in, then closes it
}

void CameraDevice::PruneExposuresLocked() {
    std::erase_if(exposures_, [](const std::shared_ptr<Exposure> &exposure) { return exposure->Done(); });
}

void CameraDevice::OnWaiting(uint64_t id) {
    const std::lock_guard lock(mutex_);
    if (id == exposureId_)
        state_ = CameraState::Waiting;
}

void CameraDevice::OnBegan(uint64_t id, const host::FrameRecord &record) {
    const std::lock_guard lock(mutex_);
    if (id != exposureId_)
        return;
    state_ = CameraState::Exposing;
    exposureSeconds_ = record.countedExposureSeconds;
    // Stored as soon as the exposure begins, so a client can read its start time while the frame
    // is still under way.
    lastExposure_ = LastExposure{record.begin, record.countedExposureSeconds};
}

void CameraDevice::OnExposing(uint64_t id, double secondsLeft) {
    const std::lock_guard lock(mutex_);
    // With 10 s counted and 2.5 s left this gives 75. The maximum keeps the figure from falling
    // when an estimate goes back, and the test for a positive length guards the division.
    if (id == exposureId_ && exposureSeconds_ > 0)
        percent_ = std::max(percent_, Percent(1.0 - secondsLeft / exposureSeconds_));
}

void CameraDevice::OnReadingOut(uint64_t id) {
    const std::lock_guard lock(mutex_);
    if (id != exposureId_)
        return;
    state_ = CameraState::Reading;
    // The readout counts from 0 again, as the maximum in OnReadoutProgress would otherwise stick
    // at the exposure's last figure.
    percent_ = 0;
}

void CameraDevice::OnReadoutProgress(uint64_t id, double fraction) {
    const std::lock_guard lock(mutex_);
    if (id == exposureId_ && state_ == CameraState::Reading)
        percent_ = std::max(percent_, Percent(fraction));
}

void CameraDevice::OnFinished(const Exposure &exposure, host::FrameResult result) {
    // The image is cut out and turned before the lock is taken.
    std::shared_ptr<const ClientImage> image;
    std::optional<Failure> failure;
    const FramePlan &plan = exposure.Plan();
    switch (result.status) {
    case host::FrameStatus::Captured:
        // The image must have the planned size with every row read, and the client's part must lie
        // inside it: left 4 and width 100 just fit an image 104 wide. This guards the reads of the
        // cut below.
        if (result.frame && result.frame->image.Width() == plan.imageWidth &&
            result.frame->image.Height() == plan.imageHeight &&
            result.frame->completeRows == plan.imageHeight &&
            plan.left + exposure.Width() <= plan.imageWidth &&
            plan.top + exposure.Height() <= plan.imageHeight) {
            image = std::make_shared<const ClientImage>(ColumnsOf(result.frame->image.Pixels(),
                                                                  plan.imageWidth, plan.left, plan.top,
                                                                  exposure.Width(), exposure.Height()));
        } else {
            failure =
                Failure{ErrorNumber::FrameFailed, "the camera delivered an image of another size than asked"};
        }
        break;
    // Leaves both image and failure empty, which ends in Idle below.
    case host::FrameStatus::Aborted:
        break;
    case host::FrameStatus::NoCamera:
        failure = Failure{ErrorNumber::CameraNotFound,
                          result.message.empty() ? "no camera answered" : result.message};
        break;
    case host::FrameStatus::Refused:
    case host::FrameStatus::ReadoutFailed:
        failure =
            Failure{ErrorNumber::FrameFailed, result.message.empty() ? "the frame failed" : result.message};
        break;
    }

    const std::lock_guard lock(mutex_);
    // The frame was given up by an abort or a disconnect, or another has begun since: its result
    // is dropped, image included.
    if (exposure.Id() != exposureId_)
        return;
    exposureId_ = 0;
    if (image) {
        // The finished frame's record replaces the values noted when the exposure began.
        if (result.frame)
            lastExposure_ =
                LastExposure{result.frame->record.begin, result.frame->record.countedExposureSeconds};
        image_ = std::move(image);
        imageReady_ = true;
        percent_ = 100;
        state_ = CameraState::Idle;
    } else if (failure) {
        frameFailure_ = std::move(failure);
        percent_ = 0;
        // Error lasts until the next exposure, an abort or a new connect; the reason stays in
        // frameFailure_ for the client to read.
        state_ = CameraState::Error;
    } else {
        percent_ = 0;
        state_ = CameraState::Idle;
    }
}

} // namespace corvane::alpaca
