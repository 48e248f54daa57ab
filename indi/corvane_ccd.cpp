#include "corvane_ccd.h"

#include "host/fits_cards.h"
#include "host/fits_keywords.h"
#include "host/plugin_locator.h"
#include "host/simulation/sky_channel.h"

#include <libindi/inditimer.h>
#include <libindi/lilxml.h>

#include <fitsio.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace corvane::indi {
namespace {

constexpr const char *DeviceName = "Corvane 12 bits";
constexpr const char *HardwareLibrary = "libcorvane.so";
constexpr const char *VirtualCameraLibrary = "libcorvane-sim.so";

// The session's own words for a setting asked for under a running exposure.
constexpr const char *InProgress = "an exposure is in progress; abort it or wait for its image";

// How long a finished frame waits for the FITS writer to take the previous
// one out of the chip's buffer, in steps of the retry interval.
constexpr int WriterRetryMs = 10;
constexpr int WriterRetries = 300;

// The reading-delay search as corvane-capture runs it by default: 0.01 s
// exposures of the middle 64 x 64 pixels, unbinned, compared with frames at
// 100 settle reads; counts are tried up to two thirds of that.
constexpr double SearchExposureSeconds = 0.01;
constexpr int32_t SearchReferenceReads = 100;
constexpr int32_t SearchLargestTrial = SearchReferenceReads * 2 / 3;
constexpr const char *SearchRunning =
    "the reading delay is being searched for; abort the search or wait for its end";

enum DelayElement { EmptyingDelay, ReadingDelay };

host::PluginLayout InstalledLayout() {
    return {CORVANE_PLUGIN_RELATIVE_DIR, CORVANE_PLUGIN_INSTALL_DIR};
}

// The current values of a number vector with the client's new ones laid over
// them; a client may send only the elements it changes.
std::vector<double> Merged(const INDI::PropertyNumber &property, const double values[], char *names[],
                           int n) {
    std::vector<double> merged;
    for (const auto &element : property)
        merged.push_back(element.getValue());
    for (int i = 0; i < n; ++i) {
        const int index = property.findWidgetIndexByName(names[i]);
        if (index >= 0)
            merged[static_cast<size_t>(index)] = values[i];
    }
    return merged;
}

host::FrameType FrameTypeOf(INDI::CCDChip::CCD_FRAME type) {
    switch (type) {
    case INDI::CCDChip::BIAS_FRAME:
        return host::FrameType::Bias;
    case INDI::CCDChip::DARK_FRAME:
        return host::FrameType::Dark;
    case INDI::CCDChip::FLAT_FRAME:
        return host::FrameType::Flat;
    case INDI::CCDChip::LIGHT_FRAME:
        break;
    }
    return host::FrameType::Light;
}

// The FRAME keyword's words, as INDI writes them.
const char *IndiFrameTypeName(host::FrameType type) {
    switch (type) {
    case host::FrameType::Bias:
        return "Bias";
    case host::FrameType::Dark:
        return "Dark";
    case host::FrameType::Flat:
        return "Flat";
    case host::FrameType::Light:
        break;
    }
    return "Light";
}

// What the client calls each setting, for messages.
const char *Label(const std::string &property) {
    if (property == "CCD_FRAME")
        return "frame";
    if (property == "CCD_BINNING")
        return "binning";
    if (property == "CCD_FRAME_TYPE")
        return "frame type";
    if (property == "CORVANE_PORT")
        return "port";
    if (property == "CORVANE_DELAYS")
        return "delays";
    return property.c_str();
}

constexpr auto Error = INDI::Logger::DBG_ERROR;
constexpr auto Warning = INDI::Logger::DBG_WARNING;
constexpr auto Info = INDI::Logger::DBG_SESSION;

std::string Whole(double value) {
    return std::to_string(std::lround(value));
}

} // namespace

CorvaneCCD *CorvaneCCD::atExit_ = nullptr;

// One frame's reports from the session's thread, handed to the event loop.
// Nothing here is touched once a report is posted, so the loop may drop the
// watch as soon as it has taken Finished.
class CorvaneCCD::FrameWatch final : public host::FrameObserver {
  public:
    // waited: the frame waited for the camera before the session had it.
    FrameWatch(CorvaneCCD &ccd, uint64_t frame, bool waited) : ccd_(ccd), frame_(frame), waited_(waited) {}

