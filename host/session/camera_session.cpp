/*
 * Runs one camera through its plug-in on three lanes: plug-in calls on one, observer calls on
 * another, search jobs on a third. Start lists a job and queues RunFrame, which applies the
 * settings, starts the exposure, waits it out, reads the image and hands the outcome to Finish,
 * which passes it to the observer. One mutex guards the flags and lists shared by callers and
 * lanes, and the session state is worked out from them on request. Abort raises flags and wakes
 * the exposure wait; a running frame notices at its next check. TakeFrame turns the same path into
 * a blocking call.
 */
#include "camera_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace corvane::host {
namespace {

using TimePoint = SessionClock::TimePoint;

// A value no pixel takes (the wire carries 14 bits). The plug-in copies each
// row into the image only once the row is complete, so a row whose last cell
// no longer holds it has been delivered.
constexpr uint16_t RowNotDelivered = 0xFFFF;

// How often the exposure wait reports the time left and the readout watcher
// counts rows; how often TakeFrame asks whether to stop.
constexpr auto ExposingInterval = std::chrono::milliseconds(200);
// Also the finest step in which an observer can see the readout advance: rows completed between
// two looks are reported together.
constexpr auto ReadoutWatchInterval = std::chrono::milliseconds(100);
// The longest TakeFrame sleeps between two looks at stopRequested; a result that arrives wakes it
// sooner.
constexpr auto StopPollInterval = std::chrono::milliseconds(100);

// Binning factors asked of the setter when the description is read.
constexpr int32_t LargestBinningAsked = 16;

constexpr const char *ClosingText = "the camera session is closing";

std::string NoCameraMessage(uint16_t port) {
    const std::string address = FormatPortAddress(port);
#ifdef _WIN32
    return "no camera answering on port " + address +
           ": check that the camera is connected and powered, that " + address +
           " is the port's base address, and that this program may use the port (the inpout32 driver, or "
           "direct I/O)";
#else
    return "no camera answering on port " + address +
           ": check that the camera is connected and powered, that " + address +
           " is the port's base address, and that this user may open the port's /dev/parportN (group lp) "
           "or use direct I/O (root)";
#endif
}

// rows counts the complete rows only, so a readout that broke off inside row 121 of 512 is told as
// "stopped after 120 of 512 rows".
std::string ReadoutFailedMessage(uint16_t port, int32_t rows, int32_t height) {
    return "the readout on port " + FormatPortAddress(port) + " stopped after " + std::to_string(rows) +
           " of " + std::to_string(height) +
           " rows: the camera stopped sending pixels (check its cable and power; a larger reading delay may "
           "help)";
}

// Linux and Windows hosts declare NT: user space on a current Linux cannot
// mask interrupts (cli faults since 5.5), and every Windows a host is built
// for is of the NT family.
void DeclareHostSystem(const PluginEntries &entries) {
#if defined(__linux__) || defined(_WIN32)
    entries.PluginIsUsedUnderNT();
#else
    entries.PluginIsNotUsedUnderNT();
#endif
}

// The begin and end getters share their signatures, so one function reads either stamp; the caller
// must pass a date and a time getter of the same event.
Stamp ReadStamp(decltype(&::PluginGetCCDDateBegin) date, decltype(&::PluginGetCCDTimeBegin) time) {
    Stamp stamp{};
    date(&stamp.year, &stamp.month, &stamp.day);
    time(&stamp.hour, &stamp.minute, &stamp.second, &stamp.millisecond);
    return stamp;
}

// Marks the last cell of each row and no other, which is what DeliveredRows looks for. A 4 x 3
// image gets the mark in cells 3, 7 and 11. The width must be at least 1, or the index of the
// first row would fall before the image.
ImageBuffer PrefilledImage(ImageSize size) {
    ImageBuffer image(size.width, size.height);
    const auto width = static_cast<std::size_t>(size.width);
    auto cells = image.Pixels();
    for (std::size_t row = 0; row < static_cast<std::size_t>(size.height); ++row)
        cells[row * width + width - 1] = RowNotDelivered;
    return image;
}

// Rows delivered, counted on from `from`; the plug-in fills them in order.
// Read with atomic loads: the plug-in may be writing the image meanwhile.
int32_t DeliveredRows(ImageBuffer &image, int32_t from) {
    // Starting at the count already known spares a second look at finished rows. It relies on rows
    // being filled in order: the count stops at the first row still marked, whatever lies behind
    // it. With rows 0 to 4 delivered and from = 3, it looks at rows 3, 4 and 5 and answers 5.
    const auto width = static_cast<std::size_t>(image.Width());
    auto cells = image.Pixels();
    int32_t rows = from;
    while (rows < image.Height()) {
        uint16_t &last = cells[static_cast<std::size_t>(rows) * width + width - 1];
        // Relaxed order is enough for a count, but it promises nothing about the other pixels of
        // the row: they may be read only after the plug-in's read has returned.
        if (std::atomic_ref<uint16_t>(last).load(std::memory_order_relaxed) == RowNotDelivered)
            break;
        ++rows;
    }
    return rows;
}

// Keeps fractions of a second; callers convert to the clock's own duration with duration_cast,
// which cuts off what is finer than one clock step.
std::chrono::duration<double> Seconds(double seconds) {
    return std::chrono::duration<double>(seconds);
}

} // namespace

