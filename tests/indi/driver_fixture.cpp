/*
 * Gives each test its own indiserver and client, and turns INDI's asynchronous traffic into
 * blocking calls whose results can be asserted. Open fills server_ and client_, which the other
 * helpers then use, so it (or Start, which also connects the camera) must succeed first. Helpers
 * that send a request note how many updates or BLOBs have been seen, send, then wait for that
 * count to grow, so an old state is not taken for the new answer.
 */
#include "driver_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace corvane::indi::test {

std::string Difference(const Image &got, const Image &expected) {
    // Sizes are compared first because the loop indexes both pixel arrays with the same i.
    if (got.width != expected.width || got.height != expected.height)
        return "size " + std::to_string(got.width) + " x " + std::to_string(got.height) + ", expected " +
               std::to_string(expected.width) + " x " + std::to_string(expected.height);
    for (size_t i = 0; i < got.pixels.size(); ++i) {
        // Pixels are stored row by row: at width 768, index 770 is reported as (2, 1), counted
        // from 0.
        if (got.pixels[i] != expected.pixels[i])
            return "pixel (" + std::to_string(static_cast<long>(i) % got.width) + ", " +
                   std::to_string(static_cast<long>(i) / got.width) + ") is " +
                   std::to_string(got.pixels[i]) + ", the camera sent " + std::to_string(expected.pixels[i]);
    }
    return {};
}

int64_t ParseIsoMs(const std::string &text) {
    std::tm parts{};
    int millisecond = -1;
    char tail = 0;
    // A character after the milliseconds fills tail and makes the count 8, not 7. The length check
    // catches short fields, which sscanf would accept, such as a one-digit month.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millisecond, &tail) != 7 ||
        text.size() != 23)
        return -1;
    // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return static_cast<int64_t>(timegm(&parts)) * 1000 + millisecond;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string HoldAt(long pixel, const std::filesystem::path &home) {
    return harness::HoldAt(static_cast<uint64_t>(pixel), HeldFile(home));
}

std::filesystem::path HeldFile(const std::filesystem::path &home) {
    return home / "held";
}

void DriverSession::SetUp() {
    if (std::system("command -v indiserver >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "indiserver is not installed";
}

void DriverSession::TearDown() {
    // The client goes before the server it is connected to.
    client_.reset();
    server_.reset();
}

bool DriverSession::Open(const std::string &simSettings, const std::filesystem::path &home,
                         const std::vector<std::string> &extraDrivers,
                         const std::vector<std::string> &otherDevices) {
    client_.reset();
    // The new server is built before the assignment destroys an old one. A test that reopens on
    // the same home therefore moves the old server out and stops it first.
    server_ = std::make_unique<ServerProcess>(DriverPath, simSettings, home, extraDrivers);
    client_ = std::make_unique<TestClient>();
    if (!client_->Open(server_->Port(), otherDevices)) {
        ADD_FAILURE() << "no client connection to indiserver:\n" << server_->Log();
        return false;
    }
    // A client sends only to properties it knows.
    for (const char *property : {"CONNECTION", "SIMULATION", "CORVANE_PORT", "CORVANE_DELAYS"}) {
        if (!client_->WaitForDefined(property)) {
            ADD_FAILURE() << property << " is not defined:\n" << server_->Log();
            return false;
        }
    }
    return true;
}

bool DriverSession::Start(bool simulation, const std::string &simSettings,
                          const std::filesystem::path &home) {
    if (!Open(simSettings, home))
        return false;
    if (!client_->ConnectCamera(simulation)) {
        ADD_FAILURE() << "the camera did not connect; messages:\n" << Messages(0) << server_->Log();
        return false;
    }
    return true;
}

IPState DriverSession::Answer(const std::string &property, int before) {
    if (!client_->WaitFor([&] {
            const PropertySeen seen = client_->Seen(property);
            // Both conditions count: with before = 3, an Idle update 4 is passed over and an Ok
            // update 5 ends the wait.
            return seen.updates > before && (seen.state == IPS_OK || seen.state == IPS_ALERT);
        }))
        return IPS_BUSY;
    return client_->Seen(property).state;
}

IPState DriverSession::Set(const std::string &property, const Values &values) {
    // Counted before sending; otherwise a quick answer could already be in the count and the wait
    // would run out.
    const int before = client_->Updates(property);
    client_->SendNumbers(property, values);
    return Answer(property, before);
}

IPState DriverSession::SetText(const std::string &property, const std::string &element,
                               const std::string &text) {
    const int before = client_->Updates(property);
    client_->SendTextValue(property, element, text);
    return Answer(property, before);
}

bool DriverSession::SetDelays(double emptyingSeconds, double readingDelay) {
    // Both values go in one request, so one answer covers them; 0.25 s is sent as 250 ms.
    return Set("CORVANE_DELAYS",
               {{"EMPTYING_DELAY_MS", emptyingSeconds * 1000}, {"READING_DELAY", readingDelay}}) == IPS_OK;
}

bool DriverSession::Expose(double seconds, Image &image) {
    // The count is also the index of the next BLOB: with 2 already here, the new one is Blob(2).
    const size_t before = client_->BlobCount();
    client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", seconds}});
    if (!client_->WaitFor([&] { return client_->BlobCount() > before; })) {
        ADD_FAILURE() << "no image arrived; messages:\n" << Messages(0);
        return false;
    }
    // A missing Ok is recorded as a failure, but the image is still read; the return value speaks
    // only for the image.
    EXPECT_TRUE(client_->WaitForState("CCD_EXPOSURE", IPS_OK));
    std::string error;
    if (!ReadFitsBlob(client_->Blob(before), image, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    return true;
}

bool DriverSession::ReadoutBegun() {
    return client_->WaitFor([&] {
        const PropertySeen exposure = client_->Seen("CCD_EXPOSURE");
        // The count check keeps at() from throwing while the element has not been seen.
        return exposure.state == IPS_BUSY && exposure.numbers.count("CCD_EXPOSURE_VALUE") &&
               exposure.numbers.at("CCD_EXPOSURE_VALUE") == 0.0;
    });
}

Image DriverSession::Oracle() {
    Image oracle;
    std::string error;
    // Needs camera settings that write oracle.pgm in the server's home, as OracleSettings does.
    EXPECT_TRUE(ReadOraclePgm(server_->Home() / "oracle.pgm", oracle, error)) << error;
    return oracle;
}

std::string DriverSession::Messages(size_t since) {
    std::string all;
    for (const std::string &message : client_->MessagesSince(since))
        all += "  " + message + "\n";
    return all;
}

bool DriverSession::MessageArrives(size_t since, const std::string &text) {
    // The text is rebuilt on each check, so messages already received count too. Take since before
    // sending the request.
    return client_->WaitFor([&] { return Messages(since).find(text) != std::string::npos; });
}

void VirtualCameraSession::SetUp() {
    // A skip in the base SetUp returns only from that function, so the check below still runs.
    DriverSession::SetUp();
    if (!HaveVirtualCamera)
        GTEST_SKIP() << "libcorvane-sim is not built";
}

} // namespace corvane::indi::test
