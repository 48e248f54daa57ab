// The driver end to end: indiserver runs it, a real client drives it, the
// virtual camera (or the hardware library, where no camera answers) sits behind.
#include "indi_session.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <thread>

namespace corvane::indi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Values = std::vector<std::pair<std::string, double>>;

constexpr const char *DriverPath = CORVANE_INDI_DRIVER;
constexpr bool HaveVirtualCamera = CORVANE_HAVE_SIM;
constexpr const char *OracleSettings = "seed=7,oracle=@HOME@/oracle.pgm";

bool HaveIndiServer() {
    return std::system("command -v indiserver >/dev/null 2>&1") == 0;
}

// Empty when both images are the same size with the same pixels.
std::string Difference(const Image &got, const Image &expected) {
    if (got.width != expected.width || got.height != expected.height)
        return "size " + std::to_string(got.width) + " x " + std::to_string(got.height) + ", expected " +
               std::to_string(expected.width) + " x " + std::to_string(expected.height);
    for (size_t i = 0; i < got.pixels.size(); ++i) {
        if (got.pixels[i] != expected.pixels[i])
            return "pixel (" + std::to_string(static_cast<long>(i) % got.width) + ", " +
                   std::to_string(static_cast<long>(i) / got.width) + ") is " +
                   std::to_string(got.pixels[i]) + ", the camera sent " + std::to_string(expected.pixels[i]);
    }
    return {};
}