class CameraSession::Impl {
  public:
    // The entries are taken from the member, not the parameter, which is empty after the move.
    // This needs plugin_ to be declared before entries_, since members are initialised in the
    // order of declaration.
    Impl(std::unique_ptr<PluginLibrary> plugin, HourServer timeSource, SessionClock &clock)
        : plugin_(std::move(plugin)), entries_(plugin_->Entries()), timeSource_(timeSource), clock_(clock) {}
    ~Impl();

    bool Open(std::string &error);
    ProbeResult Probe(const CameraSettings &settings);
    Refusal Start(const FrameRequest &request, FrameObserver &observer);
    Refusal Abort();
    bool Busy();
    SessionState State();
    Refusal StartSearch(SearchJob job);

    // Filled on the camera's lane while the session opens and not changed afterwards. Open waits
    // for that job before the session is handed out, so later readers need no lock.
    CameraDescription description_;
    std::string path_;

  private:
    // A frame's own part of the state: Queued, then Exposing (from the
    // settings to the end of the exposure), Reading, Done once the plug-in has
    // returned and Finished is on its way.
    struct FrameJob {
        FrameRequest request;
        // Not owned: the pointer is used from the lanes until the Finished call, so the observer
        // must live that long.
        FrameObserver *observer;
        bool aborted = false; // guarded by mutex_
        // phase and done are guarded by mutex_ too: the camera's lane writes them while any thread
        // may ask for the state.
        SessionState phase = SessionState::Queued;
        bool done = false;
    };

    // Shared by the list and the job on the search lane, so the flag outlives whichever lets go of
    // it first.
    struct Search {
        bool stopped = false; // guarded by mutex_
    };

    // The state; a search's own calls see the state its frames give.
    SessionState StateLocked(bool forSearch = false) const;
    void SetPhase(FrameJob &job, SessionState phase);
    void Post(std::function<void()> event);
    bool Aborted(const FrameJob &job);

    // From here to Finish, these run on the camera's lane. Several lock mutex_ themselves, so they
    // must be entered without it.
    bool ReadDescription(std::string &error);
    bool ApplySettings(const CameraSettings &settings, const Window &window, double exposureSeconds,
                       std::string &refusal);
    ProbeResult RunProbe(const CameraSettings &settings);
    void RunFrame(const std::shared_ptr<FrameJob> &job);
    bool WaitExposure(FrameJob &job, FrameObserver &observer, double seconds);
    bool ReadWatched(ImageBuffer &image, FrameObserver &observer);
    void Finish(const std::shared_ptr<FrameJob> &job, FrameResult result);
    static FrameResult AbortedResult() {
        return {FrameStatus::Aborted, "the exposure was aborted; nothing is delivered", std::nullopt};
    }

    std::unique_ptr<PluginLibrary> plugin_;
    const PluginEntries &entries_;
    HourServer timeSource_;
    SessionClock &clock_;

    // Guards the flags and lists below except opened_, which only jobs on the camera's lane touch.
    // It is often held while a job is posted, so that the state a decision rests on and the job's
    // place in the queue change together.
    mutable std::mutex mutex_;
    std::condition_variable wake_; // a frame aborted, the session closing: ends the waits
    bool closing_ = false;
    bool opened_ = false;                               // the open job ran: PluginClose is owed
    int probes_ = 0;                                    // queued or running
    // Kept in the order of acceptance. An aborted frame stays here until its Finished is about to
    // be called, so it can stand in front of a newer one.
    std::vector<std::shared_ptr<FrameJob>> unfinished_; // accepted, Finished not yet called
    std::vector<std::shared_ptr<Search>> searches_;     // accepted, not yet returned