    void WaitingForCamera() override {
        waited_ = true;
        Post([](CorvaneCCD &ccd, uint64_t frame) { ccd.OnWaitingForCamera(frame); });
    }
    void ExposureBegan(const host::FrameRecord &) override {
        const bool waited = waited_;
        Post([waited](CorvaneCCD &ccd, uint64_t frame) { ccd.OnExposureBegan(frame, waited); });
    }
    void Exposing(double secondsLeft) override {
        Post([secondsLeft](CorvaneCCD &ccd, uint64_t frame) { ccd.OnExposing(frame, secondsLeft); });
    }
    void ReadingOut() override {
        Post([](CorvaneCCD &ccd, uint64_t frame) { ccd.OnExposing(frame, 0.0); });
    }
    void ReadoutProgress(double, double secondsLeft) override {
        if (secondsLeft >= 0)
            Post([secondsLeft](CorvaneCCD &ccd, uint64_t) { ccd.OnReadoutProgress(secondsLeft); });
    }
    void Finished(host::FrameResult result) override {
        auto shared = std::make_shared<host::FrameResult>(std::move(result));
        Post([shared](CorvaneCCD &ccd, uint64_t frame) { ccd.OnFinished(frame, shared); });
    }

  private:
    template <typename Report> void Post(Report report) {
        CorvaneCCD &ccd = ccd_;
        const uint64_t frame = frame_;
        ccd.loop_.Post([&ccd, frame, report] { report(ccd, frame); });
    }

    CorvaneCCD &ccd_;
    const uint64_t frame_;
    bool waited_; // the session's thread alone, once the session has the frame
};

CorvaneCCD::CorvaneCCD() {
    setVersion(CORVANE_VERSION_MAJOR, CORVANE_VERSION_MINOR);
}

CorvaneCCD::~CorvaneCCD() {
    CloseSessions();
}

void CorvaneCCD::CloseSessions() {
    searchStop_ = true;
    if (session_)
        session_->Abort();
    // The search works on the session: it ends first.
    if (searching_.joinable())
        searching_.join();
    session_.reset();
    JoinRetired();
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

void CorvaneCCD::Say(INDI::Logger::VerbosityLevel level, const std::string &text) {
    for (const std::string &piece : MessagePieces(text))
        DEBUGFDEVICE(getDeviceName(), level, "%s", piece.c_str());
}

const char *CorvaneCCD::getDefaultName() {
    return DeviceName;
}

bool CorvaneCCD::initProperties() {
    INDI::CCD::initProperties();
    SetCCDCapability(CCD_CAN_ABORT | CCD_CAN_BIN | CCD_CAN_SUBFRAME);
    addCaptureFormat({"INDI_MONO", "Mono", 16, true});

    PortTP[0].fill("ADDRESS", "Base address", host::FormatPortAddress(host::DefaultPort).c_str());
    PortTP.fill(getDeviceName(), "CORVANE_PORT", "Parallel port", CONNECTION_TAB, IP_RW, 60, IPS_IDLE);

    DelaysNP[EmptyingDelay].fill("EMPTYING_DELAY", "Emptying delay (s)", "%.3f", 0.0,
                                 host::LongestEmptyingDelaySeconds, 0.1, host::DefaultEmptyingDelaySeconds);
    DelaysNP[ReadingDelay].fill("READING_DELAY", "Reading delay (settle reads)", "%.0f", 1.0,
                                host::LargestReadingDelay, 1.0, host::DefaultReadingDelay);
    DelaysNP.fill(getDeviceName(), "CORVANE_DELAYS", "Camera delays", OPTIONS_TAB, IP_RW, 60, IPS_IDLE);
    FindDelaySP[0].fill("FIND", "Find", ISS_OFF);
    FindDelaySP.fill(getDeviceName(), "CORVANE_FIND_READING_DELAY", "Find reading delay", OPTIONS_TAB, IP_RW,
                     ISR_ATMOST1, 60, IPS_IDLE);

    addAuxControls();

    std::string error;
    if (!loop_.Open(error))
        LOGF_ERROR("%s", error.c_str());
    return true;
}

void CorvaneCCD::ISGetProperties(const char *dev) {
    INDI::CCD::ISGetProperties(dev);
    defineProperty(&PortTP);
    defineProperty(&DelaysNP);
    if (!configLoaded_) {
        configLoaded_ = true;
        loadConfig(true, PortTP.getName());
        loadConfig(true, DelaysNP.getName());
    }
}

bool CorvaneCCD::updateProperties() {
    INDI::CCD::updateProperties();
    if (!isConnected() || !session_) {
        deleteProperty(FindDelaySP.getName());
        return true;
    }

    const host::CameraDescription &camera = session_->Description();
    SetCCDParams(camera.sensorWidth, camera.sensorHeight, 16, static_cast<float>(camera.pixelWidthUm),
                 static_cast<float>(camera.pixelHeightUm));
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(camera.sensorWidth * camera.sensorHeight) *
                                  sizeof(uint16_t));
    PrimaryCCD.setMinMaxStep("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", camera.tickSeconds,
                             camera.longestExposureSeconds, camera.tickSeconds);
    const FrameLimits frame = FrameLimitsOf(camera);
    PrimaryCCD.setMinMaxStep("CCD_FRAME", "X", frame.x.least, frame.x.most, 1, false);
    PrimaryCCD.setMinMaxStep("CCD_FRAME", "Y", frame.y.least, frame.y.most, 1, false);
    PrimaryCCD.setMinMaxStep("CCD_FRAME", "WIDTH", frame.width.least, frame.width.most, 1, false);
    PrimaryCCD.setMinMaxStep("CCD_FRAME", "HEIGHT", frame.height.least, frame.height.most, 1);
    const Range binning = BinningLimitsOf(camera);
    PrimaryCCD.setMinMaxStep("CCD_BINNING", "HOR_BIN", binning.least, binning.most, 1, false);
    PrimaryCCD.setMinMaxStep("CCD_BINNING", "VER_BIN", binning.least, binning.most, 1);

    // The base would start the next exposure from its FITS writer's thread,
    // also when a saved configuration turned it on.
    IUResetSwitch(&FastExposureToggleSP);
    FastExposureToggleS[INDI_DISABLED].s = ISS_ON;
    deleteProperty(FastExposureToggleSP.name);
    deleteProperty(FastExposureCountNP.name);

    FindDelaySP.reset();
    FindDelaySP.setState(IPS_IDLE);
    defineProperty(&FindDelaySP);
    return true;
}