// "YYYY-MM-DDThh:mm:ss.sss" (UTC) as milliseconds since the epoch; -1 if malformed.
int64_t ParseIsoMs(const std::string &text) {
    std::tm parts{};
    int millisecond = -1;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millisecond, &tail) != 7 ||
        text.size() != 23)
        return -1;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&parts)) * 1000 + millisecond;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class DriverSession : public testing::Test {
  protected:
    void SetUp() override {
        if (!HaveIndiServer())
            GTEST_SKIP() << "indiserver is not installed";
    }

    // Starts a server and connects the camera; false (with a failure recorded) if that fails.
    bool Start(bool simulation, const std::string &simSettings = OracleSettings, const fs::path &home = {}) {
        client_.reset();
        server_ = std::make_unique<ServerProcess>(DriverPath, simSettings, home);
        client_ = std::make_unique<TestClient>();
        if (!client_->Open(server_->Port())) {
            ADD_FAILURE() << "no client connection to indiserver:\n" << server_->Log();
            return false;
        }
        if (!client_->ConnectCamera(simulation)) {
            ADD_FAILURE() << "the camera did not connect; messages:\n" << Messages(0) << server_->Log();
            return false;
        }
        return true;
    }

    bool SetDelays(double emptyingSeconds, double readingSettleReads) {
        return Set("CORVANE_DELAYS",
                   {{"EMPTYING_DELAY", emptyingSeconds}, {"READING_DELAY", readingSettleReads}}) == IPS_OK;
    }

    // Waits for the driver's answer to what was sent after `before` updates:
    // Ok or Alert. Updates still in flight from the connection come as Idle.
    IPState Answer(const std::string &property, int before) {
        if (!client_->WaitFor([&] {
                const PropertySeen seen = client_->Seen(property);
                return seen.updates > before && (seen.state == IPS_OK || seen.state == IPS_ALERT);
            }))
            return IPS_BUSY;
        return client_->Seen(property).state;
    }

    IPState Set(const std::string &property, const Values &values) {
        const int before = client_->Updates(property);
        client_->SendNumbers(property, values);
        return Answer(property, before);
    }

    IPState SetText(const std::string &property, const std::string &element, const std::string &text) {
        const int before = client_->Updates(property);
        client_->SendTextValue(property, element, text);
        return Answer(property, before);
    }

    // One exposure, through to the image BLOB and the exposure's Ok.
    bool Expose(double seconds, Image &image) {
        const size_t before = client_->BlobCount();
        client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", seconds}});
        if (!client_->WaitFor([&] { return client_->BlobCount() > before; })) {
            ADD_FAILURE() << "no image arrived; messages:\n" << Messages(0);
            return false;
        }
        EXPECT_TRUE(client_->WaitForState("CCD_EXPOSURE", IPS_OK));
        std::string error;
        if (!ReadFitsBlob(client_->Blob(before), image, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        return true;
    }

    Image Oracle() {
        Image oracle;
        std::string error;
        EXPECT_TRUE(ReadOraclePgm(server_->Home() / "oracle.pgm", oracle, error)) << error;
        return oracle;
    }

    std::string Messages(size_t since) {
        std::string all;
        for (const std::string &message : client_->MessagesSince(since))
            all += "  " + message + "\n";
        return all;
    }

    void TearDown() override {
        client_.reset();
        server_.reset();
    }

    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<TestClient> client_;
};

TEST_F(DriverSession, DescribesTheCameraToClients) {
    ASSERT_TRUE(Start(false, ""));
    // CCD_INFO is defined first and then filled in, a few values at a time.
    const std::map<std::string, double> expected = {{"CCD_MAX_X", 768},        {"CCD_MAX_Y", 512},
                                                    {"CCD_PIXEL_SIZE", 9.0},   {"CCD_PIXEL_SIZE_X", 9.0},
                                                    {"CCD_PIXEL_SIZE_Y", 9.0}, {"CCD_BITSPERPIXEL", 16}};
    EXPECT_TRUE(client_->WaitFor([&] { return client_->Seen("CCD_INFO").numbers == expected; }, 5s));
    for (const auto &[element, value] : client_->Seen("CCD_INFO").numbers)
        EXPECT_EQ(value, expected.at(element)) << element;
    for (const char *present :
         {"CCD_ABORT_EXPOSURE", "CCD_BINNING", "CCD_FRAME", "CORVANE_PORT", "CORVANE_DELAYS"})
        EXPECT_GT(client_->Updates(present), 0) << present;
    for (const char *absent : {"CCD_TEMPERATURE", "CCD_COOLER", "CCD_SHUTTER"})
        EXPECT_EQ(client_->Updates(absent), 0) << absent;
    EXPECT_EQ(client_->Seen("CORVANE_PORT").texts.at("ADDRESS"), "0x378");
}

// Setters touch no port, so the hardware library serves here without a camera.
TEST_F(DriverSession, RefusedValuesAlertAndKeepThePreviousOnes) {
    ASSERT_TRUE(Start(false, ""));
    ASSERT_EQ(Set("CCD_FRAME", {{"X", 10}, {"Y", 20}, {"WIDTH", 300}, {"HEIGHT", 200}}), IPS_OK);

    struct Refusal {
        const char *property;
        Values values;
    };
    const Refusal refusals[] = {
        {"CCD_FRAME", {{"X", -1}}},
        {"CCD_FRAME", {{"Y", -1}}},
        {"CCD_FRAME", {{"WIDTH", 1}}},
        {"CCD_FRAME", {{"HEIGHT", 1}}},
        {"CCD_FRAME", {{"X", 469}}},
        {"CCD_FRAME", {{"Y", 313}}},
        {"CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 769}, {"HEIGHT", 512}}},
        {"CCD_FRAME", {{"X", 10.5}}},
        {"CCD_BINNING", {{"HOR_BIN", 2}, {"VER_BIN", 1}}},
        {"CCD_BINNING", {{"HOR_BIN", 0}, {"VER_BIN", 0}}},
        {"CCD_BINNING", {{"HOR_BIN", 5}, {"VER_BIN", 5}}},
        {"CORVANE_DELAYS", {{"EMPTYING_DELAY", 0}}},
        {"CORVANE_DELAYS", {{"EMPTYING_DELAY", 61}}},
        {"CORVANE_DELAYS", {{"READING_DELAY", 0.5}}},
    };
    for (const Refusal &refusal : refusals) {
        const PropertySeen before = client_->Seen(refusal.property);
        const size_t messages = client_->MessageCount();
        EXPECT_EQ(Set(refusal.property, refusal.values), IPS_ALERT)
            << refusal.property << " " << refusal.values[0].first << "=" << refusal.values[0].second;
        EXPECT_EQ(client_->Seen(refusal.property).numbers, before.numbers) << refusal.property;
        EXPECT_TRUE(client_->WaitFor([&] { return client_->MessageCount() > messages; })) << refusal.property;
    }

    // A value taken after a refusal clears the Alert.
    EXPECT_EQ(Set("CCD_FRAME", {{"X", 468}}), IPS_OK);
    EXPECT_EQ(Set("CCD_BINNING", {{"HOR_BIN", 4}, {"VER_BIN", 4}}), IPS_OK);
    // At binning 4, a frame narrower than 4 pixels gives no image, and back.
    EXPECT_EQ(Set("CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 3}, {"HEIGHT", 10}}), IPS_ALERT);
    EXPECT_EQ(client_->Number("CCD_FRAME", "WIDTH"), 300);
    EXPECT_EQ(Set("CCD_BINNING", {{"HOR_BIN", 1}, {"VER_BIN", 1}}), IPS_OK);
    EXPECT_EQ(Set("CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 3}, {"HEIGHT", 10}}), IPS_OK);
    EXPECT_EQ(Set("CCD_BINNING", {{"HOR_BIN", 4}, {"VER_BIN", 4}}), IPS_ALERT);
    EXPECT_EQ(client_->Number("CCD_BINNING", "HOR_BIN"), 1);

    for (const char *address : {"0x10000", "lpt1", "0"}) {
        EXPECT_EQ(SetText("CORVANE_PORT", "ADDRESS", address), IPS_ALERT) << address;
        EXPECT_EQ(client_->Seen("CORVANE_PORT").texts.at("ADDRESS"), "0x378") << address;
    }
}

TEST_F(DriverSession, PortAndDelaysAreKeptInTheConfiguration) {
    ASSERT_TRUE(Start(false, ""));
    ASSERT_EQ(SetText("CORVANE_PORT", "ADDRESS", "632"), IPS_OK);
    EXPECT_EQ(client_->Seen("CORVANE_PORT").texts.at("ADDRESS"), "0x278");
    ASSERT_TRUE(SetDelays(0.25, 7));

    const fs::path home = server_->Home();
    auto first = std::move(server_);
    client_.reset();
    first->Stop();
    ASSERT_TRUE(Start(false, "", home));
    EXPECT_TRUE(client_->WaitFor([&] { return client_->Seen("CORVANE_PORT").texts["ADDRESS"] == "0x278"; }));
    EXPECT_TRUE(client_->WaitFor([&] {
        PropertySeen delays = client_->Seen("CORVANE_DELAYS");
        return delays.numbers["EMPTYING_DELAY"] == 0.25 && delays.numbers["READING_DELAY"] == 7;
    }));
    client_.reset();
    server_.reset();
    first.reset();
}

class VirtualCameraSession : public DriverSession {
  protected:
    void SetUp() override {
        DriverSession::SetUp();
        if (!HaveVirtualCamera)
            GTEST_SKIP() << "libcorvane-sim is not built";
    }
};

TEST_F(VirtualCameraSession, FullFrameArrivesAsTheCameraSentIt) {
    ASSERT_TRUE(Start(true));
    constexpr double EmptyingSeconds = 0.3;
    ASSERT_TRUE(SetDelays(EmptyingSeconds, 2));
    const int64_t sentMs = NowMs();
    Image image;
    ASSERT_TRUE(Expose(0.2, image));
    const int64_t receivedMs = NowMs();

    EXPECT_EQ(image.width, 768);
    EXPECT_EQ(image.height, 512);
    EXPECT_EQ(Difference(image, Oracle()), "");
    EXPECT_EQ(image.keywords["BITPIX"], "16");
    EXPECT_EQ(image.keywords["INSTRUME"], "Corvane 12 bits");
    // The plug-in stamps the start after the emptying delay, not when the
    // exposure was asked for.
    const int64_t beginMs = ParseIsoMs(image.keywords["DATE-OBS"]);
    ASSERT_GT(beginMs, 0) << image.keywords["DATE-OBS"];
    EXPECT_GE(beginMs, sentMs + static_cast<int64_t>(EmptyingSeconds * 1000) - 1)
        << image.keywords["DATE-OBS"];
    EXPECT_LE(beginMs, receivedMs) << image.keywords["DATE-OBS"];
}

TEST_F(VirtualCameraSession, BinnedSubframesAreTheCamerasImage) {
    ASSERT_TRUE(Start(true));
    ASSERT_TRUE(SetDelays(0.05, 2));
    struct Case {
        Values frame;
        int binning;
        long width, height;
    };
    const Case cases[] = {
        {{{"X", 100}, {"Y", 50}, {"WIDTH", 400}, {"HEIGHT", 300}}, 2, 200, 150},
        {{{"X", 1}, {"Y", 1}, {"WIDTH", 101}, {"HEIGHT", 11}}, 2, 50, 5},
        {{{"X", 0}, {"Y", 0}, {"WIDTH", 768}, {"HEIGHT", 512}}, 3, 256, 170},
        {{{"X", 764}, {"Y", 508}, {"WIDTH", 4}, {"HEIGHT", 4}}, 4, 1, 1},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(Set("CCD_BINNING", {{"HOR_BIN", 1}, {"VER_BIN", 1}}), IPS_OK);
        ASSERT_EQ(Set("CCD_FRAME", c.frame), IPS_OK);
        ASSERT_EQ(Set("CCD_BINNING", {{"HOR_BIN", double(c.binning)}, {"VER_BIN", double(c.binning)}}),
                  IPS_OK);
        // A refused frame leaves the camera's window as it was.
        ASSERT_EQ(Set("CCD_FRAME", {{"WIDTH", 1}}), IPS_ALERT);
        Image image;
        ASSERT_TRUE(Expose(0.2, image));
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(Difference(image, Oracle()), "") << "binning " << c.binning;
        EXPECT_EQ(image.keywords["XBINNING"], std::to_string(c.binning));
    }
}

// This camera's nibbles need three status reads to settle: fewer give wrong
// pixels, so the image shows whether the driver's reading delay reached it.
TEST_F(VirtualCameraSession, ReadingDelayReachesTheCamera) {
    ASSERT_TRUE(Start(true, "seed=7,settle=3,oracle=@HOME@/oracle.pgm"));
    ASSERT_EQ(Set("CCD_FRAME", {{"X", 200}, {"Y", 100}, {"WIDTH", 64}, {"HEIGHT", 48}}), IPS_OK);
    Image image;
    ASSERT_TRUE(SetDelays(0.05, 2));
    ASSERT_TRUE(Expose(0.1, image));
    EXPECT_NE(Difference(image, Oracle()), "");
    ASSERT_TRUE(SetDelays(0.05, 3));
    ASSERT_TRUE(Expose(0.1, image));
    EXPECT_EQ(Difference(image, Oracle()), "");
}

TEST_F(VirtualCameraSession, AbortDeliversNothingAndTheNextExposureIsNormal) {
    ASSERT_TRUE(Start(true));
    ASSERT_TRUE(SetDelays(0.05, 2));
    constexpr double LongSeconds = 2.0;
    const auto longStart = std::chrono::steady_clock::now();
    client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", LongSeconds}});
    ASSERT_TRUE(client_->WaitFor([&] {
        PropertySeen exposure = client_->Seen("CCD_EXPOSURE");
        return exposure.state == IPS_BUSY && exposure.numbers["CCD_EXPOSURE_VALUE"] < LongSeconds;
    })) << Messages(0);

    // Nothing the exposure depends on may change under it, and the refusal
    // comes at once: the abort below must still find the exposure running.
    EXPECT_EQ(Set("CCD_FRAME", {{"WIDTH", 100}}), IPS_ALERT);
    EXPECT_EQ(client_->Number("CCD_FRAME", "WIDTH"), 768);
    EXPECT_EQ(Set("CCD_BINNING", {{"HOR_BIN", 2}, {"VER_BIN", 2}}), IPS_ALERT);
    EXPECT_EQ(Set("CORVANE_DELAYS", {{"READING_DELAY", 5}}), IPS_ALERT);
    EXPECT_EQ(client_->Number("CORVANE_DELAYS", "READING_DELAY"), 2);
    EXPECT_EQ(SetText("CORVANE_PORT", "ADDRESS", "0x278"), IPS_ALERT);

    const int abortedAt = client_->Updates("CCD_EXPOSURE");
    client_->SendSwitchOn("CCD_ABORT_EXPOSURE", "ABORT");
    ASSERT_TRUE(client_->WaitForState("CCD_EXPOSURE", IPS_IDLE));
    EXPECT_EQ(client_->BlobCount(), 0u);

    Image image;
    ASSERT_TRUE(Expose(0.2, image));
    EXPECT_EQ(Difference(image, Oracle()), "");
    EXPECT_DOUBLE_EQ(std::stod(image.keywords["EXPTIME"]), 0.2);

    // Nothing of the aborted exposure comes later either.
    std::this_thread::sleep_until(longStart + std::chrono::duration<double>(LongSeconds + 1.0));
    EXPECT_EQ(client_->BlobCount(), 1u);
    const std::vector<IPState> states = client_->StatesSince("CCD_EXPOSURE", abortedAt);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), IPS_IDLE);
    for (IPState state : states)
        EXPECT_NE(state, IPS_ALERT);
    EXPECT_EQ(states.back(), IPS_OK);
}

struct FaultCase {
    const char *name;
    bool simulation;
    const char *simSettings;
    const char *driverPort; // null: the default 0x378
    const char *expected;   // in the exposure's message
};

class CameraFault : public DriverSession, public testing::WithParamInterface<FaultCase> {
  protected:
    void SetUp() override {
        DriverSession::SetUp();
        if (GetParam().simulation && !HaveVirtualCamera)
            GTEST_SKIP() << "libcorvane-sim is not built";
    }
};

TEST_P(CameraFault, AlertsNamingThePortAndTheDriverServesOn) {
    const FaultCase &c = GetParam();
    ASSERT_TRUE(Start(c.simulation, c.simSettings));
    ASSERT_TRUE(SetDelays(0.05, 2));
    if (c.driverPort != nullptr) {
        ASSERT_EQ(SetText("CORVANE_PORT", "ADDRESS", c.driverPort), IPS_OK);
    }
    const std::string port =
        std::string("parallel port ") + (c.driverPort != nullptr ? c.driverPort : "0x378");
    // The second attempt meets what the first left (an unplugged cable stays
    // unplugged): it too must end in an Alert that names the port.
    for (const std::string &expected : {std::string(c.expected), port}) {
        const size_t messages = client_->MessageCount();
        const int before = client_->Updates("CCD_EXPOSURE");
        client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 0.2}});
        ASSERT_EQ(Answer("CCD_EXPOSURE", before), IPS_ALERT) << expected;
        EXPECT_TRUE(client_->WaitFor([&] { return Messages(messages).find(expected) != std::string::npos; }))
            << "messages:\n"
            << Messages(messages);
    }
    EXPECT_EQ(client_->BlobCount(), 0u);
    EXPECT_EQ(Set("CCD_FRAME", {{"X", 8}, {"Y", 8}, {"WIDTH", 64}, {"HEIGHT", 64}}), IPS_OK);
}

INSTANTIATE_TEST_SUITE_P(Faults, CameraFault,
                         testing::Values(FaultCase{"HardwareWithoutPort", false, "", nullptr,
                                                   "No camera answered on parallel port 0x378"},
                                         FaultCase{"NoCamera", true, "fault=no-camera", nullptr,
                                                   "No camera answered on parallel port 0x378"},
                                         FaultCase{"CameraOnAnotherPort", true, "port=0x378", "0x278",
                                                   "No camera answered on parallel port 0x278"},
                                         FaultCase{"AckStuckLow", true, "fault=ack-stuck-low", nullptr,
                                                   "No camera answered on parallel port 0x378"},
                                         FaultCase{"StallMidFrame", true, "fault=stall-after:100", nullptr,
                                                   "Readout from the camera on parallel port 0x378 failed"},
                                         FaultCase{"UnpluggedMidFrame", true, "fault=unplug-at:5000", nullptr,
                                                   "Readout from the camera on parallel port 0x378 failed"}),
                         [](const testing::TestParamInfo<FaultCase> &param) { return param.param.name; });

} // namespace
} // namespace corvane::indi::test
