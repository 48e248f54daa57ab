// What every end-to-end test of the driver shares: a real indiserver running
// the built driver, a real client, and the checks of a delivered frame
// against the virtual camera's oracle.
#pragma once

#include "built_programs.h"
#include "held_readout.h"
#include "indi_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane::indi::test {

inline const std::string DriverPath = harness::BuiltProgram(CORVANE_INDI_DRIVER);
inline constexpr bool HaveVirtualCamera = CORVANE_HAVE_SIM;
inline constexpr const char *OracleSettings = "seed=7,oracle=@HOME@/oracle.pgm";

// The virtual camera holds each readout before pixel k (counted from the
// frame's first pixel) for as long as the file "held" in the server's home
// exists: it makes the file when it holds and takes it away when the readout
// ends otherwise (an abort order, a new frame). Readouts of k pixels or fewer
// are never held. Append the settings to the camera's others; a server puts
// its home for @HOME@.
std::string HoldAt(long pixel, const std::filesystem::path &home = "@HOME@");
// The camera's file while it holds a readout, in the server's home `home`
// (harness::WaitForHold and harness::ReleaseHold wait on it and release it).
std::filesystem::path HeldFile(const std::filesystem::path &home);

using Values = std::vector<std::pair<std::string, double>>;

// Empty when both images are the same size with the same pixels; else the first difference.
std::string Difference(const Image &got, const Image &expected);
// "YYYY-MM-DDThh:mm:ss.sss" (UTC) as milliseconds since the epoch; -1 if malformed.
int64_t ParseIsoMs(const std::string &text);
int64_t NowMs();

class DriverSession : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A server (with any extra drivers) and a client connected to it, also
    // watching otherDevices; false with a failure recorded.
    bool Open(const std::string &simSettings = OracleSettings, const std::filesystem::path &home = {},
              const std::vector<std::string> &extraDrivers = {},
              const std::vector<std::string> &otherDevices = {});
    // Open, then connect the camera.
    bool Start(bool simulation, const std::string &simSettings = OracleSettings,
               const std::filesystem::path &home = {});

    // Waits for the driver's answer to what was sent after `before` updates:
    // Ok or Alert (Busy when none came). Updates still in flight from the
    // connection come as Idle.
    IPState Answer(const std::string &property, int before);
    IPState Set(const std::string &property, const Values &values);
    IPState SetText(const std::string &property, const std::string &element, const std::string &text);
    bool SetDelays(double emptyingSeconds, double readingDelay);

    // One exposure, through to the image BLOB and the exposure's Ok.
    bool Expose(double seconds, Image &image);
    // Waits until the readout of the exposure asked for has begun: the
    // countdown has reached 0 and the exposure is still busy.
    bool ReadoutBegun();
    // The camera holds the readout (settings with HoldAt), or lets it go on.
    bool ReadoutHeld() { return harness::WaitForHold(HeldFile(server_->Home())); }
    void ReleaseReadout() { harness::ReleaseHold(HeldFile(server_->Home())); }
    Image Oracle();

    std::string Messages(size_t since);
    // Waits for a driver message since `since` that holds text.
    bool MessageArrives(size_t since, const std::string &text);

    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<TestClient> client_;
};

class VirtualCameraSession : public DriverSession {
  protected:
    void SetUp() override;
};

} // namespace corvane::indi::test