bool CorvaneCCD::Connect() {
    // A session closed during a readout is done only when the readout is:
    // waiting for it would hold up the event loop for as long.
    if (retiring_.joinable() && !retired_) {
        const double left =
            std::chrono::duration<double>(readoutEnds_ - std::chrono::steady_clock::now()).count();
        const std::string estimate =
            left > 0 ? " (about " + std::to_string(static_cast<long>(std::ceil(left))) + " s left)" : "";
        LOGF_ERROR("Connection refused: the camera is still finishing the readout it was told to abort%s; "
                   "connect again when it is done.",
                   estimate.c_str());
        return false;
    }
    JoinRetired();
    std::string error;
    if (!loop_.IsOpen() && !loop_.Open(error)) {
        Say(Error, "Connection refused: " + error + ".");
        return false;
    }
    const char *fileName = isSimulation() ? VirtualCameraLibrary : HardwareLibrary;
    const auto path = host::FindPlugin(fileName, InstalledLayout(), error);
    if (!path) {
        Say(Error, "Connection refused: " + error + ".");
        return false;
    }
    std::unique_ptr<host::PluginLibrary> library = host::PluginLibrary::Load(path->string(), error);
    std::unique_ptr<host::CameraSession> session =
        library ? host::CameraSession::Open(std::move(library), error) : nullptr;
    if (!session) {
        Say(Error, "Connection refused: " + error + ".");
        return false;
    }
    // The probe's exposure is the smallest the camera takes: it waits little
    // more than the emptying delay.
    const host::ProbeResult probe = session->Probe(Settings(session->Description().tickSeconds));
    if (!probe.found) {
        Say(Error, "Connection refused: " + probe.message + ".");
        return false;
    }
    session_ = std::move(session);
    atExit_ = this;
    std::atexit(&CorvaneCCD::CloseAtExit);
    refused_.clear();
    Say(Info, probe.message + " (" + path->string() + ").");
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

    if (Searching()) {
        searchStop_ = true;
        Say(Info, "Reading-delay search stopped by the disconnection: the reading delay stays " +
                      Whole(DelaysNP[ReadingDelay].getValue()) + ".");
    }
    search_ = 0;
    FindDelaySP.reset();
    FindDelaySP.setState(IPS_IDLE);
    if (session_ && (exposing_ != 0 || searching_.joinable()))
        session_->Abort();
    exposing_ = 0;
    pending_.reset();
    RetireSession();
    return true;
}

void CorvaneCCD::RetireSession() {
    if (!session_)
        return;
    JoinRetired();
    // Closing waits for an aborted readout to drain; the loop must not. A
    // search still working on the session ends before it closes (members go
    // in reverse order).
    struct Retiring {
        std::unique_ptr<host::CameraSession> session;
        std::jthread search;
    };
    auto retiring = std::make_unique<Retiring>(Retiring{std::move(session_), std::move(searching_)});
    retired_ = false;
    try {
        retiring_ = std::thread([this, retiring = std::move(retiring)]() mutable {
            retiring.reset();
            retired_ = true;
        });
    } catch (const std::system_error &) {
        // The closure, and the session with it, went on the loop.
        retired_ = true;
    }
}

void CorvaneCCD::JoinRetired() {
    if (retiring_.joinable())
        retiring_.join();
}

void CorvaneCCD::simulationTriggered(bool enabled) {
    if (isConnected())
        LOGF_INFO("Simulation %s: takes effect at the next connection.", enabled ? "on" : "off");
}

host::Window CorvaneCCD::ChipWindow() const {
    const int x = PrimaryCCD.getSubX();
    const int y = PrimaryCCD.getSubY();
    return {x + 1, y + 1, x + PrimaryCCD.getSubW(), y + PrimaryCCD.getSubH()};
}

