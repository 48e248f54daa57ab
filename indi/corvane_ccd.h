// INDI driver for the Corvane 12 bits camera: an INDI::CCD that drives the
// camera through its plug-in library, loaded by path like any other host.
//
// The hardware library drives the parallel port; with INDI's simulation switch
// on, the virtual-camera library stands in for the camera (configured by its
// own CORVANE_SIM environment variable).
//
// Threads: the INDI event loop handles properties and calls the plug-in's
// setters while no exposure is in flight. Every port-touching entry (start,
// readout, abort order) runs on the one worker thread, where the port access
// the plug-in opened stays valid. The two never call the plug-in at once.
#pragma once

#include "ccd_settings.h"

#include "host/plugin_loader.h"
#include "host/utc_time_source.h"

#include <libindi/indiccd.h>
#include <libindi/indipropertynumber.h>
#include <libindi/indipropertytext.h>
#include <libindi/indisinglethreadpool.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::indi {

class CorvaneCCD : public INDI::CCD {
  public:
    CorvaneCCD();
    ~CorvaneCCD() override;

    void ISGetProperties(const char *dev) override;
    bool ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) override;
    bool ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) override;

  protected:
    const char *getDefaultName() override;
    bool initProperties() override;
    bool updateProperties() override;
    bool Connect() override;
    bool Disconnect() override;
    void simulationTriggered(bool enabled) override;

    bool StartExposure(float duration) override;
    bool AbortExposure() override;
    bool UpdateCCDFrame(int x, int y, int w, int h) override;
    bool UpdateCCDBin(int hor, int ver) override;
    void addFITSKeywords(INDI::CCDChip *targetChip) override;
    bool saveConfigItems(FILE *fp) override;

  private:
    // One exposure as StartExposure saw it; the worker needs nothing else.
    struct Exposure {
        uint64_t id;
        double seconds;
        uint16_t port;
        int32_t width, height; // binned image, as the readout delivers it
    };

    // Each returns the reason a value is refused, empty when it was taken.
    std::string ApplyFrame(const Frame &frame);
    std::string ApplyBinning(int32_t binning);
    std::string ApplyPort(uint16_t port);
    std::string ApplyDelays(double emptyingSeconds, double readingSettleReads);
    std::string RefusalWhileExposing() const;

    void RunExposure(const Exposure &exposure, const std::atomic_bool &closing);
    bool Cancelled(const Exposure &exposure, const std::atomic_bool &closing) const;
    void FailExposure(const Exposure &exposure, const std::atomic_bool &closing, const std::string &message);
    void ShowExposureLeft(const Exposure &exposure, const std::atomic_bool &closing, double seconds);

    uint16_t Port() const;
    Window CurrentWindow() const;

    std::unique_ptr<host::PluginLibrary> plugin_;
    std::mutex pluginMutex_;  // one caller into the plug-in at a time
    std::mutex publishMutex_; // a cancelled exposure publishes nothing once AbortExposure returned
    INDI::SingleThreadPool worker_;
    std::atomic<uint64_t> exposureId_{0}; // bumped by every start and every abort
    std::atomic<int> exposuresInFlight_{0};
    int32_t binning_ = 1;

    // Begin stamp of the frame in the buffer; written and read under ccdBufferLock.
    host::Stamp frameBegin_{};

    INDI::PropertyText PortTP{1};
    INDI::PropertyNumber DelaysNP{2};
    bool configLoaded_ = false;
};

} // namespace corvane::indi
