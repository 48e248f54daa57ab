// INDI driver for the Corvane 12 bits camera: an INDI::CCD in front of one
// host::CameraSession, which owns every plug-in call. With INDI's simulation
// switch on, the virtual-camera library stands in for the camera (configured
// by its own CORVANE_SIM environment variable).
//
// What a client sets is judged setting by setting: a frame on the sensor and a
// binning the camera has are each taken whatever the other is; CCD_EXPOSURE
// then checks the pair (the session's refusal) and takes the frame with the
// settings in force at that moment, or refuses. Every refusal and failure is
// also a driver message.
//
// CORVANE_FIND_READING_DELAY runs the reading-delay finder of
// host/reading_delay_finder.h on the session, on a thread of its own: its
// table comes as driver messages, and the count it recommends becomes
// CORVANE_DELAYS' reading delay, saved in the configuration. It and an
// exposure exclude each other; CCD_ABORT_EXPOSURE or a disconnection stops it.
//
// Threads: everything INDI runs on its event loop. The session works and
// reports on its own threads; its reports are posted back to the loop
// (LoopQueue), so the loop is never blocked by the camera and INDI state is
// only touched from the loop. The image is handed to the base class's FITS
// writer under ccdBufferLock.
#pragma once

#include "ccd_settings.h"
#include "loop_queue.h"

#include "host/camera_session.h"
#include "host/reading_delay_finder.h"

#include <libindi/indiccd.h>
#include <libindi/indipropertynumber.h>
#include <libindi/indipropertyswitch.h>
#include <libindi/indipropertytext.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace corvane::indi {

class CorvaneCCD : public INDI::CCD {
  public:
    CorvaneCCD();
    ~CorvaneCCD() override;

    void ISGetProperties(const char *dev) override;
    bool ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) override;
    bool ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) override;
    bool ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[], int n) override;
    bool ISSnoopDevice(XMLEle *root) override;

  protected:
    const char *getDefaultName() override;
    bool initProperties() override;
    bool updateProperties() override;
    bool Connect() override;
    bool Disconnect() override;
    void simulationTriggered(bool enabled) override;

    bool StartExposure(float duration) override;
    void TellVirtualCamera(host::FrameType type);
    bool AbortExposure() override;
    bool UpdateCCDFrame(int x, int y, int w, int h) override;
    bool UpdateCCDBin(int hor, int ver) override;
    bool UpdateCCDFrameType(INDI::CCDChip::CCD_FRAME type) override;
    void addFITSKeywords(INDI::CCDChip *targetChip) override;
    bool processFastExposure(INDI::CCDChip *targetChip) override;
    void activeDevicesUpdated() override;
    bool saveConfigItems(FILE *fp) override;

  private:
    class FrameWatch;

    // The settings in force, as the session takes them.
    host::CameraSettings Settings(double exposureSeconds) const;
    host::Window ChipWindow() const;

    // Each returns the refusal, or nothing when the value was taken.
    host::Refusal ApplyFrame(const Frame &frame);
    host::Refusal ApplyBinning(double horizontal, double vertical);
    host::Refusal ApplyPort(const char *text);
    host::Refusal ApplyDelays(double emptyingSeconds, double readingDelay);
    host::Refusal RefusalWhileExposing() const;
    host::Refusal RefusalWhileSearching() const;
    // Records the outcome for the property: Ok when taken; otherwise a driver
    // message and Alert, or a warning only while a saved configuration loads.
    bool Answer(INDI::Property property, const char *what, const host::Refusal &refusal);
    // A driver message, in pieces where INDI would cut it (MessagePieces).
    void Say(INDI::Logger::VerbosityLevel level, const std::string &text);

    // The session's reports, on the event loop.
    void OnWaitingForCamera(uint64_t frame);
    void OnExposureBegan(uint64_t frame, bool waited);
    void OnExposing(uint64_t frame, double secondsLeft);
    void OnReadoutProgress(double secondsLeft); // any frame's, an aborted one's too
    void OnFinished(uint64_t frame, const std::shared_ptr<host::FrameResult> &result);
    void Deliver(uint64_t frame, const std::shared_ptr<host::FrameResult> &result, int attempt);
    // Hands a frame to the session; false (with the message sent) when it refuses.
    bool StartFrame(uint64_t frame, const host::FrameRequest &request, bool waited);

    // The reading-delay search. Its thread posts its lines and its end to the loop.
    void StartSearch();
    void StopSearch();
    void OnSearchLine(uint64_t search, const std::string &line);
    void OnSearchDone(uint64_t search, const std::shared_ptr<host::ReadingDelayFinding> &finding);
    bool Searching() const { return search_ != 0; }

    void RetireSession();
    void JoinRetired();
    void CloseSessions();
    static void CloseAtExit();
    static CorvaneCCD *atExit_; // the driver whose sessions CloseAtExit closes

    // Declared first, destroyed last: the session posts until it is gone.
    LoopQueue loop_;
    // Alive until the loop has taken their Finished; the session holds them.
    std::map<uint64_t, std::unique_ptr<FrameWatch>> watches_;
    std::unique_ptr<host::CameraSession> session_;
    // A session closed by Disconnect, finishing an aborted readout.
    std::thread retiring_;
    std::atomic_bool retired_{true};
    std::chrono::steady_clock::time_point readoutEnds_{}; // the last estimate of a readout's end

    uint64_t lastFrame_ = 0;
    uint64_t exposing_ = 0; // the frame the client waits for; 0 when none
    // An exposure asked for while a stopped search finishes its last frame:
    // it starts when the search has ended.
    struct PendingFrame {
        uint64_t frame;
        host::FrameRequest request;
    };
    std::optional<PendingFrame> pending_;
    double requestedSeconds_ = 0;                // CCD_EXPOSURE's value as sent, before the base's float
    std::map<std::string, std::string> refused_; // property -> why its last value was not taken

    // The reading-delay search: its thread (joined before its session closes),
    // its number (0 when none runs) and its stop.
    std::jthread searching_;
    uint64_t search_ = 0;
    uint64_t lastSearch_ = 0;
    std::atomic_bool searchStop_{false};

    // The record of the frame in the chip's buffer; written and read under ccdBufferLock.
    host::FrameRecord deliveredRecord_;
    // Set when a frame goes to the FITS writer, cleared when the writer holds
    // the buffer: the next frame must not overwrite it before.
    std::atomic_bool writerPending_{false};
    std::atomic_bool mountAnswered_{false};
    std::string mountName_;

    uint16_t port_ = host::DefaultPort;
    INDI::PropertyText PortTP{1};
    INDI::PropertyNumber DelaysNP{2};
    INDI::PropertySwitch FindDelaySP{1};
    bool configLoaded_ = false;
};

} // namespace corvane::indi