host::CameraSettings CorvaneCCD::Settings(double exposureSeconds) const {
    host::CameraSettings settings;
    settings.port = port_;
    settings.exposureSeconds = exposureSeconds;
    settings.binning = PrimaryCCD.getBinX();
    settings.window = ChipWindow();
    settings.emptyingDelaySeconds = DelaysNP[EmptyingDelay].getValue();
    settings.readingDelay = DelaysNP[ReadingDelay].getValue();
    return settings;
}

host::Refusal CorvaneCCD::RefusalWhileExposing() const {
    if (exposing_ != 0)
        return std::string(InProgress);
    return std::nullopt;
}

host::Refusal CorvaneCCD::RefusalWhileSearching() const {
    if (Searching())
        return std::string(SearchRunning);
    return std::nullopt;
}

bool CorvaneCCD::Answer(INDI::Property property, const char *what, const host::Refusal &refusal) {
    const std::string name = property.getName();
    if (!refusal) {
        refused_.erase(name);
        property.setState(IPS_OK);
        return true;
    }
    if (isConfigLoading()) {
        // A saved value the camera does not take leaves the current one, and no Alert.
        Say(Warning, std::string("A saved value was not taken (") + what + "): " + *refusal + ".");
        property.setState(IPS_IDLE);
    } else {
        Say(Error, *refusal + ".");
        refused_[name] = *refusal;
        property.setState(IPS_ALERT);
    }
    property.apply();
    return false;
}

host::Refusal CorvaneCCD::ApplyFrame(const Frame &frame) {
    if (host::Refusal busy = RefusalWhileExposing())
        return "frame " + FrameText(frame) + " refused: " + *busy;
    if (!session_)
        return std::string("frame refused: the camera is not connected");
    std::string refusal;
    const std::optional<host::Window> window = WindowFromFrame(frame, refusal);
    if (!window)
        return refusal;
    if (host::Refusal off = host::RefuseWindow(session_->Description(), *window))
        return "frame " + FrameText(frame) + ": " + *off;
    // The FITS writer reads the chip's frame while it holds the buffer.
    std::lock_guard buffer(ccdBufferLock);
    PrimaryCCD.setFrame(static_cast<uint32_t>(frame.x), static_cast<uint32_t>(frame.y),
                        static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height));
    return std::nullopt;
}

host::Refusal CorvaneCCD::ApplyBinning(double horizontal, double vertical) {
    if (host::Refusal busy = RefusalWhileExposing())
        return "binning refused: " + *busy;
    if (!session_)
        return std::string("binning refused: the camera is not connected");
    std::string refusal;
    const std::optional<int32_t> binning = BinningFromFactors(horizontal, vertical, refusal);
    if (!binning)
        return refusal;
    if (host::Refusal wrong = host::RefuseBinning(session_->Description(), *binning))
        return wrong;
    std::lock_guard buffer(ccdBufferLock);
    PrimaryCCD.setBin(static_cast<uint8_t>(*binning), static_cast<uint8_t>(*binning));
    return std::nullopt;
}

host::Refusal CorvaneCCD::ApplyPort(const char *text) {
    std::string refusal;
    const std::optional<uint16_t> port = host::ParsePortAddress(text != nullptr ? text : "", refusal);
    if (!port)
        return refusal;
    if (host::Refusal busy = RefusalWhileExposing())
        return "port refused: " + *busy;
    if (host::Refusal busy = RefusalWhileSearching())
        return "port refused: " + *busy;
    port_ = *port;
    PortTP[0].setText(host::FormatPortAddress(*port));
    return std::nullopt;
}

host::Refusal CorvaneCCD::ApplyDelays(double emptyingSeconds, double readingDelay) {
    if (host::Refusal refusal = host::RefuseEmptyingDelay(emptyingSeconds))
        return refusal;
    if (host::Refusal refusal = host::RefuseReadingDelay(readingDelay))
        return refusal;
    if (host::Refusal busy = RefusalWhileExposing())
        return "delays refused: " + *busy;
    if (host::Refusal busy = RefusalWhileSearching())
        return "delays refused: " + *busy;
    DelaysNP[EmptyingDelay].setValue(emptyingSeconds);
    DelaysNP[ReadingDelay].setValue(readingDelay);
    return std::nullopt;
}

// The base's reset switch comes here; clients' values come through ISNewNumber.
bool CorvaneCCD::UpdateCCDFrame(int x, int y, int w, int h) {
    INDI::PropertyNumber frameNP = getNumber("CCD_FRAME");
    frameNP.setState(IPS_OK);
    return Answer(frameNP, "frame", ApplyFrame({double(x), double(y), double(w), double(h)}));
}

bool CorvaneCCD::UpdateCCDBin(int hor, int ver) {
    INDI::PropertyNumber binNP = getNumber("CCD_BINNING");
    binNP.setState(IPS_OK);
    return Answer(binNP, "binning", ApplyBinning(hor, ver));
}

