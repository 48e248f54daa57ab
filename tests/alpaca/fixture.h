// A server of its own for each test: its own configuration directory, its
// own virtual camera (writing its oracle image there) and a client.
#pragma once

#include "alpaca_server.h"
#include "held_readout.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvane::alpaca::test {

// Errors as the server numbers them.
inline constexpr int NotImplemented = 0x400;
inline constexpr int InvalidValue = 0x401;
inline constexpr int NotConnected = 0x407;
inline constexpr int InvalidOperation = 0x40B;
inline constexpr int CameraNotFound = 0x500;
inline constexpr int FrameFailed = 0x501;

// CameraState
inline constexpr int Idle = 0, Waiting = 1, Exposing = 2, Reading = 3, Error = 5;

class ServerTest : public ::testing::Test {
  protected:
    // extraSim is appended to the camera's settings (after its oracle).
    void Start(const std::string &extraSim = {}, std::vector<std::string> arguments = {}) {
        // Quick frames and no discovery, unless the test says otherwise.
        const auto given = [&](const char *option) {
            return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
        };
        if (!given("--emptying-delay"))
            arguments.insert(arguments.end(), {"--emptying-delay", "0.02"});
        if (!given("--discovery-port"))
            arguments.insert(arguments.end(), {"--discovery-port", "0"});
        server_ = std::make_unique<ServerProcess>(arguments, SimSettings(extraSim), dir_.Path());
        ASSERT_TRUE(server_->Listening()) << server_->ListeningLine() << "\n" << server_->Log();
        client_ = std::make_unique<Client>(server_->Port());
    }

    std::string SimSettings(const std::string &extraSim) const {
        return "oracle=" + OraclePath() + (extraSim.empty() ? "" : "," + extraSim);
    }
    std::string OraclePath() const { return dir_ / "oracle.pgm"; }

    Client &client() { return *client_; }
    ServerProcess &server() { return *server_; }

    // BinX, BinY, StartX, StartY, NumX, NumY.
    void SetFrame(int bin, int startX, int startY, int numX, int numY) {
        client().Call("binx", "BinX=" + std::to_string(bin));
        client().Call("biny", "BinY=" + std::to_string(bin));
        client().Call("startx", "StartX=" + std::to_string(startX));
        client().Call("starty", "StartY=" + std::to_string(startY));
        client().Call("numx", "NumX=" + std::to_string(numX));
        client().Call("numy", "NumY=" + std::to_string(numY));
    }

    bool WaitForState(int state) {
        return client().WaitUntil("camerastate", [&](const json &value) { return value == state; });
    }

    // The camera's settings for readouts that stand before pixel k until the
    // test lets them go on: the camera makes HeldPath() when a readout gets
    // there, and the readout goes on once the file is removed (Release). An
    // abort does not end a held readout: the server drains it, and the drain
    // waits for the release like any readout.
    std::string HoldAt(uint64_t pixel) const { return harness::HoldAt(pixel, HeldPath()); }
    std::string HeldPath() const { return dir_ / "held"; }
    bool Held() const { return std::filesystem::exists(HeldPath()); }
    // Until a readout is held; false if none is within the guard, however
    // loaded the machine.
    bool WaitForHold() const { return harness::WaitForHold(HeldPath()); }
    void Release() const { harness::ReleaseHold(HeldPath()); }

    corvane::testing::TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<Client> client_;
};

} // namespace corvane::alpaca::test
