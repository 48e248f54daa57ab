#include "corvane_ccd.h"

#include "host/plugin_locator.h"

#include <libindi/inditimer.h>

#include <fitsio.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace corvane::indi {
namespace {

constexpr const char *DeviceName = "Corvane 12 bits";
constexpr const char *HardwareLibrary = "libcorvane.so";
constexpr const char *VirtualCameraLibrary = "libcorvane-sim.so";

constexpr uint16_t DefaultPort = 0x378;
constexpr double DefaultEmptyingDelaySeconds = 0.2;
constexpr double DefaultReadingDelaySettleReads = 2.0;

// One tick of the camera's exposure clock, and the longest count it takes.
constexpr double MinExposureSeconds = 0.003;
constexpr double MaxExposureSeconds = 50331.645;

// How often the worker looks for an abort while the camera exposes.
constexpr auto AbortPollInterval = std::chrono::milliseconds(50);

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

void Refuse(INDI::PropertyNumber property, const char *what, const std::string &reason) {
    property.setState(IPS_ALERT);
    property.apply("%s refused: %s", what, reason.c_str());
}

} // namespace

CorvaneCCD::CorvaneCCD() {
    setVersion(CORVANE_VERSION_MAJOR, CORVANE_VERSION_MINOR);
}

CorvaneCCD::~CorvaneCCD() {
    ++exposureId_;
    worker_.quit();
}

const char *CorvaneCCD::getDefaultName() {
    return DeviceName;
}

bool CorvaneCCD::initProperties() {
    INDI::CCD::initProperties();
    SetCCDCapability(CCD_CAN_ABORT | CCD_CAN_BIN | CCD_CAN_SUBFRAME);
    addCaptureFormat({"INDI_MONO", "Mono", 16, true});

    PortTP[0].fill("ADDRESS", "Base address", FormatPortAddress(DefaultPort).c_str());
    PortTP.fill(getDeviceName(), "CORVANE_PORT", "Parallel port", CONNECTION_TAB, IP_RW, 60, IPS_IDLE);

    DelaysNP[EmptyingDelay].fill("EMPTYING_DELAY", "Emptying delay (s)", "%.3f", 0.0, MaxEmptyingDelaySeconds,
                                 0.1, DefaultEmptyingDelaySeconds);
    DelaysNP[ReadingDelay].fill("READING_DELAY", "Reading delay (settle reads)", "%.0f",
                                MinReadingDelaySettleReads, MaxReadingDelaySettleReads, 1.0,
                                DefaultReadingDelaySettleReads);
    DelaysNP.fill(getDeviceName(), "CORVANE_DELAYS", "Camera delays", OPTIONS_TAB, IP_RW, 60, IPS_IDLE);

    addAuxControls();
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
    if (!isConnected())
        return true;

    SetCCDParams(SensorWidth, SensorHeight, 16, static_cast<float>(PixelSizeMicrons),
                 static_cast<float>(PixelSizeMicrons));
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(SensorWidth * SensorHeight) * sizeof(uint16_t));
    PrimaryCCD.setMinMaxStep("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", MinExposureSeconds, MaxExposureSeconds,
                             0.001);

    // The base has just set the full frame and binning 1; the plug-in follows.
    std::lock_guard plugin(pluginMutex_);
    if (plugin_) {
        binning_ = 1;
        plugin_->Entries().PluginSetWindow(1, 1, SensorWidth, SensorHeight);
        plugin_->Entries().PluginSetBinning(1);
    }
    return true;
}

bool CorvaneCCD::Connect() {
    const char *fileName = isSimulation() ? VirtualCameraLibrary : HardwareLibrary;
    std::string error;
    const auto path = host::FindPlugin(fileName, InstalledLayout(), error);
    if (!path) {
        LOG_ERROR(error.c_str());
        return false;
    }
    std::unique_ptr<host::PluginLibrary> library = host::PluginLibrary::Load(path->string(), error);
    if (!library) {
        LOG_ERROR(error.c_str());
        return false;
    }
    const host::PluginEntries &entries = library->Entries();
    entries.PluginOpen();
    // User space on Linux cannot mask interrupts: the readout must not ask.
    entries.PluginIsUsedUnderNT();
    entries.PluginSetHourServer(&host::UtcHourServer);
    entries.PluginSetPort(Port());
    if (!entries.PluginSetEmptyingDelay(DelaysNP[EmptyingDelay].getValue()) ||
        !entries.PluginSetReadingDelay(DelaysNP[ReadingDelay].getValue())) {
        LOG_ERROR("The camera plug-in refused the configured delays; check the Options tab.");
        entries.PluginClose();
        return false;
    }
    {
        std::lock_guard plugin(pluginMutex_);
        plugin_ = std::move(library);
    }
    LOGF_INFO("Loaded %s; the camera is expected on parallel port %s.", path->c_str(),
              FormatPortAddress(Port()).c_str());
    return true;
}