// A type asked for under a running exposure never reaches the base (see
// ISNewSwitch): what comes here is taken.
bool CorvaneCCD::UpdateCCDFrameType(INDI::CCDChip::CCD_FRAME) {
    refused_.erase("CCD_FRAME_TYPE");
    return true;
}

// CCD_FRAME and CCD_BINNING are taken here rather than by the base, which
// stores a client's values before asking the driver and so cannot keep the
// previous ones when the camera refuses. CCD_EXPOSURE is checked here so that
// its refusal is the camera's, in the session's words.
bool CorvaneCCD::ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) {
    if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0)
        return INDI::CCD::ISNewNumber(dev, name, values, names, n);

    if (DelaysNP.isNameMatch(name)) {
        const std::vector<double> delays = Merged(DelaysNP, values, names, n);
        const host::Refusal refusal = ApplyDelays(delays[EmptyingDelay], delays[ReadingDelay]);
        if (Answer(DelaysNP, "delays", refusal)) {
            saveConfig(true, DelaysNP.getName());
            DelaysNP.apply();
        }
        return true;
    }
    if (!isConnected())
        return INDI::CCD::ISNewNumber(dev, name, values, names, n);

    if (std::strcmp(name, "CCD_FRAME") == 0) {
        INDI::PropertyNumber frameNP = getNumber(name);
        const int x = frameNP.findWidgetIndexByName("X"), y = frameNP.findWidgetIndexByName("Y");
        const int w = frameNP.findWidgetIndexByName("WIDTH"), h = frameNP.findWidgetIndexByName("HEIGHT");
        if (x < 0 || y < 0 || w < 0 || h < 0)
            return INDI::CCD::ISNewNumber(dev, name, values, names, n);
        const std::vector<double> frame = Merged(frameNP, values, names, n);
        // A frame taken is published by the chip with the state set first.
        frameNP.setState(IPS_OK);
        Answer(frameNP, "frame",
               ApplyFrame({frame[size_t(x)], frame[size_t(y)], frame[size_t(w)], frame[size_t(h)]}));
        return true;
    }
    if (std::strcmp(name, "CCD_BINNING") == 0) {
        INDI::PropertyNumber binNP = getNumber(name);
        const int hor = binNP.findWidgetIndexByName("HOR_BIN"), ver = binNP.findWidgetIndexByName("VER_BIN");
        if (hor < 0 || ver < 0)
            return INDI::CCD::ISNewNumber(dev, name, values, names, n);
        const std::vector<double> factors = Merged(binNP, values, names, n);
        binNP.setState(IPS_OK);
        Answer(binNP, "binning", ApplyBinning(factors[size_t(hor)], factors[size_t(ver)]));
        return true;
    }
    if (std::strcmp(name, "CCD_EXPOSURE") == 0 && session_) {
        for (int i = 0; i < n; ++i) {
            if (std::strcmp(names[i], "CCD_EXPOSURE_VALUE") != 0)
                continue;
            requestedSeconds_ = values[i];
            if (host::Refusal refusal = host::RefuseExposure(session_->Description(), values[i])) {
                Say(Error, *refusal + ".");
                INDI::PropertyNumber exposureNP = getNumber(name);
                exposureNP.setState(IPS_ALERT);
                exposureNP.apply();
                return true;
            }
        }
    }
    return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

bool CorvaneCCD::ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 && PortTP.isNameMatch(name)) {
        const char *text = nullptr;
        for (int i = 0; i < n; ++i) {
            if (std::strcmp(names[i], PortTP[0].getName()) == 0)
                text = texts[i];
        }
        if (Answer(PortTP, "port", ApplyPort(text))) {
            saveConfig(true, PortTP.getName());
            PortTP.apply();
        }
        return true;
    }
    return INDI::CCD::ISNewText(dev, name, texts, names, n);
}

bool CorvaneCCD::ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[], int n) {
    if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0)
        return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
    if (std::strcmp(name, FastExposureToggleSP.name) == 0) {
        LOG_ERROR("Fast exposure is not offered: ask for each exposure.");
        return true;
    }
    if (FindDelaySP.isNameMatch(name)) {
        bool pressed = false;
        for (int i = 0; i < n; ++i)
            pressed = pressed || (states[i] == ISS_ON && FindDelaySP[0].isNameMatch(names[i]));
        if (pressed)
            StartSearch();
        else
            FindDelaySP.apply();
        return true;
    }
    // The base sets the chip's frame type before it asks the driver: under a
    // running exposure the type is refused here, and the chip keeps its own.
    if (std::strcmp(name, "CCD_FRAME_TYPE") == 0 && isConnected()) {
        if (host::Refusal busy = RefusalWhileExposing()) {
            Answer(getSwitch(name), "frame type", "frame type refused: " + *busy);
            return true;
        }
    }
    // The camera's images go out as FITS, with the camera's keywords; the
    // base's native upload would send the bare buffer.
    if (EncodeFormatSP.isNameMatch(name)) {
        for (int i = 0; i < n; ++i) {
            if (states[i] == ISS_ON && std::strcmp(names[i], EncodeFormatSP[FORMAT_FITS].getName()) != 0) {
                LOGF_ERROR("Transfer format %s refused: the camera's images go out as FITS.", names[i]);
                EncodeFormatSP.reset();
                EncodeFormatSP[FORMAT_FITS].setState(ISS_ON);
                EncodeFormatSP.setState(IPS_ALERT);
                EncodeFormatSP.apply();
                return true;
            }
        }
    }
    return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

