// The driver end to end: indiserver runs it, a real client drives it, the
// virtual camera (or the hardware library, where no camera answers) sits behind.
#include "driver_fixture.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <regex>
#include <thread>

namespace corvane::indi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ConnectCase {
    const char *name;
    bool simulation;
    const char *simSettings;
    const char *driverPort; // null: the default 0x378
    const char *expected;   // in the refusal's message
};

void PrintTo(const ConnectCase &c, std::ostream *out) {
    *out << c.name;
}

class ConnectionRefused : public DriverSession, public ::testing::WithParamInterface<ConnectCase> {
  protected:
    void SetUp() override {
        DriverSession::SetUp();
        if (GetParam().simulation && !HaveVirtualCamera)
            GTEST_SKIP() << "libcorvane-sim is not built";
    }
};

// CONNECT probes the camera, in simulation too: with no camera the client is
// told so, and nothing of the camera is offered.
TEST_P(ConnectionRefused, WithTheProbesMessageNamingThePort) {
    const ConnectCase &c = GetParam();
    ASSERT_TRUE(Open(c.simSettings));
    if (c.driverPort != nullptr) {
        ASSERT_EQ(SetText("CORVANE_PORT", "ADDRESS", c.driverPort), IPS_OK);
    }
    EXPECT_EQ(client_->Connect(c.simulation), IPS_ALERT) << Messages(0);
    EXPECT_TRUE(MessageArrives(0, c.expected)) << "messages:\n" << Messages(0);
    EXPECT_TRUE(MessageArrives(0, "check that the camera is connected and powered")) << Messages(0);
    EXPECT_FALSE(client_->Seen("CONNECTION").switches["CONNECT"]);
    EXPECT_EQ(client_->Updates("CCD_EXPOSURE"), 0);
    if (c.simulation) {
        // The same driver connects once the camera answers where it looks.
        ASSERT_EQ(SetText("CORVANE_PORT", "ADDRESS", "0x378"), IPS_OK);
        if (std::string(c.simSettings).find("fault") == std::string::npos) {
            EXPECT_TRUE(client_->ConnectCamera(true)) << Messages(0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    NoCamera, ConnectionRefused,
    ::testing::Values(ConnectCase{"HardwareWithoutPort", false, "", nullptr,
                                  "no camera answering on port 0x378"},
                      ConnectCase{"SimulatedCameraAbsent", true, "fault=no-camera", nullptr,
                                  "Connection refused: no camera answering on port 0x378"},
                      ConnectCase{"CameraOnAnotherPort", true, "port=0x378", "0x278",
                                  "Connection refused: no camera answering on port 0x278"},
                      ConnectCase{"AckStuckLow", true, "fault=ack-stuck-low", nullptr,
                                  "no camera answering on port 0x378"}),
    [](const ::testing::TestParamInfo<ConnectCase> &param) { return param.param.name; });

TEST_F(VirtualCameraSession, DescribesTheCameraAndWhatItTakes) {
    ASSERT_TRUE(Start(true));
    EXPECT_TRUE(MessageArrives(0, "Camera found on port 0x378"));
    // CCD_INFO is defined first and then filled in, a few values at a time.
    const std::map<std::string, double> expected = {{"CCD_MAX_X", 768},        {"CCD_MAX_Y", 512},
                                                    {"CCD_PIXEL_SIZE", 9.0},   {"CCD_PIXEL_SIZE_X", 9.0},
                                                    {"CCD_PIXEL_SIZE_Y", 9.0}, {"CCD_BITSPERPIXEL", 16}};
    EXPECT_TRUE(client_->WaitFor([&] { return client_->Seen("CCD_INFO").numbers == expected; }));
    for (const auto &[element, value] : client_->Seen("CCD_INFO").numbers)
        EXPECT_EQ(value, expected.at(element)) << element;

    // Clients offer only what the camera takes: at least 2 x 2 pixels on the
    // 768 x 512 sensor, binning 1 to 4, exposures of whole 3 ms ticks.
    const std::map<std::string, std::map<std::string, Limits>> limits = {
        {"CCD_FRAME",
         {{"X", {0, 766, 1}}, {"Y", {0, 510, 1}}, {"WIDTH", {2, 768, 1}}, {"HEIGHT", {2, 512, 1}}}},
        {"CCD_BINNING", {{"HOR_BIN", {1, 4, 1}}, {"VER_BIN", {1, 4, 1}}}},
        {"CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", {0.003, 50331.645, 0.003}}}},
    };
    // INDI sends limits with 6 significant digits, and no step after a change.
    const auto near = [](double seen, double wanted) { return std::abs(seen - wanted) <= 1e-5 * wanted; };
    for (const auto &[property, elements] : limits) {
        const auto match = [&] {
            const PropertySeen seen = client_->Seen(property);
            for (const auto &[element, wanted] : elements) {
                const auto found = seen.limits.find(element);
                if (found == seen.limits.end() || !near(found->second.min, wanted.min) ||
                    !near(found->second.max, wanted.max))
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(client_->WaitFor(match)) << property;
        for (const auto &[element, seen] : client_->Seen(property).limits)
            EXPECT_TRUE(near(seen.min, elements.at(element).min) && near(seen.max, elements.at(element).max))
                << property << "." << element << " " << seen.min << ".." << seen.max;
    }
    for (const char *present :
         {"CCD_ABORT_EXPOSURE", "CCD_BINNING", "CCD_FRAME", "CORVANE_PORT", "CORVANE_DELAYS"})
        EXPECT_GT(client_->Updates(present), 0) << present;
    for (const char *absent : {"CCD_TEMPERATURE", "CCD_COOLER", "CCD_SHUTTER"})
        EXPECT_EQ(client_->Updates(absent), 0) << absent;
    // Fast exposure would start frames from the FITS writer's thread: withdrawn.
    EXPECT_TRUE(client_->WaitFor([&] {
        const PropertySeen fast = client_->Seen("CCD_FAST_TOGGLE");
        return fast.updates == 0 || fast.deleted;
    }));
    EXPECT_EQ(client_->Seen("CORVANE_PORT").texts.at("ADDRESS"), "0x378");

    // Images go out as FITS, with the camera's keywords, never as the bare buffer.
    const size_t messages = client_->MessageCount();
    const int formats = client_->Updates("CCD_TRANSFER_FORMAT");
    client_->SendSwitchOn("CCD_TRANSFER_FORMAT", "FORMAT_NATIVE");
    EXPECT_EQ(Answer("CCD_TRANSFER_FORMAT", formats), IPS_ALERT);
    EXPECT_TRUE(client_->Seen("CCD_TRANSFER_FORMAT").switches["FORMAT_FITS"]);
    EXPECT_TRUE(MessageArrives(messages, "refused: the camera's images go out as FITS"))
        << Messages(messages);
}

// Each setting is judged on its own: one the camera cannot take is refused
// with a driver message in the session's words and the previous value stays;
// the next exposure is refused too, since it would not be the frame asked for.
TEST_F(VirtualCameraSession, ASettingRefusedIsToldAndNoFrameIsTakenWithoutIt) {
    ASSERT_TRUE(Start(true));
    ASSERT_TRUE(SetDelays(0.05, 2));
    ASSERT_EQ(Set("CCD_FRAME", {{"X", 10}, {"Y", 20}, {"WIDTH", 300}, {"HEIGHT", 200}}), IPS_OK);

    struct Refusal {
        const char *property;
        Values values;
        const char *message;
    };
    const char *offSensor = "refused: the camera takes columns 1..768 and rows 1..512";
    const Refusal refusals[] = {
        {"CCD_FRAME", {{"X", -1}}, offSensor},
        {"CCD_FRAME", {{"Y", -1}}, offSensor},
        {"CCD_FRAME", {{"WIDTH", 1}}, "at least 2 x 2 pixels"},
        {"CCD_FRAME", {{"HEIGHT", 1}}, "at least 2 x 2 pixels"},
        {"CCD_FRAME", {{"X", 469}}, "Frame X=469, Y=20, 300 x 200: window columns 470..769"},
        {"CCD_FRAME", {{"Y", 313}}, offSensor},
        {"CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 769}, {"HEIGHT", 512}}, offSensor},
        {"CCD_FRAME", {{"X", 10.5}}, "the camera takes whole pixels"},
        {"CCD_BINNING", {{"HOR_BIN", 2}, {"VER_BIN", 1}}, "the same factor in x and y"},
        {"CCD_BINNING",
         {{"HOR_BIN", 0}, {"VER_BIN", 0}},
         "Binning 0 refused: the camera takes binning 1, 2, 3, 4"},
        {"CCD_BINNING", {{"HOR_BIN", 5}, {"VER_BIN", 5}}, "Binning 5 refused"},
        {"CORVANE_DELAYS", {{"EMPTYING_DELAY_MS", 0}}, "Emptying delay 0 ms refused"},
        {"CORVANE_DELAYS", {{"EMPTYING_DELAY_MS", 60001}}, "1 to 60000"},
        {"CORVANE_DELAYS", {{"EMPTYING_DELAY_MS", 12.5}}, "the camera takes whole milliseconds"},
        {"CORVANE_DELAYS", {{"READING_DELAY", 0.4}}, "Reading delay 0.4 refused"},
        {"CORVANE_DELAYS", {{"READING_DELAY", 1001}}, "1 to 1000 settle reads"},
    };
    const std::map<std::string, Values> taken = {
        {"CCD_FRAME", {{"X", 10}, {"Y", 20}, {"WIDTH", 300}, {"HEIGHT", 200}}},
        {"CCD_BINNING", {{"HOR_BIN", 1}, {"VER_BIN", 1}}},
        {"CORVANE_DELAYS", {{"EMPTYING_DELAY_MS", 50}, {"READING_DELAY", 2}}},
    };
    for (const Refusal &refusal : refusals) {
        const PropertySeen before = client_->Seen(refusal.property);
        const size_t messages = client_->MessageCount();
        EXPECT_EQ(Set(refusal.property, refusal.values), IPS_ALERT)
            << refusal.property << " " << refusal.values[0].first << "=" << refusal.values[0].second;
        EXPECT_EQ(client_->Seen(refusal.property).numbers, before.numbers) << refusal.property;
        EXPECT_TRUE(MessageArrives(messages, refusal.message)) << "messages:\n" << Messages(messages);

        // The exposure is refused with a message of its own: the setting's
        // refusal, with the value it echoes, is not said again.
        const size_t asked = client_->MessageCount();
        const int exposures = client_->Updates("CCD_EXPOSURE");
        client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 0.1}});
        EXPECT_EQ(Answer("CCD_EXPOSURE", exposures), IPS_ALERT) << refusal.message;
        EXPECT_TRUE(MessageArrives(asked, "Exposure refused: the last")) << Messages(asked);
        EXPECT_TRUE(MessageArrives(asked, "Send one the camera takes")) << Messages(asked);
        EXPECT_EQ(Messages(asked).find(refusal.message), std::string::npos) << Messages(asked);
        // A value taken clears the Alert, and with it the refusal of exposures.
        EXPECT_EQ(Set(refusal.property, taken.at(refusal.property)), IPS_OK) << refusal.property;
    }
    EXPECT_EQ(client_->BlobCount(), 0u);

    for (const char *address : {"0x10000", "0xFFFE", "lpt1", "0"}) {
        const size_t messages = client_->MessageCount();
        EXPECT_EQ(SetText("CORVANE_PORT", "ADDRESS", address), IPS_ALERT) << address;
        EXPECT_EQ(client_->Seen("CORVANE_PORT").texts.at("ADDRESS"), "0x378") << address;
        EXPECT_TRUE(MessageArrives(messages, "a base address from 0x1 to 0xFFFD")) << Messages(messages);
    }
    EXPECT_EQ(SetText("CORVANE_PORT", "ADDRESS", "888"), IPS_OK);

    // Out-of-range exposures are the camera's refusal too, and take nothing.
    for (double seconds : {0.001, 60000.0}) {
        const size_t messages = client_->MessageCount();
        const int exposures = client_->Updates("CCD_EXPOSURE");
        client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", seconds}});
        EXPECT_EQ(Answer("CCD_EXPOSURE", exposures), IPS_ALERT) << seconds;
        EXPECT_TRUE(MessageArrives(messages, "refused: the camera takes 0.003 s (one tick) to 50331.645 s"))
            << Messages(messages);
    }
    Image image;
    ASSERT_TRUE(Expose(0.1, image));
    EXPECT_EQ(image.width, 300);
    EXPECT_EQ(Difference(image, Oracle()), "");
}

TEST_F(DriverSession, PortAndDelaysAreKeptInTheConfiguration) {
    ASSERT_TRUE(Open(""));
    ASSERT_EQ(SetText("CORVANE_PORT", "ADDRESS", "632"), IPS_OK);
    EXPECT_EQ(client_->Seen("CORVANE_PORT").texts.at("ADDRESS"), "0x278");
    ASSERT_TRUE(SetDelays(0.25, 7));

    const fs::path home = server_->Home();
    auto first = std::move(server_);
    client_.reset();
    first->Stop();
    ASSERT_TRUE(Open("", home));
    EXPECT_TRUE(client_->WaitFor([&] { return client_->Seen("CORVANE_PORT").texts["ADDRESS"] == "0x278"; }));
    EXPECT_TRUE(client_->WaitFor([&] {
        PropertySeen delays = client_->Seen("CORVANE_DELAYS");
        return delays.numbers["EMPTYING_DELAY_MS"] == 250 && delays.numbers["READING_DELAY"] == 7;
    }));
    client_.reset();
    server_.reset();
    first.reset();
}

// A refusal is the answer to one request: neither a reconnection nor a saved
// configuration brings its Alert back, and a saved frame and binning that
// only together give no image are both restored (the exposure then says so).
TEST_F(VirtualCameraSession, NoAlertComesBackAfterAReconnectionOrFromTheSavedConfiguration) {
    ASSERT_TRUE(Start(true));
    ASSERT_EQ(Set("CCD_FRAME", {{"X", 10}, {"Y", 10}, {"WIDTH", 2}, {"HEIGHT", 2}}), IPS_OK);
    ASSERT_EQ(Set("CCD_BINNING", {{"HOR_BIN", 4}, {"VER_BIN", 4}}), IPS_OK);
    ASSERT_EQ(Set("CCD_FRAME", {{"WIDTH", 1}}), IPS_ALERT);
    ASSERT_EQ(Set("CCD_BINNING", {{"HOR_BIN", 9}, {"VER_BIN", 9}}), IPS_ALERT);
    client_->SendSwitchOn("CONFIG_PROCESS", "CONFIG_SAVE");
    ASSERT_TRUE(client_->WaitForState("CONFIG_PROCESS", IPS_OK));

    const auto noAlert = [&](const char *when) {
        for (const char *property : {"CCD_FRAME", "CCD_BINNING", "CCD_EXPOSURE", "CORVANE_DELAYS"})
            EXPECT_NE(client_->Seen(property).state, IPS_ALERT) << property << " " << when;
    };
    ASSERT_TRUE(client_->DisconnectCamera());
    ASSERT_TRUE(client_->ConnectCamera(true)) << Messages(0);
    noAlert("after reconnecting");

    const fs::path home = server_->Home();
    auto first = std::move(server_);
    client_.reset();
    first->Stop();
    ASSERT_TRUE(Start(true, OracleSettings, home));
    client_->SendSwitchOn("CONFIG_PROCESS", "CONFIG_LOAD");
    ASSERT_TRUE(client_->WaitFor([&] {
        return client_->Seen("CCD_FRAME").numbers["WIDTH"] == 2 &&
               client_->Seen("CCD_BINNING").numbers["HOR_BIN"] == 4;
    })) << Messages(0);
    noAlert("after loading the configuration");

    const size_t messages = client_->MessageCount();
    const int exposures = client_->Updates("CCD_EXPOSURE");
    client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 0.1}});
    EXPECT_EQ(Answer("CCD_EXPOSURE", exposures), IPS_ALERT);
    EXPECT_TRUE(
        MessageArrives(messages, "with binning 4 refused: the camera takes a window of at least 4 x 4"))
        << Messages(messages);
    client_.reset();
    server_.reset();
    first.reset();
}

