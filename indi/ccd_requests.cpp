// The client's requests: each value judged and taken or refused, with one
// message for each refusal.
#include "corvane_ccd.h"

#include "messages.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace corvane::indi {
namespace {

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

// A setting refused because a frame or the search depends on it, with what
// stays meanwhile.
Outcome Held(const std::string &what, const host::Refusal &held, const std::string &stays) {
    return {host::Refusal(held.Kind(), what + " refused: " + Reason(held)),
            "until then the camera keeps " + stays};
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

} // namespace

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
    settings.emptyingDelaySeconds = DelaysNP[EmptyingDelay].getValue() / 1000.0;
    settings.readingDelay = DelaysNP[ReadingDelay].getValue();
    return settings;
}

std::optional<std::string> CorvaneCCD::RefusalOfExposure() const {
    if (refused_.empty())
        return std::nullopt;
    // Said once, without the refusals' own words: those came with them.
    std::string labels;
    bool sendAgain = true;
    size_t left = refused_.size();
    for (const auto &[property, whileBusy] : refused_) {
        labels += (labels.empty() ? "" : left == 1 ? " and " : ", ") + std::string(Label(property));
        sendAgain = sendAgain && whileBusy;
        --left;
    }
    return "Exposure refused: the last " + labels + " asked for " + (refused_.size() > 1 ? "were" : "was") +
           " not taken" +
           (sendAgain ? std::string(", as ") + (refused_.size() > 1 ? "they" : "it") +
                            " came while the camera was busy. Send it again, then ask for the exposure"
                      : ". Send one the camera takes, then ask for the exposure");
}

host::SessionState CorvaneCCD::ShownState() const {
    const host::SessionState state = session_->State();
    // Where the session holds nothing, the client may still see a frame or a search.
    if (host::RefuseOperation(state, host::SessionOperation::Configure))
        return state;
    if (exposureFrame_ != 0)
        return host::SessionState::Reading;
    if (SearchShown())
        return host::SessionState::Searching;
    return state;
}

host::Refusal CorvaneCCD::Holds(bool searchToo) const {
    const host::SessionState state = ShownState();
    if (!searchToo && state == host::SessionState::Searching)
        return std::nullopt;
    return host::RefuseOperation(state, host::SessionOperation::Configure);
}

bool CorvaneCCD::Answer(INDI::Property property, const Outcome &outcome) {
    const std::string name = property.getName();
    if (!outcome.refusal) {
        refused_.erase(name);
        property.setState(IPS_OK);
        return true;
    }
    if (isConfigLoading()) {
        // A saved value the camera does not take leaves the current one, and no Alert.
        Say(INDI::Logger::DBG_WARNING, RefusalMessage(outcome.refusal, "a saved value was not taken: "));
        property.setState(IPS_IDLE);
    } else {
        const RefusalAnswer &answer = AnswerTo(outcome.refusal);
        Say(INDI::Logger::DBG_ERROR, RefusalMessage(outcome.refusal, {}, outcome.detail));
        refused_[name] = answer.sendAgain;
        property.setState(answer.state);
    }
    property.apply();
    return false;
}

Outcome CorvaneCCD::ApplyFrame(const Frame &frame) {
    if (!session_)
        return {NotConnected("frame refused: ")};
    std::string refusal;
    const std::optional<host::Window> window = WindowFromFrame(frame, refusal);
    if (!window)
        return {refusal};
    if (host::Refusal off = host::RefuseWindow(session_->Description(), *window))
        return {"frame " + FrameText(frame) + ": " + Reason(off)};
    if (host::Refusal held = Holds(false))
        return Held("frame " + FrameText(frame), held, "frame " + FrameText(FrameFromWindow(ChipWindow())));
    // The FITS writer reads the chip's frame while it holds the buffer.
    std::lock_guard buffer(ccdBufferLock);
    PrimaryCCD.setFrame(static_cast<uint32_t>(frame.x), static_cast<uint32_t>(frame.y),
                        static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height));
    return {};
}

Outcome CorvaneCCD::ApplyBinning(double horizontal, double vertical) {
    if (!session_)
        return {NotConnected("binning refused: ")};
    std::string refusal;
    const std::optional<int32_t> binning = BinningFromFactors(horizontal, vertical, refusal);
    if (!binning)
        return {refusal};
    if (host::Refusal wrong = host::RefuseBinning(session_->Description(), *binning))
        return {wrong};
    if (host::Refusal held = Holds(false)) {
        const std::string now = std::to_string(PrimaryCCD.getBinX());
        return Held("binning " + NumberText(horizontal) + " x " + NumberText(vertical), held,
                    "binning " + now + " x " + now);
    }
    std::lock_guard buffer(ccdBufferLock);
    PrimaryCCD.setBin(static_cast<uint8_t>(*binning), static_cast<uint8_t>(*binning));
    return {};
}