    // Declared last: finished first, while everything above still stands.
    std::optional<Lane> events_;     // every observer call, in order, one at a time
    std::optional<Lane> camera_;     // every plug-in call, one at a time, from one thread
    std::optional<Lane> searchLane_; // the long jobs, which wait on the camera's lane
};

CameraSession::Impl::~Impl() {
    {
        // The flags are raised under the lock, so a frame in its exposure wait either sees its
        // flag before it sleeps or is woken by the notification below. closing_ also makes a probe
        // that is still queued answer at once.
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (const auto &job : unfinished_)
            job->aborted = true;
        for (const auto &search : searches_)
            search->stopped = true;
    }
    wake_.notify_all();
    // A search waits on frames: it ends while the camera's lane still runs.
    if (searchLane_)
        searchLane_->Finish();
    if (camera_) {
        // Behind every job still queued, each of which ends at once now.
        camera_->Post([this] {
            if (opened_)
                entries_.PluginClose();
        });
        camera_->Finish();
    }
    // Last, because the frames ending on the camera's lane still post their Finished calls here.
    if (events_)
        events_->Finish();
}

bool CameraSession::Impl::Open(std::string &error) {
    path_ = plugin_->Path();
    // If a later thread cannot start, the lanes made so far stay in place and the destructor
    // finishes just those; this is why it tests each one.
    try {
        events_.emplace();
        camera_.emplace();
        searchLane_.emplace();
    } catch (const std::system_error &failure) {
        error = std::string("cannot start the camera session's threads: ") + failure.what();
        return false;
    }
    // The job borrows error and the promise from this stack frame, which stands until get()
    // returns. Running it on the camera's lane keeps PluginOpen on the same thread as the later
    // plug-in calls.
    std::promise<bool> opened;
    std::future<bool> answer = opened.get_future();
    camera_->Post([&] {
        // Set before the description is read, so PluginClose is called even when PluginOpen
        // answers false or the camera turns out to be one a host cannot take.
        opened_ = true;
        opened.set_value(ReadDescription(error));
    });
    return answer.get();
}

// The caller must hold mutex_. The order of the tests is the precedence: closing hides everything,
// a running search hides its own frames unless the search itself asks, a live frame hides aborted
// ones, and a probe shows only when no frame or search is left. With an aborted frame draining and
// a new one queued behind it, the first pass notes the draining and the second answers Queued.
SessionState CameraSession::Impl::StateLocked(bool forSearch) const {
    if (closing_)
        return SessionState::Closing;
    bool draining = false;
    for (const auto &search : searches_) {
        if (!search->stopped && !forSearch)
            return SessionState::Searching;
        draining = draining || search->stopped;
    }
    for (const auto &job : unfinished_) {
        // A frame whose camera work is over but whose Finished call is still pending counts as
        // Reading, so it can still be aborted and the session does not look idle too early.
        if (!job->aborted)
            return job->done ? SessionState::Reading : job->phase;
        draining = true;
    }
    if (draining)
        return SessionState::Draining;
    return probes_ > 0 ? SessionState::Probing : SessionState::Idle;
}

SessionState CameraSession::Impl::State() {
    std::lock_guard lock(mutex_);
    return StateLocked();
}

void CameraSession::Impl::SetPhase(FrameJob &job, SessionState phase) {
    std::lock_guard lock(mutex_);
    job.phase = phase;
}

void CameraSession::Impl::Post(std::function<void()> event) {
    events_->Post(std::move(event));
}

bool CameraSession::Impl::Aborted(const FrameJob &job) {
    std::lock_guard lock(mutex_);
    return job.aborted;
}