// A configuration saved by hand (or by another version) with values the
// camera does not take: each is a warning, the defaults stay, nothing is Alert.
TEST_F(VirtualCameraSession, SavedValuesTheCameraDoesNotTakeAreWarningsNotAlerts) {
    corvane::testing::TempDir home;
    std::filesystem::create_directories(home.Path() / ".indi");
    std::ofstream(home.Path() / ".indi" / "Corvane 12 bits_config.xml")
        << "<INDIDriver>\n"
           "<newNumberVector device='Corvane 12 bits' name='CCD_FRAME'>\n"
           "  <oneNumber name='X'>700</oneNumber><oneNumber name='Y'>0</oneNumber>\n"
           "  <oneNumber name='WIDTH'>768</oneNumber><oneNumber name='HEIGHT'>512</oneNumber>\n"
           "</newNumberVector>\n"
           "<newNumberVector device='Corvane 12 bits' name='CORVANE_DELAYS'>\n"
           "  <oneNumber name='EMPTYING_DELAY_MS'>100</oneNumber><oneNumber "
           "name='READING_DELAY'>5000</oneNumber>\n"
           "</newNumberVector>\n"
           "<newTextVector device='Corvane 12 bits' name='CORVANE_PORT'>\n"
           "  <oneText name='ADDRESS'>lpt1</oneText>\n"
           "</newTextVector>\n"
           "</INDIDriver>\n";
    ASSERT_TRUE(Start(true, OracleSettings, home.Path()));
    client_->SendSwitchOn("CONFIG_PROCESS", "CONFIG_LOAD");
    for (const char *warning : {"A saved value was not taken: reading delay 5000 refused",
                                "A saved value was not taken: port", "A saved value was not taken: frame"})
        EXPECT_TRUE(MessageArrives(0, warning)) << "messages:\n" << Messages(0);
    for (const char *property : {"CCD_FRAME", "CORVANE_DELAYS", "CORVANE_PORT"})
        EXPECT_NE(client_->Seen(property).state, IPS_ALERT) << property;
    EXPECT_EQ(client_->Seen("CORVANE_PORT").texts["ADDRESS"], "0x378");
    EXPECT_EQ(client_->Number("CORVANE_DELAYS", "READING_DELAY"), 2);
    Image image;
    ASSERT_TRUE(Expose(0.05, image));
    EXPECT_EQ(image.width, 768);
    client_.reset();
    server_.reset();
}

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
    // 0.2 s is 66.67 ticks of 3 ms: the camera counts 67.
    EXPECT_DOUBLE_EQ(std::stod(image.keywords["EXPTIME"]), 0.201);
    // The plug-in stamps the start after the emptying delay, not when the
    // exposure was asked for; the exposure ends EXPTIME later, the readout after.
    const int64_t beginMs = ParseIsoMs(image.keywords["DATE-OBS"]);
    const int64_t endMs = ParseIsoMs(image.keywords["DATE-END"]);
    const int64_t readEndMs = ParseIsoMs(image.keywords["READEND"]);
    ASSERT_GT(beginMs, 0) << image.keywords["DATE-OBS"];
    EXPECT_GE(beginMs, sentMs + static_cast<int64_t>(EmptyingSeconds * 1000) - 1)
        << image.keywords["DATE-OBS"];
    EXPECT_EQ(endMs - beginMs, 201) << image.keywords["DATE-END"];
    EXPECT_GE(readEndMs, endMs) << image.keywords["READEND"];
    EXPECT_LE(readEndMs, receivedMs) << image.keywords["READEND"];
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
    EXPECT_EQ(image.keywords["READDLY"], "3");
}