Outcome CorvaneCCD::ApplyPort(const char *text) {
    const std::string_view sent = text != nullptr ? text : "";
    // No address is that long: the value is not echoed whole.
    if (sent.size() > LongestEcho)
        return {"port \"" + Echo(sent) + "\" refused: the camera takes a base address such as 0x378 or 888"};
    std::string refusal;
    const std::optional<uint16_t> port = host::ParsePortAddress(sent, refusal);
    if (!port)
        return {refusal};
    if (host::Refusal held = session_ ? Holds(true) : host::Refusal())
        return Held("port " + host::FormatPortAddress(*port), held, "port " + host::FormatPortAddress(port_));
    port_ = *port;
    PortTP[0].setText(host::FormatPortAddress(*port));
    return {};
}

Outcome CorvaneCCD::ApplyDelays(double emptyingMs, double readingDelay) {
    if (!(std::isfinite(emptyingMs) && std::floor(emptyingMs) == emptyingMs && emptyingMs >= 1 &&
          emptyingMs <= LongestEmptyingDelayMs))
        return {"emptying delay " + NumberText(emptyingMs) +
                " ms refused: the camera takes whole milliseconds, 1 to " +
                NumberText(LongestEmptyingDelayMs)};
    if (host::Refusal refusal = host::RefuseEmptyingDelay(emptyingMs / 1000.0))
        return {refusal};
    if (host::Refusal refusal = host::RefuseReadingDelay(readingDelay))
        return {refusal};
    if (host::Refusal held = session_ ? Holds(true) : host::Refusal())
        return Held("delays " + NumberText(emptyingMs) + " ms, " + NumberText(readingDelay) + " reads", held,
                    "delays " + NumberText(DelaysNP[EmptyingDelay].getValue()) + " ms, " +
                        NumberText(DelaysNP[ReadingDelay].getValue()) + " reads");
    DelaysNP[EmptyingDelay].setValue(emptyingMs);
    // The count the camera is given, as the client will read it back.
    DelaysNP[ReadingDelay].setValue(static_cast<double>(host::SettleReadsOf(readingDelay)));
    return {};
}

// The base's reset switch comes here; clients' values come through ISNewNumber.
bool CorvaneCCD::UpdateCCDFrame(int x, int y, int w, int h) {
    INDI::PropertyNumber frameNP = getNumber("CCD_FRAME");
    frameNP.setState(IPS_OK);
    return Answer(frameNP, ApplyFrame({double(x), double(y), double(w), double(h)}));
}

bool CorvaneCCD::UpdateCCDBin(int hor, int ver) {
    INDI::PropertyNumber binNP = getNumber("CCD_BINNING");
    binNP.setState(IPS_OK);
    return Answer(binNP, ApplyBinning(hor, ver));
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
        if (Answer(DelaysNP, ApplyDelays(delays[EmptyingDelay], delays[ReadingDelay]))) {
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
        Answer(frameNP, ApplyFrame({frame[size_t(x)], frame[size_t(y)], frame[size_t(w)], frame[size_t(h)]}));
        return true;
    }
    if (std::strcmp(name, "CCD_BINNING") == 0) {
        INDI::PropertyNumber binNP = getNumber(name);
        const int hor = binNP.findWidgetIndexByName("HOR_BIN"), ver = binNP.findWidgetIndexByName("VER_BIN");
        if (hor < 0 || ver < 0)
            return INDI::CCD::ISNewNumber(dev, name, values, names, n);
        const std::vector<double> factors = Merged(binNP, values, names, n);
        binNP.setState(IPS_OK);
        Answer(binNP, ApplyBinning(factors[size_t(hor)], factors[size_t(ver)]));
        return true;
    }
    if (std::strcmp(name, "CCD_EXPOSURE") == 0 && session_) {
        for (int i = 0; i < n; ++i) {
            if (std::strcmp(names[i], "CCD_EXPOSURE_VALUE") != 0)
                continue;
            requestedSeconds_ = values[i];
            if (host::Refusal refusal = host::RefuseExposure(session_->Description(), values[i])) {
                Say(INDI::Logger::DBG_ERROR, RefusalMessage(refusal));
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
        if (Answer(PortTP, ApplyPort(text))) {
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
        if (host::Refusal held = session_ ? Holds(false) : host::Refusal()) {
            INDI::PropertySwitch typeSP = getSwitch(name);
            const auto *on = typeSP.findOnSwitch();
            Answer(typeSP, Held("frame type", held,
                                std::string("frame type ") + (on != nullptr ? on->getLabel() : "")));
            return true;
        }
    }
    if (EncodeFormatSP.isNameMatch(name)) {
        for (int i = 0; i < n; ++i) {
            if (states[i] == ISS_ON && std::strcmp(names[i], EncodeFormatSP[FORMAT_FITS].getName()) != 0) {
                Say(INDI::Logger::DBG_ERROR, "Transfer format " + Echo(names[i]) +
                                                 " refused: the camera's images go out as FITS only.");
                EncodeFormatSP.setState(IPS_ALERT);
                EncodeFormatSP.apply();
                return true;
            }
        }
    }
    return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

} // namespace corvane::indi