bool CameraSession::Impl::ReadDescription(std::string &error) {
    if (!entries_.PluginOpen()) {
        error = "plug-in " + path_ + " did not open (PluginOpen answered false)";
        return false;
    }
    CameraDescription &camera = description_;
    const CorvaneText name = entries_.PluginGetName();
    // A null name becomes an empty one, since building a std::string from a null pointer is
    // undefined.
    camera.name = name != nullptr ? name : "";
    camera.sensorWidth = entries_.PluginGetXSize();
    camera.sensorHeight = entries_.PluginGetYSize();
    camera.pixelWidthUm = entries_.PluginGetXPixelSize();
    camera.pixelHeightUm = entries_.PluginGetYPixelSize();
    camera.saturationLevel = entries_.PluginGetSaturationLevel();
    // The setter's answer is the only test of a factor. Asking in rising order puts 1 at the front
    // of the list whenever it is accepted, which the check further down relies on. The factor left
    // set by this loop does not matter, as ApplySettings sets its own before an exposure.
    for (int32_t binning = 1; binning <= LargestBinningAsked; ++binning) {
        if (entries_.PluginSetBinning(binning))
            camera.binnings.push_back(binning);
    }
    const int32_t planes = entries_.PluginGetNbplans();

    // What a host can take: one plane, a sensor the readout's 16-bit counters
    // cover, real pixel sizes, a converter that gives values, binning 1.
    std::string wrong;
    const auto inRange = [](int32_t value, int32_t least, int32_t most) {
        return value >= least && value <= most;
    };
    // The first fault found is the one reported. The pixel sizes are tested as "not within the
    // range" rather than "outside it", so a NaN, for which every comparison is false, is refused
    // as well.
    if (planes != 1)
        wrong = std::to_string(planes) + " image planes (a host takes 1)";
    else if (!inRange(camera.sensorWidth, camera.smallestWindowPixels, 0xFFFF) ||
             !inRange(camera.sensorHeight, camera.smallestWindowPixels, 0xFFFF))
        wrong = "a sensor of " + std::to_string(camera.sensorWidth) + " x " +
                std::to_string(camera.sensorHeight) + " pixels";
    else if (!(camera.pixelWidthUm > 0 && camera.pixelWidthUm < 1e6 && camera.pixelHeightUm > 0 &&
               camera.pixelHeightUm < 1e6))
        wrong = "pixels of " + std::to_string(camera.pixelWidthUm) + " x " +
                std::to_string(camera.pixelHeightUm) + " um";
    else if (!inRange(camera.saturationLevel, 2, 0x10000))
        wrong = "a saturation level of " + std::to_string(camera.saturationLevel);
    else if (camera.binnings.empty() || camera.binnings.front() != 1)
        wrong = "no binning 1";
    if (!wrong.empty()) {
        error = "plug-in " + path_ + " describes a camera a host cannot take: " + wrong;
        return false;
    }
    return true;
}

bool CameraSession::Impl::ApplySettings(const CameraSettings &settings, const Window &window,
                                        double exposureSeconds, std::string &refusal) {
    // Fills in the text and answers false, so each setter can be refused in one line. The first
    // refusal ends the sequence and leaves the earlier settings in the plug-in; the next call goes
    // through the whole list again.
    const auto refused = [&](const std::string &what) {
        refusal = "the camera plug-in refused " + what;
        return false;
    };
    entries_.PluginSetPort(settings.port);
    if (!entries_.PluginSetWindow(window.x1, window.y1, window.x2, window.y2))
        return refused("the window " + std::to_string(window.x1) + "," + std::to_string(window.y1) + "," +
                       std::to_string(window.x2) + "," + std::to_string(window.y2));
    if (!entries_.PluginSetBinning(settings.binning))
        return refused("binning " + std::to_string(settings.binning));
    if (!entries_.PluginSetPose(exposureSeconds))
        return refused("the exposure");
    if (!entries_.PluginSetEmptyingDelay(settings.emptyingDelaySeconds))
        return refused("the emptying delay");
    if (!entries_.PluginSetReadingDelay(settings.readingDelay))
        return refused("the reading delay");
    // The time source answers in UTC: the PC clock's offset from UT is nil.
    entries_.PluginSetPCMinusUT(0.0);
    entries_.PluginSetHourServer(timeSource_);
    DeclareHostSystem(entries_);
    return true;
}