bool CorvaneCCD::ISSnoopDevice(XMLEle *root) {
    const char *device = findXMLAttValu(root, "device");
    const char *mount = ActiveDeviceT[ACTIVE_TELESCOPE].text;
    const char *tag = tagXMLEle(root);
    if (device != nullptr && mount != nullptr && mount[0] != '\0' && std::strcmp(device, mount) == 0 &&
        tag != nullptr && (std::strncmp(tag, "set", 3) == 0 || std::strncmp(tag, "def", 3) == 0))
        mountAnswered_ = true;
    return INDI::CCD::ISSnoopDevice(root);
}

void CorvaneCCD::activeDevicesUpdated() {
    // A mount named anew has yet to answer; the same name keeps its answer.
    const char *mount = ActiveDeviceT[ACTIVE_TELESCOPE].text;
    const std::string named = mount != nullptr ? mount : "";
    if (named != mountName_)
        mountAnswered_ = false;
    mountName_ = named;
}

// In simulation (CORVANE_SIM names the virtual camera's side channel), what
// the virtual camera is to see: the snooped mount's pointing (JNow), the
// telescope's focal length and aperture, the snooped focuser's position and
// the frame type. Nothing when the channel is not there.
void CorvaneCCD::TellVirtualCamera(host::FrameType type) {
    const host::SkyChannel channel = host::SkyChannel::FromEnvironment();
    if (!channel.Open())
        return;
    host::SkyFrame frame;
    if (RA >= 0.0 && RA <= 24.0 && Dec >= -90.0 && Dec <= 90.0) {
        frame.raDeg = RA * 15.0;
        frame.decDeg = Dec;
        frame.jnow = true;
    }
    const double focal =
        ScopeInfoNP[FocalLength].getValue() > 0 ? ScopeInfoNP[FocalLength].getValue() : snoopedFocalLength;
    const double aperture =
        ScopeInfoNP[Aperture].getValue() > 0 ? ScopeInfoNP[Aperture].getValue() : snoopedAperture;
    if (focal > 0.0)
        frame.focalLengthMm = focal;
    if (aperture > 0.0)
        frame.apertureMm = aperture;
    if (FocuserPos >= 0)
        frame.focusPosition = static_cast<double>(FocuserPos);
    constexpr host::SkyFrameType types[] = {host::SkyFrameType::Light, host::SkyFrameType::Dark,
                                            host::SkyFrameType::Bias, host::SkyFrameType::Flat};
    frame.type = types[static_cast<int>(type)];
    if (std::string error; !channel.Write(frame, &error))
        Say(Warning, error + ".");
}

bool CorvaneCCD::StartExposure(float duration) {
    // The base hands the exposure over as a float; the client's double is the one asked for.
    const double seconds =
        static_cast<float>(requestedSeconds_) == duration ? requestedSeconds_ : static_cast<double>(duration);
    if (!session_) {
        LOG_ERROR("Exposure refused: the camera is not connected.");
        return false;
    }
    // A setting the client asked for and did not get would make this frame
    // one it did not ask for.
    for (const auto &[property, reason] : refused_) {
        Say(Error, std::string("Exposure refused: the last ") + Label(property) +
                       " asked for was not taken (" + reason + "); set one the camera takes.");
        return false;
    }
    if (Searching() && !searchStop_) {
        LOGF_ERROR("Exposure refused: %s.", SearchRunning);
        return false;
    }
    const host::FrameRequest request{Settings(seconds), FrameTypeOf(PrimaryCCD.getFrameType())};
    TellVirtualCamera(request.type);
    const uint64_t frame = ++lastFrame_;
    if (Searching()) {
        // A stopped search is finishing the frame it was reading: this one
        // starts, with the settings in force now, when the search has ended.
        pending_ = PendingFrame{frame, request};
        LOG_INFO(
            "The camera is still finishing the reading-delay search's last frame: this exposure starts as "
            "soon as it is free.");
    } else if (!StartFrame(frame, request, false)) {
        return false;
    }
    exposing_ = frame;
    PrimaryCCD.setExposureDuration(seconds);
    return true;
}

bool CorvaneCCD::StartFrame(uint64_t frame, const host::FrameRequest &request, bool waited) {
    auto watch = std::make_unique<FrameWatch>(*this, frame, waited);
    if (host::Refusal refusal = session_->Start(request, *watch)) {
        Say(Error, "Exposure refused: " + *refusal + ".");
        return false;
    }
    watches_.emplace(frame, std::move(watch));
    return true;
}

