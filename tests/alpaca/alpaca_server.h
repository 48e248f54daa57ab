// corvane-alpaca as a client meets it: the built server started in a process
// of its own on a free port of the loopback interface, with its own
// configuration directory and its own virtual camera, and an HTTP client.
#pragma once

#include "http_client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvane::alpaca::test {

using json = nlohmann::json;

class ServerProcess {
  public:
    // Starts the server with the arguments (--http-port 0 is added unless they
    // name a port), XDG_CONFIG_HOME = configHome and CORVANE_SIM = simSettings,
    // and waits for its listening line.
    ServerProcess(std::vector<std::string> arguments, const std::string &simSettings,
                  const std::filesystem::path &configHome);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    bool Listening() const { return port_ != 0; }
    int Port() const { return port_; }
    const std::string &ListeningLine() const { return line_; }
    // What the server wrote on stderr.
    std::string Log() const;
    // SIGTERM, then waits (a guard of 60 s); the exit status, or -1.
    int Stop(int signal = 15);
    // Sends the signal and returns.
    void Signal(int signal);
    // Waits, however long it takes, for the process to end: its exit status,
    // 128 + the signal that killed it, or -1 when there is no process.
    int WaitForExit();
    // Waits for the process to end by itself (for command-line errors); the exit status, or -1.
    int Wait(std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string line_;
    std::filesystem::path logPath_;
};

struct Reply {
    int status = 0;
    std::string contentType;
    std::string body;
    json Json() const { return json::parse(body, nullptr, false); }
};

class Client {
  public:
    explicit Client(int port);

    Reply Get(const std::string &path, const std::string &query = {}, const std::string &accept = {},
              HttpHeaders headers = {});
    Reply Put(const std::string &path, const std::string &form);
    Reply Send(const std::string &method, const std::string &path, const std::string &body,
               const std::string &contentType = "application/x-www-form-urlencoded");

    // /api/v1/camera/0/<member>, checked to answer 200 and JSON.
    json GetMember(const std::string &member, const std::string &query = {});
    json PutMember(const std::string &member, const std::string &form = {});
    // GET that must succeed: its Value.
    json Value(const std::string &member);
    // PUT that must succeed.
    void Call(const std::string &member, const std::string &form = {});

    // Connected = true, checked.
    void Connect();
    // Polls member until predicate holds over its Value (a guard of 60 s); false otherwise.
    bool WaitUntil(const std::string &member, const std::function<bool(const json &)> &predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

  private:
    HttpConnection http_;
};

// The image in the virtual camera's oracle file (P5, 16-bit big-endian).
struct OracleImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint16_t> pixels; // row after row
    uint16_t At(int32_t x, int32_t y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};
std::optional<OracleImage> ReadOracle(const std::filesystem::path &path);

// A UDP port nobody holds at the moment of asking.
uint16_t FreeUdpPort();

} // namespace corvane::alpaca::test
