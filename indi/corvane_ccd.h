// INDI driver for the Corvane 12 bits camera: an INDI::CCD in front of one
// host::CameraSession, which owns every plug-in call. With INDI's simulation
// switch on, the virtual-camera library stands in for the camera (configured
// by its own CORVANE_SIM environment variable).
//
// What a client sets is judged setting by setting: a frame on the sensor and a
// binning the camera has are each taken whatever the other is; CCD_EXPOSURE
// then checks the pair (the session's refusal) and takes the frame with the
// settings in force at that moment, or refuses. A refusal is told once, to the
// request it answers: the property goes Alert and shows the value still in
// force, and one driver message (messages.h) says why and what to do. An
// exposure asked for while a value sent was not taken is refused, naming the
// setting only: its frame would not be the one asked for.
//
// The member functions live in one file per concern:
//   corvane_ccd.cpp      the properties and their configuration;
//   ccd_requests.cpp     the client's requests, each value taken or refused;
//   ccd_connection.cpp   connecting, disconnecting and retiring a session;
//   ccd_exposure.cpp     frames from request to the session's report;
//   ccd_delivery.cpp     the frame handed to the base's FITS writer;
//   ccd_search.cpp       the reading-delay search (CORVANE_FIND_READING_DELAY).
//
// Threads: everything INDI runs on its event loop. The session works and
// reports on its own threads; its reports are posted back to the loop
// (LoopPost), so the loop is never blocked by the camera and INDI state is
// only touched from the loop. The reading-delay search is the session's own
// job (host/analysis/reading_delay_job.h); the closing of a session whose
// readout drains runs on INDI's SingleThreadPool.
//
// What the camera is doing is the session's state (State(), Allows()). The
// driver keeps only what INDI shows beyond it: which frame CCD_EXPOSURE is
// Busy for (until the client has its image, after the session is done with
// it) and whether CORVANE_FIND_READING_DELAY is Busy (until the search's end
// is told).
#pragma once

#include "ccd_settings.h"
#include "loop_post.h"

#include "host/analysis/reading_delay_job.h"
#include "host/session/camera_session.h"

#include <libindi/indiccd.h>
#include <libindi/indipropertynumber.h>
#include <libindi/indipropertyswitch.h>
#include <libindi/indipropertytext.h>
#include <libindi/indisinglethreadpool.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace corvane::indi {

// What became of a value sent: taken (no refusal) or refused, the refusal's
// kind telling how (messages.h's table); detail follows what to do.
struct Outcome {
    host::Refusal refusal;
    std::string detail{};
};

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
    bool deleteProperty(const char *propertyName) override;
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
    enum DelayElement { EmptyingDelay, ReadingDelay }; // CORVANE_DELAYS' elements
    static constexpr double LongestEmptyingDelayMs = host::LongestEmptyingDelaySeconds * 1000.0;

    // The settings in force, as the session takes them.
    host::CameraSettings Settings(double exposureSeconds) const;
    host::Window ChipWindow() const;

    Outcome ApplyFrame(const Frame &frame);
    Outcome ApplyBinning(double horizontal, double vertical);
    Outcome ApplyPort(const char *text);
    Outcome ApplyDelays(double emptyingMs, double readingDelay);
    // The session's state as the client sees it: a frame is Reading until
    // the client has its image, a search Searching until its end is told.
    host::SessionState ShownState() const;
    // Why a setting the frame or the search depends on may not change now;
    // nothing when it may. The search takes its own window and binning, so
    // only the port and delays are held for it (searchToo).
    host::Refusal Holds(bool searchToo) const;
    // Records the outcome for the property: Ok when taken; otherwise the
    // refusal as one driver message (RefusalMessage) and its kind's state, or
    // as a warning only while a saved configuration loads.
    bool Answer(INDI::Property property, const Outcome &outcome);
    // Why the next exposure is refused: a setting the client asked for was
    // not taken, so the frame would not be the one asked for. Nothing when
    // every value asked for is in force.
    std::optional<std::string> RefusalOfExposure() const;
    // One driver message, whole (see messages.h).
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

    // The reading-delay search (ccd_search.cpp), the session's job; its
    // reports carry the connection they belong to.
    void StartSearch();
    void OnSearchLine(uint64_t connection, const std::string &line);
    void OnSearchDone(uint64_t connection, const std::shared_ptr<host::ReadingDelaySearchEnd> &end);
    bool SearchShown() const { return FindDelaySP.getState() == IPS_BUSY; }

    void RetireSession();
    void CloseSessions();
    static void CloseAtExit();
    static CorvaneCCD *atExit_; // the driver whose sessions CloseAtExit closes

    // Declared first, destroyed last: the session posts until it is gone.
    LoopPost loop_;
    // Alive until the loop has taken their Finished; the session holds them.
    std::map<uint64_t, std::unique_ptr<FrameWatch>> watches_;
    std::shared_ptr<host::CameraSession> session_;
    // Closes a session Disconnect left finishing an aborted readout; busy
    // (tryStart refuses) until it is closed.
    INDI::SingleThreadPool retiring_;
    bool retiringDrains_ = false; // the session last retired still had a frame or a search to drain
    std::chrono::steady_clock::time_point readoutEnds_{}; // the last estimate of a readout's end

    uint64_t connection_ = 0; // counts the connections made
    uint64_t lastFrame_ = 0;
    uint64_t exposureFrame_ = 0; // the frame CCD_EXPOSURE is Busy for; 0 when none
    // An exposure asked for while a stopped search finishes its last frame:
    // it starts when the search has ended.
    std::optional<host::FrameRequest> afterSearch_;
    double requestedSeconds_ = 0; // CCD_EXPOSURE's value as sent, before the base's float
    // Property -> its last value was refused and is to be sent again (true:
    // the camera was busy) or replaced by one the camera takes (false);
    // cleared when a value is taken.
    std::map<std::string, bool> refused_;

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
