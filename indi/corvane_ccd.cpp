// The driver's properties: their definitions at start and connection, and
// what is kept of them in the configuration.
#include "corvane_ccd.h"

#include "frame_watch.h"
#include "messages.h"
#include "unoffered_properties.h"

#include <libindi/lilxml.h>

#include <cstring>

namespace corvane::indi {
namespace {

constexpr const char *DeviceName = "Corvane 12 bits";

} // namespace

CorvaneCCD *CorvaneCCD::atExit_ = nullptr;

CorvaneCCD::CorvaneCCD() {
    setVersion(CORVANE_VERSION_MAJOR, CORVANE_VERSION_MINOR);
}

CorvaneCCD::~CorvaneCCD() {
    CloseSessions();
}

void CorvaneCCD::Say(INDI::Logger::VerbosityLevel level, const std::string &text) {
    DEBUGFDEVICE(getDeviceName(), level, "%s", Bounded(text).c_str());
}

const char *CorvaneCCD::getDefaultName() {
    return DeviceName;
}

bool CorvaneCCD::initProperties() {
    INDI::CCD::initProperties();
    SetCCDCapability(CCD_CAN_ABORT | CCD_CAN_BIN | CCD_CAN_SUBFRAME);
    addCaptureFormat({"INDI_MONO", "Mono", 16, true});
    // The camera's images go out as FITS, with the camera's keywords: the
    // base's native upload (the bare buffer) is not offered.
    EncodeFormatSP.resize(1);

    PortTP[0].fill("ADDRESS", "Base address", host::FormatPortAddress(host::DefaultPort).c_str());
    PortTP.fill(getDeviceName(), "CORVANE_PORT", "Parallel port", CONNECTION_TAB, IP_RW, 60, IPS_IDLE);

    // Whole milliseconds and a whole count: INDI sends numbers with 20
    // significant digits, so only whole numbers read back as typed.
    DelaysNP[EmptyingDelay].fill("EMPTYING_DELAY_MS", "Emptying delay (ms)", "%.0f", 1.0,
                                 LongestEmptyingDelayMs, 1.0, host::DefaultEmptyingDelaySeconds * 1000.0);
    DelaysNP[ReadingDelay].fill("READING_DELAY", "Reading delay (settle reads)", "%.0f", 1.0,
                                host::LargestReadingDelay, 1.0, host::DefaultReadingDelay);
    DelaysNP.fill(getDeviceName(), "CORVANE_DELAYS", "Camera delays", OPTIONS_TAB, IP_RW, 60, IPS_IDLE);
    FindDelaySP[0].fill("FIND", "Find", ISS_OFF);
    FindDelaySP.fill(getDeviceName(), "CORVANE_FIND_READING_DELAY", "Find reading delay", OPTIONS_TAB, IP_RW,
                     ISR_ATMOST1, 60, IPS_IDLE);

    addAuxControls();

    std::string error;
    if (!loop_.Open(error))
        Say(INDI::Logger::DBG_ERROR, error);
    return true;
}

void CorvaneCCD::ISGetProperties(const char *dev) {
    // The base defines every property already defined once (ours too) again
    // for the client that asks.
    const bool defined = getProperty(PortTP.getName()).isValid();
    INDI::CCD::ISGetProperties(dev);
    if (!defined) {
        defineProperty(&PortTP);
        defineProperty(&DelaysNP);
    }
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

    // Never defined (unoffered_properties.h); a saved configuration must not
    // turn it on either.
    IUResetSwitch(&FastExposureToggleSP);
    FastExposureToggleS[INDI_DISABLED].s = ISS_ON;

    FindDelaySP.reset();
    FindDelaySP.setState(IPS_IDLE);
    defineProperty(&FindDelaySP);
    return true;
}

bool CorvaneCCD::deleteProperty(const char *propertyName) {
    if (propertyName != nullptr && IsUnoffered(propertyName)) {
        // Out of the device's list; no client ever heard of it.
        char error[MAXRBUF];
        removeProperty(propertyName, error);
        return true;
    }
    return INDI::CCD::deleteProperty(propertyName);
}

void CorvaneCCD::simulationTriggered(bool enabled) {
    if (isConnected())
        Say(INDI::Logger::DBG_SESSION, std::string("Simulation ") + (enabled ? "on" : "off") +
                                           ": it takes effect at the next connection.");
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

bool CorvaneCCD::saveConfigItems(FILE *fp) {
    INDI::CCD::saveConfigItems(fp);
    PortTP.save(fp);
    DelaysNP.save(fp);
    return true;
}

} // namespace corvane::indi
