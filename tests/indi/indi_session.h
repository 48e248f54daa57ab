// A real indiserver running the driver, and a real INDI client talking to it.
//
// Each server gets its own HOME (the driver keeps its configuration there), a
// free TCP port and its own local socket, so sessions may run side by side.
// The server and the driver it started are killed when the session ends.
#pragma once

#include <libindi/baseclient.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvane::indi::test {

inline constexpr const char *Device = "Corvane 12 bits";

class ServerProcess {
  public:
    // home: an existing directory to reuse (a second server on the same
    // configuration), or empty for a fresh one that is removed at the end.
    // extraDrivers: more drivers for the same server (by name or path).
    ServerProcess(const std::string &driverPath, const std::string &simSettings,
                  const std::filesystem::path &home = {}, const std::vector<std::string> &extraDrivers = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    int Port() const { return port_; }
    const std::filesystem::path &Home() const { return home_; }
    // The server's own log, for failure messages.
    std::string Log() const;
    void Stop();

  private:
    std::filesystem::path home_;
    bool ownsHome_ = false;
    int port_ = 0;
    int pid_ = -1;
};

// What the client last saw of one property, and how many times it was sent.
struct Limits {
    double min = 0, max = 0, step = 0;
    bool operator==(const Limits &) const = default;
};

struct PropertySeen {
    IPState state = IPS_IDLE;
    std::map<std::string, double> numbers;
    std::map<std::string, Limits> limits; // of the number elements
    bool deleted = false;                 // the driver has deleted it since its last definition
    std::map<std::string, bool> switches;
    std::map<std::string, std::string> texts;
    int updates = 0;
};

class TestClient : public INDI::BaseClient {
  public:
    using Clock = std::chrono::steady_clock;
    // A guard against a hang, never what ends a wait on a loaded machine.
    static constexpr std::chrono::seconds DefaultWait{60};

    // Connects to the server (retrying while it starts) and asks for BLOBs.
    // otherDevices: more devices of the server to watch; their properties are
    // seen as "Device.PROPERTY", the camera's by their names alone.
    bool Open(int port, const std::vector<std::string> &otherDevices = {});
    ~TestClient() override;

    // Waits until predicate holds over what was seen; false on time-out.
    bool WaitFor(const std::function<bool()> &predicate, std::chrono::milliseconds timeout = DefaultWait);
    bool WaitForDefined(const std::string &property, std::chrono::milliseconds timeout = DefaultWait);
    // Waits for the property's next update after the one counted in `after`.
    bool WaitForUpdate(const std::string &property, int after,
                       std::chrono::milliseconds timeout = DefaultWait);
    bool WaitForState(const std::string &property, IPState state,
                      std::chrono::milliseconds timeout = DefaultWait);

    PropertySeen Seen(const std::string &property);
    int Updates(const std::string &property) { return Seen(property).updates; }
    double Number(const std::string &property, const std::string &element) {
        return Seen(property).numbers[element];
    }
    // Every state the property went through since `since` updates, in order.
    std::vector<IPState> StatesSince(const std::string &property, int since);

    size_t BlobCount();
    std::vector<char> Blob(size_t index);
    size_t MessageCount();
    std::vector<std::string> MessagesSince(size_t index);

    void SendNumbers(const std::string &property, const std::vector<std::pair<std::string, double>> &values) {
        SendNumbersTo(Device, property, values);
    }
    void SendSwitchOn(const std::string &property, const std::string &element) {
        SendSwitchOnTo(Device, property, element);
    }
    void SendNumbersTo(const std::string &device, const std::string &property,
                       const std::vector<std::pair<std::string, double>> &values);
    void SendSwitchOnTo(const std::string &device, const std::string &property, const std::string &element);
    void SendTextValue(const std::string &property, const std::string &element, const std::string &text);

    // Simulation on (or left as it is), then CONNECT: the driver's answer,
    // Ok or Alert; Busy when none came.
    IPState Connect(bool simulation);
    // Connect answered Ok and the camera's CCD properties are defined.
    bool ConnectCamera(bool simulation);
    bool DisconnectCamera();

  protected:
    void newProperty(INDI::Property property) override;
    void removeProperty(INDI::Property property) override;
    void updateProperty(INDI::Property property) override;
    void newMessage(INDI::BaseDevice device, int messageId) override;

  private:
    void Record(INDI::Property property);
    static std::string Key(INDI::Property property);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, PropertySeen> properties_;
    std::map<std::string, std::vector<IPState>> history_;
    std::vector<std::vector<char>> blobs_;
    std::vector<std::string> messages_;
    bool open_ = false;
};

// The oracle the virtual camera writes: PGM P5, maxval 16383, 16-bit big-endian.
struct Image {
    long width = 0, height = 0;
    std::vector<uint16_t> pixels;
    std::map<std::string, std::string> keywords; // FITS header, values as cfitsio shows them
};

bool ReadOraclePgm(const std::filesystem::path &path, Image &image, std::string &error);
bool ReadFitsBlob(const std::vector<char> &blob, Image &image, std::string &error);

} // namespace corvane::indi::test