ProbeResult CameraSession::Impl::RunProbe(const CameraSettings &settings) {
    {
        // A probe may have waited behind a frame; if the session began to close meanwhile, it
        // answers without touching the camera.
        std::lock_guard lock(mutex_);
        if (closing_)
            return {false, ClosingText, RefusalKind::Closing};
    }
    const int32_t side = description_.smallestWindowPixels;
    CameraSettings probe = settings;
    // Window corners count from 1 and both ends belong to the window, so 1 to side is side pixels;
    // at binning 1 this matches the side x side image below.
    probe.window = Window{1, 1, side, side};
    probe.binning = 1;
    probe.exposureSeconds = description_.tickSeconds;
    std::string refusal;
    if (!ApplySettings(probe, *probe.window, probe.exposureSeconds, refusal))
        return {false, refusal, RefusalKind::PluginRefused};
    ImageBuffer image = PrefilledImage({side, side});
    if (!entries_.PluginStartPose()) {
        entries_.PluginStopPose();
        return {false, NoCameraMessage(settings.port)};
    }
    {
        std::unique_lock lock(mutex_);
        // The probe exposes for one tick and waits it out before reading. The predicate is always
        // false, so a wake-up meant for an aborted frame does not start the readout early.
        const TimePoint end =
            clock_.Now() + std::chrono::duration_cast<TimePoint::duration>(Seconds(description_.tickSeconds));
        clock_.WaitUntil(lock, wake_, end, [] { return false; });
    }
    if (!entries_.PluginReadCCD(image.ReadoutTarget())) {
        entries_.PluginStopPose();
        return {false, "a camera on port " + FormatPortAddress(settings.port) +
                           " took the exposure order but sent no image back: check its cable and power; a "
                           "larger reading delay may help"};
    }
    return {true, "camera found on port " + FormatPortAddress(settings.port)};
}

ProbeResult CameraSession::Impl::Probe(const CameraSettings &settings) {
    // Checks just the values a probe takes from the caller; window, binning and exposure are
    // replaced by its own, so a mistake in those does not stop it.
    for (const Refusal &refusal :
         {RefusePort(settings.port), RefuseEmptyingDelay(settings.emptyingDelaySeconds),
          RefuseReadingDelay(settings.readingDelay)}) {
        if (refusal)
            return {false, refusal.Text(), refusal.Kind()};
    }
    std::promise<ProbeResult> answered;
    std::future<ProbeResult> answer = answered.get_future();
    {
        // The check, the count and the post share one lock, so no other caller can slip in between
        // and see the session idle. The job may borrow settings and the promise because this
        // function stays until the answer is in.
        std::lock_guard lock(mutex_);
        if (Refusal refusal = RefuseOperation(StateLocked(), SessionOperation::Probe))
            return {false, refusal.Text(), refusal.Kind()};
        ++probes_;
        camera_->Post([&] {
            ProbeResult result = RunProbe(settings);
            {
                std::lock_guard done(mutex_);
                // Counted down before the answer is given, so a caller that asks for the state
                // right after Probe returns does not find its own probe still running.
                --probes_;
            }
            answered.set_value(std::move(result));
        });
    }
    return answer.get();
}

Refusal CameraSession::Impl::Start(const FrameRequest &request, FrameObserver &observer) {
    // Needs no lock, as it reads only the fixed description. A bad setting is therefore reported
    // even when the session is busy.
    if (Refusal refusal = RefuseSettings(description_, request.settings))
        return refusal;
    std::lock_guard lock(mutex_);
    // A call from the search lane comes from the running search, whose frames must not be refused
    // because a search is running; calls from other threads see Searching.
    const SessionState state = StateLocked(searchLane_->OnThisLane());
    if (Refusal refusal = RefuseOperation(state, SessionOperation::Start))
        return refusal;
    auto job = std::make_shared<FrameJob>(FrameJob{request, &observer});
    unfinished_.push_back(job);
    // The camera is still taken by an aborted frame that drains, or a probe.
    // Posted before the camera's lane can take the job, so it comes first.
    if (state != SessionState::Idle)
        Post([&observer] { observer.WaitingForCamera(); });
    camera_->Post([this, job] { RunFrame(job); });
    return std::nullopt;
}

Refusal CameraSession::Impl::Abort() {
    std::lock_guard lock(mutex_);
    if (Refusal refusal = RefuseOperation(StateLocked(), SessionOperation::Abort))
        return refusal;
    // True means that the order is left to the frame's own job. It stays false when there is no
    // live frame, or when the frame has already left the camera; the order is then posted below.
    bool orderSent = false;
    for (const auto &job : unfinished_) {
        if (job->aborted)
            continue;
        job->aborted = true;
        // A frame still queued or on the camera sends the order itself when it ends.
        orderSent = !job->done;
    }
    // An abort ends the whole search, not just its present frame; otherwise the search would go on
    // to the next one.
    for (const auto &search : searches_)
        search->stopped = true;
    if (!orderSent)
        camera_->Post([this] { entries_.PluginStopPose(); });
    wake_.notify_all();
    return std::nullopt;
}