// The exposure lasts an hour: however slow the machine, only the abort ends
// it, so everything below finds it running until then.
TEST_F(VirtualCameraSession, AbortDeliversNothingAndTheNextExposureIsNormal) {
    ASSERT_TRUE(Start(true));
    ASSERT_TRUE(SetDelays(0.05, 2));
    constexpr double LongSeconds = 3600.0;
    client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", LongSeconds}});
    ASSERT_TRUE(client_->WaitFor([&] {
        PropertySeen exposure = client_->Seen("CCD_EXPOSURE");
        return exposure.state == IPS_BUSY && exposure.numbers["CCD_EXPOSURE_VALUE"] < LongSeconds;
    })) << Messages(0);

    // Nothing the exposure depends on may change under it, and the refusal
    // comes at once, as a message: the abort below must still find the
    // exposure running.
    const size_t messages = client_->MessageCount();
    EXPECT_EQ(Set("CCD_FRAME", {{"WIDTH", 100}}), IPS_ALERT);
    EXPECT_EQ(client_->Number("CCD_FRAME", "WIDTH"), 768);
    EXPECT_EQ(Set("CCD_BINNING", {{"HOR_BIN", 2}, {"VER_BIN", 2}}), IPS_ALERT);
    EXPECT_EQ(Set("CORVANE_DELAYS", {{"READING_DELAY", 5}}), IPS_ALERT);
    EXPECT_EQ(client_->Number("CORVANE_DELAYS", "READING_DELAY"), 2);
    EXPECT_EQ(SetText("CORVANE_PORT", "ADDRESS", "0x278"), IPS_ALERT);
    const int types = client_->Updates("CCD_FRAME_TYPE");
    client_->SendSwitchOn("CCD_FRAME_TYPE", "FRAME_DARK");
    EXPECT_EQ(Answer("CCD_FRAME_TYPE", types), IPS_ALERT);
    EXPECT_TRUE(client_->Seen("CCD_FRAME_TYPE").switches["FRAME_LIGHT"]);
    EXPECT_TRUE(MessageArrives(messages, "Frame type refused: an exposure is in progress; abort it or wait "
                                         "for its image. Send it again then"));

    const int abortedAt = client_->Updates("CCD_EXPOSURE");
    client_->SendSwitchOn("CCD_ABORT_EXPOSURE", "ABORT");
    ASSERT_TRUE(client_->WaitForState("CCD_EXPOSURE", IPS_IDLE));
    EXPECT_EQ(client_->BlobCount(), 0u);
    EXPECT_TRUE(MessageArrives(messages, "Exposure aborted"));
    // A countdown already on its way may come before the answer; none after it.
    std::vector<IPState> abortAnswer = client_->StatesSince("CCD_EXPOSURE", abortedAt);
    abortAnswer.erase(abortAnswer.begin(), std::find(abortAnswer.begin(), abortAnswer.end(), IPS_IDLE));
    EXPECT_EQ(std::count(abortAnswer.begin(), abortAnswer.end(), IPS_IDLE), std::ssize(abortAnswer));

    // The refused values were never taken, so the next exposure would not be
    // the frame last asked for: it is refused until they are sent again, and
    // since they were good values, it says so.
    const size_t asked = client_->MessageCount();
    const int exposures = client_->Updates("CCD_EXPOSURE");
    client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 0.2}});
    EXPECT_EQ(Answer("CCD_EXPOSURE", exposures), IPS_ALERT);
    EXPECT_TRUE(MessageArrives(asked, "Exposure refused: the last")) << Messages(asked);
    EXPECT_TRUE(MessageArrives(asked, "Send it again, then ask for the exposure")) << Messages(asked);
    EXPECT_EQ(Messages(asked).find("the camera takes"), std::string::npos) << Messages(asked);
    ASSERT_EQ(Set("CCD_FRAME", {{"WIDTH", 100}}), IPS_OK);
    ASSERT_EQ(Set("CCD_BINNING", {{"HOR_BIN", 2}, {"VER_BIN", 2}}), IPS_OK);
    ASSERT_EQ(Set("CORVANE_DELAYS", {{"READING_DELAY", 2}}), IPS_OK);
    ASSERT_EQ(SetText("CORVANE_PORT", "ADDRESS", "0x378"), IPS_OK);
    const int typesNow = client_->Updates("CCD_FRAME_TYPE");
    client_->SendSwitchOn("CCD_FRAME_TYPE", "FRAME_DARK");
    ASSERT_EQ(Answer("CCD_FRAME_TYPE", typesNow), IPS_OK);
    const int takenAt = client_->Updates("CCD_EXPOSURE");
    Image image;
    ASSERT_TRUE(Expose(0.2, image));
    EXPECT_EQ(image.width, 50);
    EXPECT_EQ(image.height, 256);
    EXPECT_EQ(image.keywords["IMAGETYP"], "Dark Frame");
    EXPECT_EQ(image.keywords["FRAME"], "Dark");
    EXPECT_EQ(Difference(image, Oracle()), "");
    EXPECT_DOUBLE_EQ(std::stod(image.keywords["EXPTIME"]), 0.201);

    // Nothing of the aborted exposure comes later either: the session takes
    // frames in order, so it was done with the aborted one before this one
    // began, and it sent nothing else.
    EXPECT_EQ(client_->BlobCount(), 1u);
    const std::vector<IPState> states = client_->StatesSince("CCD_EXPOSURE", takenAt);
    ASSERT_FALSE(states.empty());
    for (IPState state : states)
        EXPECT_NE(state, IPS_ALERT);
    EXPECT_EQ(states.back(), IPS_OK);
}