bool CorvaneCCD::AbortExposure() {
    if (Searching() && !searchStop_) {
        searchStop_ = true;
        LOG_INFO("Reading-delay search stopping: the camera ends the frame it is taking; the reading delay "
                 "stays as it was.");
    }
    // With no frame in flight the session still sends the camera the abort
    // order; a search's frame in flight ends at once.
    if (session_)
        session_->Abort();
    if (exposing_ != 0)
        LOG_INFO("Exposure aborted: nothing is delivered. A new exposure may be asked for at once.");
    exposing_ = 0;
    pending_.reset();
    return true;
}

void CorvaneCCD::StartSearch() {
    const auto refuse = [this](const std::string &why) {
        Say(Error, "Reading-delay search refused: " + why + ".");
        FindDelaySP.reset();
        FindDelaySP.setState(IPS_ALERT);
        FindDelaySP.apply();
    };
    if (Searching()) {
        // The running search goes on, and its switch stays as it is.
        LOG_ERROR("Reading-delay search refused: a search is already running; abort it or wait for its end.");
        FindDelaySP[0].setState(ISS_ON);
        FindDelaySP.setState(IPS_BUSY);
        FindDelaySP.apply();
        return;
    }
    if (!session_)
        return refuse("the camera is not connected");
    if (host::Refusal busy = RefusalWhileExposing())
        return refuse(*busy);
    // The search takes its frames on the port and with the emptying delay in force.
    for (const char *property : {"CORVANE_PORT", "CORVANE_DELAYS"}) {
        if (const auto found = refused_.find(property); found != refused_.end())
            return refuse(std::string("the last ") + Label(property) + " asked for was not taken (" +
                          found->second + "); set one the camera takes");
    }
    host::CameraSettings base = Settings(SearchExposureSeconds);
    base.window.reset(); // the finder's own window
    base.binning = 1;
    host::ReadingDelayFinderOptions options;
    options.referenceReads = SearchReferenceReads;
    options.largestTrial = SearchLargestTrial;
    const host::Window window = *host::FinderSettings(session_->Description(), base).window;

    if (searching_.joinable())
        searching_.join();
    const uint64_t search = ++lastSearch_;
    searchStop_ = false;
    host::CameraSession &session = *session_;
    try {
        searching_ = std::jthread([this, &session, base, options, search] {
            auto finding = std::make_shared<host::ReadingDelayFinding>();
            try {
                *finding = host::FindReadingDelay(
                    session, base, options,
                    [this, search](const std::string &line) {
                        loop_.Post([this, search, line] { OnSearchLine(search, line); });
                    },
                    [this] { return searchStop_.load(); });
            } catch (const std::exception &error) {
                finding->message = error.what();
            }
            loop_.Post([this, search, finding] { OnSearchDone(search, finding); });
        });
    } catch (const std::system_error &error) {
        return refuse(std::string("its thread cannot start: ") + error.what());
    }
    search_ = search;
    LOGF_INFO(
        "Finding the reading delay on port %s: window %d,%d,%d,%d, binning 1, exposure %g s, reference %d "
        "settle reads. Keep the camera covered, or the scene steady, until it ends; Abort stops it.",
        host::FormatPortAddress(base.port).c_str(), window.x1, window.y1, window.x2, window.y2,
        SearchExposureSeconds, SearchReferenceReads);
    FindDelaySP[0].setState(ISS_ON);
    FindDelaySP.setState(IPS_BUSY);
    FindDelaySP.apply();
}

void CorvaneCCD::OnSearchLine(uint64_t search, const std::string &line) {
    if (search == search_)
        Say(Info, line);
}

void CorvaneCCD::OnSearchDone(uint64_t search, const std::shared_ptr<host::ReadingDelayFinding> &finding) {
    // A search the disconnection stopped ends with its session, elsewhere.
    if (search != search_)
        return;
    search_ = 0;
    if (searching_.joinable())
        searching_.join();
    const double kept = DelaysNP[ReadingDelay].getValue();
    FindDelaySP.reset();
    if (searchStop_) {
        Say(Info, "Reading-delay search stopped: the reading delay stays " + Whole(kept) + ".");
        FindDelaySP.setState(IPS_IDLE);
    } else if (finding->recommended) {
        DelaysNP[ReadingDelay].setValue(*finding->recommended);
        DelaysNP.setState(IPS_OK);
        refused_.erase(DelaysNP.getName());
        DelaysNP.apply();
        saveConfig(true, DelaysNP.getName());
        Say(Info, "Reading-delay search done: " + finding->message + ". The driver's reading delay is now " +
                      std::to_string(*finding->recommended) + ", kept in its configuration.");
        FindDelaySP.setState(IPS_OK);
    } else {
        Say(Error, "Reading-delay search failed: " + finding->message + "; the reading delay stays " +
                       Whole(kept) + ".");
        FindDelaySP.setState(IPS_ALERT);
    }
    FindDelaySP.apply();

    if (pending_) {
        const PendingFrame pending = std::move(*pending_);
        pending_.reset();
        if (pending.frame == exposing_ && !StartFrame(pending.frame, pending.request, true)) {
            exposing_ = 0;
            PrimaryCCD.setExposureFailed();
        }
    }
}