Refusal CameraSession::Impl::StartSearch(SearchJob job) {
    std::lock_guard lock(mutex_);
    if (Refusal refusal = RefuseOperation(StateLocked(), SessionOperation::Search))
        return refusal;
    auto search = std::make_shared<Search>();
    searches_.push_back(search);
    // The job runs without mutex_ held, because it calls Start and the stop question, which both
    // take it. The search leaves the list only after the job has returned, so a stopped search
    // that is still winding up shows as Draining.
    searchLane_->Post([this, search, job = std::move(job)] {
        job([this, search] {
            std::lock_guard stopLock(mutex_);
            return search->stopped;
        });
        std::lock_guard doneLock(mutex_);
        searches_.erase(std::find(searches_.begin(), searches_.end(), search));
    });
    return std::nullopt;
}

bool CameraSession::Impl::Busy() {
    std::lock_guard lock(mutex_);
    // Aborted frames count too, until their Finished is about to be called.
    return !unfinished_.empty();
}

void CameraSession::Impl::Finish(const std::shared_ptr<FrameJob> &job, FrameResult result) {
    {
        std::lock_guard lock(mutex_);
        // From here on Abort no longer leaves the stop order to this frame, as its work on the
        // camera is over.
        job->done = true;
    }
    // std::function needs a callable that can be copied; sharing the result lets the event be
    // copied without copying the image.
    auto delivered = std::make_shared<FrameResult>(std::move(result));
    Post([this, job, delivered] {
        {
            // An abort that came after the camera was done still wins: an
            // aborted frame is never delivered.
            std::lock_guard lock(mutex_);
            if (job->aborted && delivered->status != FrameStatus::Aborted)
                *delivered = AbortedResult();
            // Taken off the list before the observer is told, and with the lock released for the
            // call, so an observer may start the next frame from inside Finished.
            unfinished_.erase(std::find(unfinished_.begin(), unfinished_.end(), job));
        }
        job->observer->Finished(std::move(*delivered));
    });
}

// Answers false when aborted and true when the time is up. The abort is tested first, so it wins
// when both happen together. Reports go out at the start of each round: a 0.5 s exposure is told
// as about 0.5, 0.3 and 0.1 s left, with wake-ups at 0.2, 0.4 and 0.5 s. A wait of zero reports
// nothing.
bool CameraSession::Impl::WaitExposure(FrameJob &job, FrameObserver &observer, double seconds) {
    const TimePoint end = clock_.Now() + std::chrono::duration_cast<TimePoint::duration>(Seconds(seconds));
    std::unique_lock lock(mutex_);
    for (;;) {
        if (job.aborted)
            return false;
        const TimePoint now = clock_.Now();
        if (now >= end)
            return true;
        const double left = std::chrono::duration<double>(end - now).count();
        Post([&observer, left] { observer.Exposing(left); });
        const TimePoint wakeAt = std::min<TimePoint>(end, now + ExposingInterval);
        // The predicate reads the flag under the same lock Abort holds when it sets it, so an
        // abort between two reports ends the wait at once.
        clock_.WaitUntil(lock, wake_, wakeAt, [&] { return job.aborted; });
    }
}

bool CameraSession::Impl::ReadWatched(ImageBuffer &image, FrameObserver &observer) {
    // The rows are counted on the observers' lane while the plug-in reads on
    // the camera's; the watch is stopped before the image is touched again.
    const TimePoint start = clock_.Now();
    int32_t seen = 0;
    std::unique_ptr<Lane::Repeat> watch;
    try {
        // The watch borrows image, seen and start from this call, so it must be stopped before the
        // call returns. It stays silent when no new row came in, which also keeps rows above zero
        // in the division. With 250 of 1000 rows after 2 s it reports 0.25 and 2 * 750 / 250 = 6 s
        // left.
        watch = events_->Every(ReadoutWatchInterval, [&] {
            const int32_t rows = DeliveredRows(image, seen);
            if (rows == seen)
                return;
            seen = rows;
            const double elapsed = std::chrono::duration<double>(clock_.Now() - start).count();
            const double fraction = static_cast<double>(rows) / image.Height();
            const double left = elapsed * (image.Height() - rows) / rows;
            observer.ReadoutProgress(fraction, left);
        });
    } catch (const std::bad_alloc &) {
        // No progress to report then; the readout itself does not need it.
    }
    const bool complete = entries_.PluginReadCCD(image.ReadoutTarget());
    if (watch)
        watch->Stop();
    // The last look may have come before the final rows, so completion is reported on its own.
    // With the watch already stopped, this is the last progress the observer hears.
    if (complete)
        Post([&observer] { observer.ReadoutProgress(1.0, 0.0); });
    return complete;
}