// A disconnection during a readout is answered at once; the readout still
// runs on the camera, so connecting again is refused, at once too, until it
// is over. (The camera holds the full frame's readout at pixel 10000 until
// the refusal has come; the 64 x 48 frame after it is never held.)
TEST_F(VirtualCameraSession, DisconnectingDuringAReadoutIsAnsweredAndReconnectingSaysWhenToTryAgain) {
    ASSERT_TRUE(Start(true, "seed=7," + HoldAt(10000)));
    ASSERT_TRUE(SetDelays(0.05, 2));
    client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 0.01}});
    ASSERT_TRUE(ReadoutBegun()) << Messages(0);
    ASSERT_TRUE(ReadoutHeld()) << Messages(0);
    ASSERT_TRUE(client_->DisconnectCamera());
    const size_t messages = client_->MessageCount();
    EXPECT_EQ(client_->Connect(true), IPS_ALERT);
    // The time left is estimated from the rows read so far, so a slow machine
    // may refuse before there is an estimate to give.
    EXPECT_TRUE(MessageArrives(
        messages, "Connection refused: the camera is still finishing the readout it was told to abort"))
        << Messages(messages);
    ReleaseReadout();
    EXPECT_TRUE(client_->WaitFor([&] {
        std::this_thread::sleep_for(200ms);
        return client_->Connect(true) == IPS_OK;
    })) << Messages(messages);
    EXPECT_EQ(client_->BlobCount(), 0u);
    ASSERT_EQ(Set("CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 64}, {"HEIGHT", 48}}), IPS_OK);
    Image image;
    ASSERT_TRUE(Expose(0.01, image));
    EXPECT_EQ(image.width, 64);
}

// indiserver closing the driver's input ends it through exit(): with a
// readout running, the session is closed first (the virtual camera, a library
// loaded after the driver began, would otherwise go under it), and the driver
// ends with INDI's own status for a closed input. The camera holds the
// readout at pixel 10000 until the driver has seen its input close.
TEST_F(VirtualCameraSession, EndsCleanlyWhenItsInputClosesDuringAReadout) {
    corvane::testing::TempDir home;
    const fs::path held = HeldFile(home.Path());
    const fs::path errors = home.Path() / "driver-stderr.txt";
    const std::string camera = "seed=7," + HoldAt(10000, home.Path());
    int input[2], output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        const int log = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0)
            dup2(log, STDERR_FILENO);
        setenv("HOME", home.Path().c_str(), 1);
        setenv("CORVANE_SIM", camera.c_str(), 1);
        // A sanitizer's report must not pass for INDI's status 1.
        const char *sanitizer = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(sanitizer != nullptr ? sanitizer : "") + ":exitcode=86").c_str(),
               1);
        execl(DriverPath.c_str(), DriverPath.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    close(input[0]);
    close(output[1]);
    const auto errorText = [&] {
        std::ifstream in(errors);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // What the driver says, read as it comes, so that it never blocks on a full pipe.
    std::string said;
    bool talking = true; // until the driver's output closes: it has ended
    const auto listen = [&] {
        pollfd readable{output[0], POLLIN, 0};
        if (poll(&readable, 1, 10) > 0) {
            char bytes[4096];
            const ssize_t got = read(output[0], bytes, sizeof bytes);
            if (got > 0)
                said.append(bytes, static_cast<size_t>(got));
            talking = got > 0;
        }
        if (!talking)
            std::this_thread::sleep_for(10ms);
    };
    const auto guard = [] { return std::chrono::steady_clock::now() + 60s; };
    const auto stopDriver = [&] {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(input[1]);
        close(output[0]);
    };

    const std::string device = "device='Corvane 12 bits'";
    const std::string requests =
        "<getProperties version='1.7'/>"
        "<newSwitchVector " +
        device +
        " name='SIMULATION'><oneSwitch name='ENABLE'>On</oneSwitch></newSwitchVector>"
        "<newSwitchVector " +
        device +
        " name='CONNECTION'><oneSwitch name='CONNECT'>On</oneSwitch></newSwitchVector>"
        "<newNumberVector " +
        device +
        " name='CCD_EXPOSURE'><oneNumber name='CCD_EXPOSURE_VALUE'>0.01</oneNumber>"
        "</newNumberVector>";
    ASSERT_EQ(write(input[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));

    // The countdown reaches 0 when the readout begins; the camera then holds it.
    const std::regex readingOut("name='CCD_EXPOSURE_VALUE'>\\s*0\\s*<");
    for (const auto until = guard(); talking && !(std::regex_search(said, readingOut) && fs::exists(held)) &&
                                     std::chrono::steady_clock::now() < until;)
        listen();
    if (!std::regex_search(said, readingOut) || !fs::exists(held)) {
        stopDriver();
        FAIL() << "no held readout; the driver said:\n"
               << said.substr(said.size() > 2000 ? said.size() - 2000 : 0) << errorText();
    }
    close(input[1]);

    // INDI's driver says so on its error output when its input has closed,
    // just before it exits: the readout is let go on only then.
    for (const auto until = guard(); talking && errorText().find(": EOF") == std::string::npos &&
                                     std::chrono::steady_clock::now() < until;)
        listen();
    harness::ReleaseHold(held);

    int status = 0;
    for (const auto until = guard(); waitpid(pid, &status, WNOHANG) == 0;) {
        listen();
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(output[0]);
            FAIL() << "the driver did not end:\n" << errorText();
        }
    }
    close(output[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                   << "\n"
                                   << errorText();
    EXPECT_EQ(WEXITSTATUS(status), 1) << errorText();
}

struct FaultCase {
    const char *name;
    const char *simSettings;
};

void PrintTo(const FaultCase &c, std::ostream *out) {
    *out << c.name;
}

class ReadoutFault : public VirtualCameraSession, public ::testing::WithParamInterface<FaultCase> {};

// The probe at CONNECT reads a few pixels; these faults strike later, in a frame.
TEST_P(ReadoutFault, AlertsWithTheSessionsMessageAndTheDriverServesOn) {
    ASSERT_TRUE(Start(true, GetParam().simSettings));
    ASSERT_TRUE(SetDelays(0.05, 2));
    // The second attempt meets what the first left (an unplugged cable stays
    // unplugged): it too must end in an Alert with a message.
    for (const char *expected :
         {"Exposure failed: the readout on port 0x378 stopped after", "Exposure failed:"}) {
        const size_t messages = client_->MessageCount();
        const int before = client_->Updates("CCD_EXPOSURE");
        client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 0.2}});
        ASSERT_EQ(Answer("CCD_EXPOSURE", before), IPS_ALERT) << expected;
        EXPECT_TRUE(MessageArrives(messages, expected)) << "messages:\n" << Messages(messages);
    }
    EXPECT_EQ(client_->BlobCount(), 0u);
    EXPECT_EQ(Set("CCD_FRAME", {{"X", 8}, {"Y", 8}, {"WIDTH", 64}, {"HEIGHT", 64}}), IPS_OK);
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadoutFault,
                         ::testing::Values(FaultCase{"StallMidFrame", "fault=stall-after:100"},
                                           FaultCase{"UnpluggedMidFrame", "fault=unplug-at:5000"}),
                         [](const ::testing::TestParamInfo<FaultCase> &param) { return param.param.name; });