void CorvaneCCD::OnWaitingForCamera(uint64_t frame) {
    if (frame != exposing_)
        return;
    LOG_INFO(
        "The camera is still finishing the aborted readout: this exposure starts as soon as it is free.");
    PrimaryCCD.setExposureLeft(requestedSeconds_);
}

void CorvaneCCD::OnExposureBegan(uint64_t frame, bool waited) {
    if (frame == exposing_ && waited)
        LOG_INFO("The camera is free: the exposure has begun.");
}

void CorvaneCCD::OnReadoutProgress(double secondsLeft) {
    readoutEnds_ =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(secondsLeft));
}

void CorvaneCCD::OnExposing(uint64_t frame, double secondsLeft) {
    if (frame == exposing_)
        PrimaryCCD.setExposureLeft(secondsLeft);
}

void CorvaneCCD::OnFinished(uint64_t frame, const std::shared_ptr<host::FrameResult> &result) {
    // The session is done with the watch.
    watches_.erase(frame);
    if (frame != exposing_)
        return;
    if (result->status == host::FrameStatus::Captured && result->frame) {
        Deliver(frame, result, 0);
        return;
    }
    exposing_ = 0;
    if (result->status == host::FrameStatus::Aborted)
        return;
    Say(Error, "Exposure failed: " + result->message + ".");
    PrimaryCCD.setExposureFailed();
}

void CorvaneCCD::Deliver(uint64_t frame, const std::shared_ptr<host::FrameResult> &result, int attempt) {
    if (frame != exposing_)
        return;
    // The previous frame's writer has not yet taken the buffer: wait for it
    // rather than overwrite what it is about to send.
    if (writerPending_ && attempt < WriterRetries) {
        INDI::Timer::singleShot(WriterRetryMs,
                                [this, frame, result, attempt] { Deliver(frame, result, attempt + 1); });
        return;
    }
    exposing_ = 0;
    const host::Frame &image = *result->frame;
    const int width = PrimaryCCD.getSubW() / PrimaryCCD.getBinX();
    const int height = PrimaryCCD.getSubH() / PrimaryCCD.getBinY();
    if (image.image.Width() != width || image.image.Height() != height) {
        LOGF_ERROR("Exposure failed: the camera's image is %d x %d, the frame asked for %d x %d; nothing is "
                   "delivered.",
                   image.image.Width(), image.image.Height(), width, height);
        PrimaryCCD.setExposureFailed();
        return;
    }
    {
        std::lock_guard buffer(ccdBufferLock);
        const auto pixels = image.image.Pixels();
        std::memcpy(PrimaryCCD.getFrameBuffer(), pixels.data(), pixels.size_bytes());
        deliveredRecord_ = image.record;
    }
    writerPending_ = true;
    ExposureComplete(&PrimaryCCD);
}

// On the base's FITS writer thread, holding ccdBufferLock.
void CorvaneCCD::addFITSKeywords(INDI::CCDChip *targetChip) {
    INDI::CCD::addFITSKeywords(targetChip);
    writerPending_ = false;
    fitsfile *file = *targetChip->fitsFilePointer();
    int status = 0;
    const std::vector<host::FitsKeyword> keywords = host::CameraKeywords(deliveredRecord_);
    host::UpdateFitsKeywords(file, keywords, status);
    // INDI's own frame type keyword, from the frame's record like IMAGETYP.
    fits_update_key_str(file, "FRAME", IndiFrameTypeName(deliveredRecord_.type), "Frame Type", &status);
    // The base writes the mount's name as soon as one is named, and names the
    // telescope simulator by default. (Emptying the default is no way out:
    // INDI 1.9.9 crashes at start on a saved configuration with no mount name.)
    if (!mountAnswered_) {
        int absent = 0;
        fits_delete_key(file, "TELESCOP", &absent);
    }
    if (status != 0)
        LOGF_WARN("Could not write the camera's FITS keywords (cfitsio status %d).", status);
}

// Fast exposure would start the next frame from the FITS writer's thread: it
// is not offered, and the writer always goes on to send the image.
bool CorvaneCCD::processFastExposure(INDI::CCDChip *) {
    return true;
}

bool CorvaneCCD::saveConfigItems(FILE *fp) {
    INDI::CCD::saveConfigItems(fp);
    PortTP.save(fp);
    DelaysNP.save(fp);
    return true;
}

} // namespace corvane::indi