void CameraSession::Impl::RunFrame(const std::shared_ptr<FrameJob> &job) {
    FrameObserver &observer = *job->observer;
    // Sends the stop order from the camera's lane before the frame is finished, so a frame queued
    // behind this one starts only after the order has gone out.
    const auto aborted = [&] {
        entries_.PluginStopPose();
        Finish(job, AbortedResult());
    };
    if (Aborted(*job))
        return aborted();
    SetPhase(*job, SessionState::Exposing);

    const CameraSettings &settings = job->request.settings;
    FrameRecord record;
    // The window is worked out once and stored in both places, so the record, the plug-in's
    // settings and the image size all rest on the same one.
    record.window = WindowOf(description_, settings);
    record.settings = settings;
    record.settings.window = record.window;
    record.type = job->request.type;
    record.requestedExposureSeconds = settings.exposureSeconds;
    record.countedExposureSeconds = CountedExposureSeconds(description_, settings.exposureSeconds);
    record.cameraName = description_.name;
    record.pixelWidthUm = description_.pixelWidthUm;
    record.pixelHeightUm = description_.pixelHeightUm;
    record.largestValue = description_.LargestValue(settings.binning);

    const Window &window = record.window;
    const ImageSize size = BinnedImageSize(window.x1, window.y1, window.x2, window.y2, settings.binning);
    std::optional<ImageBuffer> image;
    // The image is allocated before the plug-in is given any setting, so running out of memory
    // ends the frame with no exposure under way.
    try {
        image.emplace(PrefilledImage(size));
    } catch (const std::bad_alloc &) {
        return Finish(job, {FrameStatus::Refused,
                            "not enough memory for a " + std::to_string(size.width) + " x " +
                                std::to_string(size.height) + " image",
                            std::nullopt});
    }
    std::string refusal;
    if (!ApplySettings(settings, window, settings.exposureSeconds, refusal))
        return Finish(job, {FrameStatus::Refused, refusal, std::nullopt});
    if (Aborted(*job))
        return aborted();

    if (!entries_.PluginStartPose()) {
        // The camera may have taken part of the order.
        entries_.PluginStopPose();
        // An abort that came during the start is reported as an abort, not as a missing camera.
        if (Aborted(*job))
            return Finish(job, AbortedResult());
        return Finish(job, {FrameStatus::NoCamera, NoCameraMessage(settings.port), std::nullopt});
    }
    if (Aborted(*job))
        return aborted();
    record.begin = ReadStamp(entries_.PluginGetCCDDateBegin, entries_.PluginGetCCDTimeBegin);
    // The record is copied into the event: this job goes on to fill in the end stamp while the
    // observers' lane may still be reading.
    Post([&observer, record] { observer.ExposureBegan(record); });

    // The camera times the exposure itself; the wait only keeps the readout
    // from starting before it is over, and ends early on an abort.
    if (!WaitExposure(*job, observer, record.countedExposureSeconds))
        return aborted();

    SetPhase(*job, SessionState::Reading);
    Post([&observer] { observer.ReadingOut(); });
    // An abort does not interrupt the plug-in's read; the flag is looked at once the read has
    // returned, and the stop order follows then.
    const bool complete = ReadWatched(*image, observer);
    // Counted afresh from the first row now that the plug-in has returned, since the watch may
    // have missed the latest rows or not have run at all.
    const int32_t rows = DeliveredRows(*image, 0);
    if (Aborted(*job))
        return aborted();
    if (!complete) {
        // A camera that stopped part way may still hold pixels.
        entries_.PluginStopPose();
        std::string message = ReadoutFailedMessage(settings.port, rows, size.height);
        return Finish(job, {FrameStatus::ReadoutFailed, std::move(message),
                            Frame{std::move(*image), std::move(record), rows}});
    }
    record.end = ReadStamp(entries_.PluginGetCCDDateEnd, entries_.PluginGetCCDTimeEnd);
    Finish(job, {FrameStatus::Captured, {}, Frame{std::move(*image), std::move(record), size.height}});
}

