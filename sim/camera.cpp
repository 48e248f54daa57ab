#include "camera.h"

#include "pgm.h"
#include "sky_state.h"

#include "link/registers.h"

#include <cstdio>
#include <limits>

namespace corvane::sim {
namespace {

namespace wire = corvane::wire;

// Line levels in status-register bit positions, before the port's inversion of
// BUSY: 1 is a high pin. The camera leaves ERROR (bit 3) undriven; it and the
// unused bits 2..0 read high.
constexpr uint8_t PinBusy = wire::StatusBusy;
constexpr uint8_t PinAck = wire::StatusAck;
constexpr uint8_t PinPaperEnd = wire::StatusPaperEnd;
constexpr uint8_t PinSelect = wire::StatusSelect;
constexpr uint8_t PinsUndriven = 0x0F;
constexpr uint8_t FloatingPins = 0xFF;
// Camera present, no pixel offered: BUSY high (not ready), ACK high, PAPER END
// low and SELECT high, as a printer that is on line with paper.
constexpr uint8_t IdlePins = PinBusy | PinAck | PinSelect | PinsUndriven;

constexpr uint8_t StatusOf(uint8_t pins) {
    return static_cast<uint8_t>(pins ^ wire::StatusInvertedBits);
}
constexpr uint8_t FloatingStatus = StatusOf(FloatingPins);

// Status reads after STROBE goes low during which ACK still shows high.
constexpr uint32_t AckDelayReads = 2;
// A frame whose next byte is this late is dropped.
constexpr uint64_t FrameByteGapNs = 1'000'000'000;
constexpr uint64_t NsPerMs = 1'000'000;
constexpr uint64_t NsPerUs = 1'000;
constexpr uint32_t Unlimited = std::numeric_limits<uint32_t>::max();

// A nibble on the four status lines: bit 3 on BUSY, 2 on ACK, 1 on PAPER END, 0 on SELECT.
constexpr uint8_t NibblePins(unsigned nibble) {
    return static_cast<uint8_t>(((nibble & 0xFu) << 4) | PinsUndriven);
}

uint16_t Word(uint8_t high, uint8_t low) {
    return static_cast<uint16_t>((high << 8) | low);
}

} // namespace

Camera::Camera() {
    Configure(CameraConfig{});
}

void Camera::Configure(const CameraConfig &config) {
    EndHold();
    config_ = config;
    if (config_.nibbleSettleReads == 0)
        config_.nibbleSettleReads = 1;
    clock_.Select(config_.realTime, {config_.accessNanoseconds, config_.clockReadingNanoseconds});
    sky_.Configure(config_.seed, config_.sky, config_.scene);
    noiseSeed_ = config_.noiseSeed ? *config_.noiseSeed : FreshNoiseSeed();
    present_ = config_.fault != Fault::NoCamera;
    dataAddress_ = static_cast<uint16_t>(config_.base + wire::DataOffset);
    statusAddress_ = static_cast<uint16_t>(config_.base + wire::StatusOffset);
    controlAddress_ = static_cast<uint16_t>(config_.base + wire::ControlOffset);
    data_ = 0;
    control_ = wire::ControlIdle;
    strobeLow_ = false;
    ackDelayLeft_ = 0;
    pattern_ = Pattern::Idle;
    settleLeft_ = 0;
    shownPins_ = IdlePins;
    frameLength_ = -1;
    activity_ = Activity::Idle;
    exposuresTaken_ = 0;
    image_ = OracleImage{};
    pixel_ = 0;
    stage_ = Stage::Pausing;
}

Camera::Pattern Camera::Decode(uint8_t controlPins) {
    const bool autoFeed = (controlPins & wire::ControlAutoFeed) != 0;
    const bool init = (controlPins & wire::ControlInit) != 0;
    const bool selectIn = (controlPins & wire::ControlSelectIn) != 0;
    if (autoFeed && init && !selectIn)
        return Pattern::Idle; // 0x0C, and 0x0D with STROBE
    if (autoFeed && init && selectIn)
        return Pattern::SelectHigh; // 0x04
    if (autoFeed && !init && selectIn)
        return Pattern::SelectLow; // 0x00
    if (!autoFeed && !init && !selectIn)
        return Pattern::SelectMiddle; // 0x0A
    if (!autoFeed && init && !selectIn)
        return Pattern::Taken; // 0x0E
    return Pattern::Other;
}

void Camera::Write(uint8_t value, uint16_t address) {
    // A held readout stops the clock only while the host polls for the pixel
    // (see Read): its other waits, on the clock alone, run as ever.
    if (stage_ == Stage::Held)
        clock_.Hold(false);
    if (address == dataAddress_) {
        data_ = value;
    } else if (address == controlAddress_) {
        control_ = value;
        if (present_)
            OnControl(value);
    }
    clock_.Accessed();
}

uint8_t Camera::Read(uint16_t address) {
    uint8_t value = FloatingStatus;
    if (address == statusAddress_) {
        value = present_ ? ReadStatus() : FloatingStatus;
        if (activity_ == Activity::Reading && stage_ == Stage::Held)
            clock_.Hold(true);
    } else if (address == dataAddress_)
        value = data_;
    else if (address == controlAddress_)
        value = control_;
    clock_.Accessed();
    return value;
}

/// The byte handshake from the camera's side, in the host's step numbers:
/// 1. the host waits for ACK high: the camera keeps ACK high when no byte is in hand;
/// 2, 3. the host puts the byte on the data lines and lets them settle;
/// 4. STROBE goes low at the pin: the camera latches the data lines at that edge;
/// 5. the host waits for ACK low: the camera lowers ACK after AckDelayReads status reads;
/// 6. STROBE goes high again: the camera raises ACK at once.
/// The exposure start's attention byte (its steps 4 to 7) is the same exchange
/// without step 1; STROBE held for two writes is one edge.
void Camera::OnControl(uint8_t value) {
    const auto pins = static_cast<uint8_t>(value ^ wire::ControlInvertedBits);
    const bool strobeLow = (pins & wire::ControlStrobe) == 0;
    if (strobeLow && !strobeLow_) {
        strobeLow_ = true;
        ackDelayLeft_ = AckDelayReads;
        Latch(data_);
    } else if (!strobeLow && strobeLow_) {
        strobeLow_ = false;
    }
    const Pattern pattern = Decode(pins);
    if (pattern != pattern_)
        OnPattern(pattern);
}

/// The pixel steps the control lines drive, in the host's step numbers:
/// 2, 3, 4. 0x04, 0x00 and 0x0A select the pixel's bits 11..8, 3..0 and 7..4;
///    each shows on the lines after nibbleSettleReads status reads;
/// 5. 0x0E: the pixel is taken, and the camera releases it (BUSY back high);
/// 8. 0x0C: the end of the pixel; the camera moves to the next one.
void Camera::OnPattern(Pattern pattern) {
    pattern_ = pattern;
    const bool select =
        pattern == Pattern::SelectHigh || pattern == Pattern::SelectLow || pattern == Pattern::SelectMiddle;
    settleLeft_ = select ? config_.nibbleSettleReads - 1 : 0;
    if (activity_ != Activity::Reading)
        return;
    if (pattern == Pattern::Taken && stage_ == Stage::Offered) {
        stage_ = Stage::Taken;
    } else if (pattern == Pattern::Idle && stage_ == Stage::Taken && !holdReady_) {
        ++pixel_;
        BeginPixel();
    }
}

/// The exposure start from the camera's side, in the host's step numbers:
/// 2. 0xFF on the data lines: nothing is latched without a strobe;
/// 4, 5. 0x81, then STROBE low over two writes: one edge, the attention byte is latched;
/// 6, 7. ACK low after a few reads, high again when STROBE is released;
/// 8. the 14 frame bytes, each a byte handshake; at the last one the camera
///    judges the frame and, if it is good, starts exposing;
/// 9. two idle writes: no edge, nothing happens;
/// 10 to 12. the host waits out its emptying delay while the camera exposes.
///
/// A latched byte. The attention byte 0x81 opens an exposure frame, whose 14
/// bytes are then taken as they come (a repeated attention byte in first place
/// keeps the frame open, as after a start that failed at its attention byte). Outside a
/// frame the abort order 0x4C stops an exposure or readout, and any other byte is ignored.
void Camera::Latch(uint8_t byte) {
    const uint64_t nowNs = clock_.NowNanoseconds();
    if (frameLength_ >= 0 && nowNs - lastByteAtNs_ > FrameByteGapNs)
        frameLength_ = -1;
    lastByteAtNs_ = nowNs;
    if (frameLength_ < 0) {
        if (byte == wire::CmdAttention)
            frameLength_ = 0;
        else if (byte == wire::CmdStopPose)
            Abort();
        return;
    }
    if (frameLength_ == 0 && byte == wire::CmdAttention)
        return;
    frame_[static_cast<size_t>(frameLength_++)] = byte;
    if (frameLength_ == wire::FrameLength) {
        frameLength_ = -1;
        AcceptFrame();
    }
}

/// The exposure frame (host step 8 of the exposure start): 0x96, three tick
/// bytes, X1, Y1, X2, Y2 most significant byte first, the binning byte, 0x01.
/// A frame with a bad first or last byte, a window outside the sensor or a
/// binning byte other than 0x11..0x44 is ignored. A good one ends whatever the
/// camera was doing: it clears its sensor and starts exposing at once.
void Camera::AcceptFrame() {
    if (frame_[0] != wire::CmdStartPose || frame_[13] != wire::FrameEnd)
        return;
    const uint32_t ticks = (uint32_t{frame_[1]} << 16) | (uint32_t{frame_[2]} << 8) | frame_[3];
    const int32_t x1 = Word(frame_[4], frame_[5]), y1 = Word(frame_[6], frame_[7]);
    const int32_t x2 = Word(frame_[8], frame_[9]), y2 = Word(frame_[10], frame_[11]);
    if (!(1 <= x1 && x1 < x2 && x2 <= SkySensorWidth && 1 <= y1 && y1 < y2 && y2 <= SkySensorHeight))
        return;
    const uint8_t binningByte = frame_[12];
    const int32_t binning = binningByte & 0x0F;
    if (binningByte >> 4 != binning || binning < 1 || binning > 4)
        return;

    EndHold();
    window_ = {x1, y1, x2, y2, binning};
    exposureSeconds_ = ticks * wire::TickSeconds;
    exposureStartNs_ = clock_.NowNanoseconds();
    exposureEndNs_ = exposureStartNs_ + uint64_t{ticks} * 3u * NsPerMs;
    activity_ = Activity::Exposing;
    // The side channel: what the host says of this exposure.
    skyState_ = config_.skyStatePath.empty() ? SkyState{} : ReadSkyState(config_.skyStatePath);
}

void Camera::Abort() {
    EndHold();
    activity_ = Activity::Idle;
}

/// hold-at: pixel k is not offered while the hold file exists. The camera
/// makes the file when the hold begins, so a test that sees it knows the
/// readout stands at pixel k; removing it lets the readout go on. While the
/// host polls for the pixel the camera's clock stands still, so that no wait
/// of the host's for it runs out however long the hold lasts.
bool Camera::HoldStarts() {
    if (config_.fault != Fault::HoldAtPixel || config_.holdPath.empty() || holdDone_ ||
        pixel_ != config_.faultPixel)
        return false;
    if (std::FILE *file = std::fopen(config_.holdPath.c_str(), "wb"))
        std::fclose(file);
    else
        return false; // no file to wait on: nothing could release the hold
    stage_ = Stage::Held;
    return true;
}

// Ends a hold that is on, the readout having ended otherwise: the file goes too.
void Camera::EndHold() {
    if (activity_ != Activity::Reading || stage_ != Stage::Held)
        return;
    std::remove(config_.holdPath.c_str());
    stage_ = Stage::Pausing;
    clock_.Hold(false);
}

void Camera::FinishExposure() {
    // Each exposure's own noise on the seed's fixed sensor and faint stars.
    const SkyScene scene =
        sky_.SceneFor(skyState_, static_cast<double>(exposureStartNs_) * 1e-9, exposureSeconds_);
    SkyImage sky =
        RenderSky(scene, ExposureNoiseSeed(noiseSeed_, exposuresTaken_++), exposureSeconds_, window_);
    image_.width = sky.width;
    image_.height = sky.height;
    image_.pixels = std::move(sky.pixels);
    if (!config_.oraclePath.empty() && !image_.pixels.empty())
        WritePgm(config_.oraclePath, image_);
    activity_ = Activity::Reading;
    pixel_ = 0;
    holdDone_ = false;
    BeginPixel();
}

/// Host step 1 from the camera's side: after the pause, pixel pixel_ is offered,
/// BUSY low with its bits 13 and 12 on PAPER END and SELECT. The pixel faults
/// strike here.
void Camera::BeginPixel() {
    const uint64_t k = config_.faultPixel;
    if (pixel_ >= image_.pixels.size() || (config_.fault == Fault::FewerPixels && pixel_ >= k)) {
        activity_ = Activity::Idle;
        return;
    }
    if (config_.fault == Fault::StallAfterPixel && pixel_ > k) {
        stage_ = Stage::Withheld;
        return;
    }
    if (config_.fault == Fault::UnplugAtPixel && pixel_ >= k) {
        present_ = false;
        return;
    }
    if (HoldStarts())
        return;
    const unsigned value = image_.pixels[static_cast<size_t>(pixel_)];
    readyPins_ = static_cast<uint8_t>(PinAck | ((value >> 8) & (PinPaperEnd | PinSelect)) | PinsUndriven);
    highPins_ = NibblePins(value >> 8);
    lowPins_ = NibblePins(value);
    middlePins_ = NibblePins(value >> 4);
    readyReadsLeft_ = config_.fault == Fault::ShortReadyPulse && pixel_ == k ? 1 : Unlimited;
    holdReady_ = config_.fault == Fault::NeverRelease && pixel_ == k;
    if (config_.pixelPauseMicroseconds == 0) {
        stage_ = Stage::Offered;
    } else {
        stage_ = Stage::Pausing;
        offerAtNs_ = clock_.NowNanoseconds() + uint64_t{config_.pixelPauseMicroseconds} * NsPerUs;
    }
}

// What the camera drives on BUSY, ACK, PAPER END and SELECT now, handshake aside.
uint8_t Camera::LinePins() {
    if (activity_ != Activity::Reading)
        return IdlePins;
    switch (stage_) {
    case Stage::Pausing:
    case Stage::Withheld:
    case Stage::Held:
        return IdlePins;
    case Stage::Offered:
    case Stage::Taken:
        break;
    }
    switch (pattern_) {
    case Pattern::SelectHigh:
        return highPins_;
    case Pattern::SelectLow:
        return lowPins_;
    case Pattern::SelectMiddle:
        return middlePins_;
    case Pattern::Idle:
    case Pattern::Taken:
    case Pattern::Other:
        break;
    }
    if (stage_ == Stage::Taken)
        return holdReady_ ? readyPins_ : IdlePins;
    if (readyReadsLeft_ == 0)
        return IdlePins;
    if (readyReadsLeft_ != Unlimited)
        --readyReadsLeft_;
    return readyPins_;
}

uint8_t Camera::ReadStatus() {
    if (activity_ == Activity::Exposing) {
        if (clock_.NowNanoseconds() >= exposureEndNs_)
            FinishExposure();
    } else if (activity_ == Activity::Reading && stage_ == Stage::Pausing) {
        if (clock_.NowNanoseconds() >= offerAtNs_)
            stage_ = Stage::Offered;
    } else if (activity_ == Activity::Reading && stage_ == Stage::Held) {
        if (std::FILE *file = std::fopen(config_.holdPath.c_str(), "rb")) {
            std::fclose(file);
        } else {
            clock_.Hold(false);
            holdDone_ = true;
            BeginPixel();
        }
    }
    if (!present_)
        return FloatingStatus;

    uint8_t pins = shownPins_;
    if (settleLeft_ > 0)
        --settleLeft_;
    else
        pins = shownPins_ = LinePins();

    if (config_.fault == Fault::AckStuckLow) {
        pins &= static_cast<uint8_t>(~PinAck);
    } else if (strobeLow_ && config_.fault != Fault::AckNeverLowered) {
        if (ackDelayLeft_ > 0)
            --ackDelayLeft_;
        else
            pins &= static_cast<uint8_t>(~PinAck);
    }
    return StatusOf(pins);
}

} // namespace corvane::sim
