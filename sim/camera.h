// The camera's wire state machine: what the camera sees on the data and control
// lines, and what it drives on the status lines, one port access at a time.
//
// Usable on its own, apart from the port backend: a Camera holds its whole
// state, its clock included (real or virtual time, chosen by its
// configuration), and needs nothing else of sim/.
#pragma once

#include "clock.h"
#include "sky_model.h"
#include "virtual_camera.h"

#include <array>
#include <cstdint>

namespace corvane::sim {

class Camera {
  public:
    Camera();

    void Configure(const CameraConfig &config);
    const CameraConfig &Configuration() const { return config_; }
    const OracleImage &LastImage() const { return image_; }

    // One port access each; both move virtual time on by an access step once answered.
    void Write(uint8_t value, uint16_t address);
    uint8_t Read(uint16_t address);

    // The clock the camera times itself by; ReadClockMilliseconds() is the
    // answer to the link's ClockMilliseconds.
    CameraClock &Clock() { return clock_; }
    const CameraClock &Clock() const { return clock_; }
    uint64_t ReadClockMilliseconds() { return clock_.ReadMilliseconds(); }

  private:
    // What the AUTOFEED, INIT and SELECT IN pins ask of the camera.
    enum class Pattern : uint8_t { Idle, SelectHigh, SelectLow, SelectMiddle, Taken, Other };
    enum class Activity : uint8_t { Idle, Exposing, Reading };
    // Where the pixel being read stands.
    enum class Stage : uint8_t { Pausing, Offered, Taken, Withheld, Held };

    static Pattern Decode(uint8_t controlPins);
    void OnControl(uint8_t value);
    void OnPattern(Pattern pattern);
    void Latch(uint8_t byte);
    void AcceptFrame();
    void Abort();
    void FinishExposure();
    void BeginPixel();
    bool HoldStarts();
    void EndHold();
    uint8_t LinePins();
    uint8_t ReadStatus();

    CameraConfig config_;
    CameraClock clock_;
    SkyModel sky_;
    SkyState skyState_;      // what the host said before the exposure in progress
    uint64_t noiseSeed_ = 0; // the first exposure's noise
    uint64_t exposureStartNs_ = 0;
    bool present_ = true;
    // The camera's three registers; base + offset wraps past 0xFFFF as the
    // 16-bit I/O address does.
    uint16_t dataAddress_ = 0;
    uint16_t statusAddress_ = 0;
    uint16_t controlAddress_ = 0;

    // The port's registers as the host left them, and the pins the camera follows.
    uint8_t data_ = 0;
    uint8_t control_ = 0;
    bool strobeLow_ = false;
    uint32_t ackDelayLeft_ = 0;
    Pattern pattern_ = Pattern::Idle;
    uint32_t settleLeft_ = 0;
    uint8_t shownPins_ = 0;

    // The command channel: -1 outside an exposure frame, else bytes received.
    int frameLength_ = -1;
    std::array<uint8_t, 14> frame_{};
    uint64_t lastByteAtNs_ = 0;

    Activity activity_ = Activity::Idle;
    SensorWindow window_{};
    double exposureSeconds_ = 0.0;
    uint64_t exposureEndNs_ = 0;
    uint64_t exposuresTaken_ = 0; // since Configure

    OracleImage image_;
    uint64_t pixel_ = 0;
    Stage stage_ = Stage::Pausing;
    uint64_t offerAtNs_ = 0;
    uint8_t readyPins_ = 0;
    uint8_t highPins_ = 0;
    uint8_t lowPins_ = 0;
    uint8_t middlePins_ = 0;
    uint32_t readyReadsLeft_ = 0;
    bool holdReady_ = false;
    bool holdDone_ = false; // this readout has been held and released
};

} // namespace corvane::sim