std::unique_ptr<CameraSession> CameraSession::Open(std::unique_ptr<PluginLibrary> plugin, std::string &error,
                                                   HourServer timeSource, SessionClock &clock) {
    if (!plugin) {
        error = "no plug-in was loaded";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(std::move(plugin), timeSource, clock);
    // On failure impl goes out of scope, and its destructor closes the plug-in and ends the lanes
    // already started.
    if (!impl->Open(error))
        return nullptr;
    return std::unique_ptr<CameraSession>(new CameraSession(std::move(impl)));
}

CameraSession::CameraSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
CameraSession::~CameraSession() = default;

const CameraDescription &CameraSession::Description() const {
    return impl_->description_;
}

const std::string &CameraSession::PluginPath() const {
    return impl_->path_;
}

ProbeResult CameraSession::Probe(const CameraSettings &settings) {
    return impl_->Probe(settings);
}

Refusal CameraSession::Start(const FrameRequest &request, FrameObserver &observer) {
    return impl_->Start(request, observer);
}

Refusal CameraSession::Abort() {
    return impl_->Abort();
}

Refusal CameraSession::StartSearch(SearchJob job) {
    return impl_->StartSearch(std::move(job));
}

bool CameraSession::Busy() const {
    return impl_->Busy();
}

SessionState CameraSession::State() const {
    return impl_->State();
}

Refusal CameraSession::Allows(SessionOperation operation) const {
    // The answer holds for the moment it is given; Start, Abort, Probe and StartSearch test the
    // state again under their own lock.
    return RefuseOperation(impl_->State(), operation);
}

namespace {

// TakeFrame's observer: passes every call on but Finished, whose result it
// keeps for TakeFrame to return.
class FrameWaiter : public FrameObserver {
  public:
    // Held apart from the waiter and shared, so the mutex and the condition variable still exist
    // while Finished notifies, even if TakeFrame has already returned.
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<FrameResult> result;
    };

    explicit FrameWaiter(FrameObserver &observer)
        : observer_(observer), answer_(std::make_shared<Answer>()) {}

    void WaitingForCamera() override { observer_.WaitingForCamera(); }
    void ExposureBegan(const FrameRecord &record) override { observer_.ExposureBegan(record); }
    void Exposing(double secondsLeft) override { observer_.Exposing(secondsLeft); }
    void ReadingOut() override { observer_.ReadingOut(); }
    void ReadoutProgress(double fraction, double secondsLeft) override {
        observer_.ReadoutProgress(fraction, secondsLeft);
    }
    void Finished(FrameResult result) override {
        // TakeFrame may return, and this object go, as soon as the result is in.
        const std::shared_ptr<Answer> answer = answer_;
        {
            std::lock_guard lock(answer->mutex);
            answer->result = std::move(result);
        }
        answer->ready.notify_all();
    }

    const std::shared_ptr<Answer> &Result() const { return answer_; }

  private:
    FrameObserver &observer_;
    std::shared_ptr<Answer> answer_;
};

} // namespace

FrameResult CameraSession::TakeFrame(const FrameRequest &request, FrameObserver &observer,
                                     const std::function<bool()> &stopRequested) {
    // The session keeps a pointer to this local object, so once Start has accepted the frame, the
    // function must not return before Finished has stored the result.
    FrameWaiter waiter(observer);
    if (Refusal refusal = Start(request, waiter))
        return {FrameStatus::Refused, std::move(*refusal), std::nullopt};
    const std::shared_ptr<FrameWaiter::Answer> answer = waiter.Result();
    bool stopSent = false;
    std::unique_lock lock(answer->mutex);
    // Ends only when the result is in. After a stop it keeps waiting for the frame to wind up, and
    // stopSent keeps Abort from being called again on each round.
    while (!answer->ready.wait_for(lock, StopPollInterval, [&] { return answer->result.has_value(); })) {
        if (!stopSent && stopRequested && stopRequested()) {
            stopSent = true;
            // Released during Abort so that the observers' lane can store a result meanwhile. One
            // that arrives in this gap is not missed: wait_for tests the predicate before it
            // sleeps.
            lock.unlock();
            Abort();
            lock.lock();
        }
    }
    return std::move(*answer->result);
}

} // namespace corvane::host