bool CorvaneCCD::Disconnect() {
    {
        std::lock_guard publish(publishMutex_);
        ++exposureId_;
    }
    worker_.quit();
    std::lock_guard plugin(pluginMutex_);
    if (plugin_)
        plugin_->Entries().PluginClose();
    plugin_.reset();
    return true;
}

void CorvaneCCD::simulationTriggered(bool enabled) {
    if (isConnected())
        LOGF_INFO("Simulation %s: takes effect at the next connection.", enabled ? "on" : "off");
}

uint16_t CorvaneCCD::Port() const {
    const auto parsed = ParsePortAddress(PortTP[0].getText());
    return parsed ? *parsed.value : DefaultPort;
}

Window CorvaneCCD::CurrentWindow() const {
    const int x = PrimaryCCD.getSubX();
    const int y = PrimaryCCD.getSubY();
    return {x + 1, y + 1, x + PrimaryCCD.getSubW(), y + PrimaryCCD.getSubH()};
}

std::string CorvaneCCD::RefusalWhileExposing() const {
    if (exposuresInFlight_.load() > 0 || PrimaryCCD.isExposing())
        return "an exposure is in progress; abort it or wait for its image";
    return {};
}

std::string CorvaneCCD::ApplyFrame(const Frame &frame) {
    if (std::string busy = RefusalWhileExposing(); !busy.empty())
        return busy;
    const Checked<Window> window = WindowFromFrame(frame);
    if (!window)
        return window.refusal;
    if (std::string tooSmall = ImageSizeRefusal(*window.value, binning_); !tooSmall.empty())
        return tooSmall + " (binning is " + std::to_string(binning_) + ")";
    {
        std::lock_guard plugin(pluginMutex_);
        if (!plugin_)
            return "the camera is not connected";
        const Window &w = *window.value;
        if (!plugin_->Entries().PluginSetWindow(w.x1, w.y1, w.x2, w.y2))
            return "the camera plug-in refused the window " + std::to_string(w.x1) + ".." +
                   std::to_string(w.x2) + " x " + std::to_string(w.y1) + ".." + std::to_string(w.y2);
    }
    PrimaryCCD.setFrame(static_cast<uint32_t>(frame.x), static_cast<uint32_t>(frame.y),
                        static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height));
    return {};
}

std::string CorvaneCCD::ApplyBinning(int32_t binning) {
    if (std::string busy = RefusalWhileExposing(); !busy.empty())
        return busy;
    if (std::string tooSmall = ImageSizeRefusal(CurrentWindow(), binning); !tooSmall.empty())
        return tooSmall;
    {
        std::lock_guard plugin(pluginMutex_);
        if (!plugin_)
            return "the camera is not connected";
        if (!plugin_->Entries().PluginSetBinning(binning))
            return "the camera does not bin by " + std::to_string(binning) + " (it takes 1 to 4)";
    }
    binning_ = binning;
    PrimaryCCD.setBin(static_cast<uint8_t>(binning), static_cast<uint8_t>(binning));
    return {};
}

// The worker holds the plug-in through a whole exposure, so a refusal while
// exposing is decided before taking it.
std::string CorvaneCCD::ApplyPort(uint16_t port) {
    if (std::string busy = RefusalWhileExposing(); !busy.empty())
        return busy;
    std::lock_guard plugin(pluginMutex_);
    if (plugin_)
        plugin_->Entries().PluginSetPort(port);
    return {};
}

std::string CorvaneCCD::ApplyDelays(double emptyingSeconds, double readingSettleReads) {
    const Checked<double> emptying = CheckEmptyingDelay(emptyingSeconds);
    if (!emptying)
        return emptying.refusal;
    const Checked<double> reading = CheckReadingDelay(readingSettleReads);
    if (!reading)
        return reading.refusal;
    if (std::string busy = RefusalWhileExposing(); !busy.empty())
        return busy;
    std::lock_guard plugin(pluginMutex_);
    // The plug-in refuses no more than the checks above, so it takes both or neither.
    if (plugin_ && (!plugin_->Entries().PluginSetEmptyingDelay(emptyingSeconds) ||
                    !plugin_->Entries().PluginSetReadingDelay(readingSettleReads)))
        return "the camera plug-in refused the delays";
    return {};
}

bool CorvaneCCD::UpdateCCDFrame(int x, int y, int w, int h) {
    const std::string refusal = ApplyFrame({double(x), double(y), double(w), double(h)});
    if (!refusal.empty())
        LOGF_ERROR("Frame refused: %s", refusal.c_str());
    return refusal.empty();
}