struct MountCase {
    const char *name;
    bool mountRunning;    // the telescope simulator runs in the same server and is connected
    const char *named;    // ACTIVE_TELESCOPE as the client sets it; null: left as it is
    const char *telescop; // TELESCOP written; null: none
};

void PrintTo(const MountCase &c, std::ostream *out) {
    *out << c.name;
}

class TelescopeName : public VirtualCameraSession, public ::testing::WithParamInterface<MountCase> {};

// The driver writes a telescope only when the mount it was told of answered.
TEST_P(TelescopeName, IsWrittenOnlyWhenTheNamedMountAnswers) {
    const MountCase &c = GetParam();
    if (c.mountRunning && std::system("command -v indi_simulator_telescope >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "indi_simulator_telescope is not installed";
    ASSERT_TRUE(Open(OracleSettings, {},
                     c.mountRunning ? std::vector<std::string>{"indi_simulator_telescope"}
                                    : std::vector<std::string>{}));
    ASSERT_TRUE(client_->ConnectCamera(true)) << Messages(0);
    ASSERT_TRUE(SetDelays(0.05, 2));
    ASSERT_EQ(Set("CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 16}, {"HEIGHT", 16}}), IPS_OK);
    if (c.named != nullptr) {
        ASSERT_EQ(SetText("ACTIVE_DEVICES", "ACTIVE_TELESCOPE", c.named), IPS_OK);
    }
    if (c.mountRunning) {
        const std::string port = std::to_string(server_->Port());
        const std::string connect =
            "indi_setprop -p " + port + " \"Telescope Simulator.CONNECTION.CONNECT=On\"";
        ASSERT_EQ(std::system(connect.c_str()), 0);
        // The mount defines its coordinates once connected. The server hands
        // them to the driver, which snoops them, as it hands them to this
        // other client: once they are here, the exposure asked for next
        // reaches the driver after them.
        const std::string coordinates =
            "indi_getprop -p " + port + " -t 60 \"Telescope Simulator.EQUATORIAL_EOD_COORD.RA\" >/dev/null";
        ASSERT_EQ(std::system(coordinates.c_str()), 0);
    }
    Image image;
    ASSERT_TRUE(Expose(0.05, image));
    if (c.telescop != nullptr) {
        EXPECT_EQ(image.keywords["TELESCOP"], c.telescop);
    } else {
        EXPECT_EQ(image.keywords.count("TELESCOP"), 0u) << image.keywords["TELESCOP"];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, TelescopeName,
    ::testing::Values(MountCase{"NoMountByDefault", false, nullptr, nullptr},
                      MountCase{"NamedMountNotRunning", false, "Telescope Simulator", nullptr},
                      MountCase{"NamedMountAnswering", true, "Telescope Simulator", "Telescope Simulator"}),
    [](const ::testing::TestParamInfo<MountCase> &param) { return param.param.name; });

} // namespace
} // namespace corvane::indi::test