bool CorvaneCCD::UpdateCCDBin(int hor, int ver) {
    const Checked<int32_t> binning = BinningFromFactors(hor, ver);
    const std::string refusal = binning ? ApplyBinning(*binning.value) : binning.refusal;
    if (!refusal.empty())
        LOGF_ERROR("Binning refused: %s", refusal.c_str());
    return refusal.empty();
}

// CCD_FRAME and CCD_BINNING are taken here rather than by the base, which
// stores a client's values before asking the driver and so cannot keep the
// previous ones when the camera refuses.
bool CorvaneCCD::ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0) {
        if (std::strcmp(name, "CCD_FRAME") == 0 && isConnected()) {
            INDI::PropertyNumber frameNP = getNumber(name);
            const std::vector<double> frame = Merged(frameNP, values, names, n);
            const int x = frameNP.findWidgetIndexByName("X"), y = frameNP.findWidgetIndexByName("Y");
            const int w = frameNP.findWidgetIndexByName("WIDTH"), h = frameNP.findWidgetIndexByName("HEIGHT");
            if (x < 0 || y < 0 || w < 0 || h < 0)
                return INDI::CCD::ISNewNumber(dev, name, values, names, n);
            // A frame taken is published by the chip with this state.
            frameNP.setState(IPS_OK);
            const std::string refusal =
                ApplyFrame({frame[size_t(x)], frame[size_t(y)], frame[size_t(w)], frame[size_t(h)]});
            if (!refusal.empty())
                Refuse(frameNP, "Frame", refusal);
            return true;
        }
        if (std::strcmp(name, "CCD_BINNING") == 0 && isConnected()) {
            INDI::PropertyNumber binNP = getNumber(name);
            const std::vector<double> factors = Merged(binNP, values, names, n);
            const int hor = binNP.findWidgetIndexByName("HOR_BIN"),
                      ver = binNP.findWidgetIndexByName("VER_BIN");
            if (hor < 0 || ver < 0)
                return INDI::CCD::ISNewNumber(dev, name, values, names, n);
            const Checked<int32_t> binning = BinningFromFactors(factors[size_t(hor)], factors[size_t(ver)]);
            binNP.setState(IPS_OK);
            const std::string refusal = binning ? ApplyBinning(*binning.value) : binning.refusal;
            if (!refusal.empty())
                Refuse(binNP, "Binning", refusal);
            return true;
        }
        if (DelaysNP.isNameMatch(name)) {
            const std::vector<double> delays = Merged(DelaysNP, values, names, n);
            const std::string refusal = ApplyDelays(delays[EmptyingDelay], delays[ReadingDelay]);
            if (!refusal.empty()) {
                Refuse(DelaysNP, "Delays", refusal);
            } else {
                for (size_t i = 0; i < delays.size(); ++i)
                    DelaysNP[i].setValue(delays[i]);
                saveConfig(true, DelaysNP.getName());
                DelaysNP.setState(IPS_OK);
                DelaysNP.apply();
            }
            return true;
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
        const Checked<uint16_t> port = ParsePortAddress(text != nullptr ? text : "");
        std::string refusal = port ? ApplyPort(*port.value) : port.refusal;
        if (!refusal.empty()) {
            PortTP.setState(IPS_ALERT);
            PortTP.apply("Port refused: %s", refusal.c_str());
            return true;
        }
        PortTP[0].setText(FormatPortAddress(*port.value));
        saveConfig(true, PortTP.getName());
        PortTP.setState(IPS_OK);
        PortTP.apply();
        return true;
    }
    return INDI::CCD::ISNewText(dev, name, texts, names, n);
}

bool CorvaneCCD::StartExposure(float duration) {
    if (!plugin_)
        return false;
    const Exposure exposure{
        .id = ++exposureId_,
        .seconds = static_cast<double>(duration),
        .port = Port(),
        .width = PrimaryCCD.getSubW() / PrimaryCCD.getBinX(),
        .height = PrimaryCCD.getSubH() / PrimaryCCD.getBinY(),
    };
    PrimaryCCD.setExposureDuration(exposure.seconds);
    ++exposuresInFlight_;
    // The base marks the exposure busy only after this returns; the worker
    // starts from the event loop's next turn so that its first word (an Alert
    // from a camera that does not answer) cannot come before that.
    INDI::Timer::singleShot(0, [this, exposure] {
        worker_.start([this, exposure](const std::atomic_bool &closing) { RunExposure(exposure, closing); });
    });
    return true;
}

bool CorvaneCCD::AbortExposure() {
    {
        std::lock_guard publish(publishMutex_);
        ++exposureId_;
    }
    // With an exposure in flight the worker sends the abort order as soon as
    // it sees the cancel; otherwise the order goes out from the worker now.
    if (exposuresInFlight_.load() == 0) {
        worker_.start([this](const std::atomic_bool &) {
            std::lock_guard plugin(pluginMutex_);
            if (plugin_)
                plugin_->Entries().PluginStopPose();
        });
    }
    LOG_INFO("Exposure aborted.");
    return true;
}

bool CorvaneCCD::Cancelled(const Exposure &exposure, const std::atomic_bool &closing) const {
    return closing.load() || exposureId_.load() != exposure.id;
}

void CorvaneCCD::FailExposure(const Exposure &exposure, const std::atomic_bool &closing,
                              const std::string &message) {
    std::lock_guard publish(publishMutex_);
    if (Cancelled(exposure, closing))
        return;
    INDI::PropertyNumber exposureNP = getNumber("CCD_EXPOSURE");
    exposureNP.setState(IPS_ALERT);
    exposureNP.apply("%s", message.c_str());
}

void CorvaneCCD::ShowExposureLeft(const Exposure &exposure, const std::atomic_bool &closing, double seconds) {
    std::lock_guard publish(publishMutex_);
    if (!Cancelled(exposure, closing))
        PrimaryCCD.setExposureLeft(seconds);
}

void CorvaneCCD::RunExposure(const Exposure &exposure, const std::atomic_bool &closing) {
    struct Landed {
        std::atomic<int> &inFlight;
        ~Landed() { --inFlight; }
    } landed{exposuresInFlight_};

    std::lock_guard plugin(pluginMutex_);
    if (!plugin_ || Cancelled(exposure, closing))
        return;
    const host::PluginEntries &entries = plugin_->Entries();
    const std::string port = FormatPortAddress(exposure.port);

    if (!entries.PluginSetPose(exposure.seconds)) {
        FailExposure(exposure, closing,
                     "The camera plug-in refused an exposure of " + std::to_string(exposure.seconds) + " s.");
        return;
    }
    if (!entries.PluginStartPose()) {
        FailExposure(exposure, closing,
                     "No camera answered on parallel port " + port +
                         ": check the cable and the camera's power, the port's base address, and that this "
                         "user may use the port (lp group for /dev/parport*, or root).");
        return;
    }
    host::Stamp begin{};
    entries.PluginGetCCDDateBegin(&begin.year, &begin.month, &begin.day);
    entries.PluginGetCCDTimeBegin(&begin.hour, &begin.minute, &begin.second, &begin.millisecond);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point exposureEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                             std::chrono::duration<double>(exposure.seconds));
    long shownSeconds = -1;
    for (;;) {
        if (Cancelled(exposure, closing)) {
            entries.PluginStopPose();
            return;
        }
        const double leftSeconds = std::chrono::duration<double>(exposureEnd - Clock::now()).count();
        if (leftSeconds <= 0.0)
            break;
        if (const long whole = std::lround(std::ceil(leftSeconds)); whole != shownSeconds) {
            ShowExposureLeft(exposure, closing, leftSeconds);
            shownSeconds = whole;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(
            AbortPollInterval,
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(leftSeconds))));
    }
    ShowExposureLeft(exposure, closing, 0.0);

    bool complete = false;
    {
        std::lock_guard buffer(ccdBufferLock);
        auto *cells = reinterpret_cast<uint16_t *>(PrimaryCCD.getFrameBuffer());
        std::vector<uint16_t *> rows(static_cast<size_t>(exposure.height));
        for (size_t row = 0; row < rows.size(); ++row)
            rows[row] = cells + row * static_cast<size_t>(exposure.width);
        uint16_t **table = rows.data();
        complete = entries.PluginReadCCD(&table);
        if (complete)
            frameBegin_ = begin;
    }
    if (!complete) {
        // A camera that stopped part way may still be holding pixels.
        entries.PluginStopPose();
        FailExposure(
            exposure, closing,
            "Readout from the camera on parallel port " + port +
                " failed: the camera stopped sending pixels. Check the cable, and try a longer reading "
                "delay.");
        return;
    }
    std::lock_guard publish(publishMutex_);
    if (!Cancelled(exposure, closing))
        ExposureComplete(&PrimaryCCD);
}

void CorvaneCCD::addFITSKeywords(INDI::CCDChip *targetChip) {
    INDI::CCD::addFITSKeywords(targetChip);
    int status = 0;
    const std::string begin = host::FormatIso8601(frameBegin_);
    fits_update_key_str(*targetChip->fitsFilePointer(), "DATE-OBS", begin.c_str(),
                        "UTC start of exposure, stamped by the camera plug-in", &status);
    if (status != 0)
        LOGF_WARN("Could not write DATE-OBS (cfitsio status %d).", status);
}

bool CorvaneCCD::saveConfigItems(FILE *fp) {
    INDI::CCD::saveConfigItems(fp);
    PortTP.save(fp);
    DelaysNP.save(fp);
    return true;
}

} // namespace corvane::indi
