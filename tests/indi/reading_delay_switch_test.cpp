// CORVANE_FIND_READING_DELAY end to end: indiserver runs the driver on the
// virtual camera, whose nibbles need a given number of status reads to settle.
// The search's table arrives as driver messages, the count it recommends
// becomes the driver's reading delay and stays in its configuration, and a
// frame read with it is the camera's own. An exposure and a search exclude
// each other; an abort or a disconnection stops the search and leaves the
// delay as it was.
#include "driver_fixture.h"
#include "temp_dir.h"

#include <regex>
#include <sstream>
#include <thread>

namespace corvane::indi::test {
namespace {

using namespace std::chrono_literals;

constexpr const char *Search = "CORVANE_FIND_READING_DELAY";
// A search takes a few dozen small frames; a generous guard against a hang.
constexpr std::chrono::seconds SearchWait{90};
// Each of the search's 64 x 64-pixel frames is held at pixel 1000 until the
// test lets it go on, so the search is still running while a client answers
// what it saw of it; the tests' own frames (768 pixels at most) are never held.
const std::string HeldSearchFrames = "seed=7,settle=2,oracle=@HOME@/oracle.pgm," + HoldAt(1000);

class FindReadingDelaySwitch : public VirtualCameraSession {
  protected:
    // Presses FIND; true once the search has begun (the switch Busy).
    bool Press() {
        const int before = client_->Updates(Search);
        client_->SendSwitchOn(Search, "FIND");
        return client_->WaitFor([&] {
            const PropertySeen seen = client_->Seen(Search);
            return seen.updates > before && seen.state != IPS_IDLE;
        }) && client_->Seen(Search).state == IPS_BUSY;
    }
    // The search's end: Ok, Alert or Idle (Busy when none came).
    IPState End() {
        if (!client_->WaitFor([&] { return client_->Seen(Search).state != IPS_BUSY; }, SearchWait))
            return IPS_BUSY;
        return client_->Seen(Search).state;
    }
    // The driver's messages since `since`, one a line without their time and
    // level, a long one's pieces ("... " onwards) joined again.
    std::string Said(size_t since) {
        std::string said;
        for (const std::string &message : client_->MessagesSince(since)) {
            const size_t tag = message.find("] ");
            const std::string text = tag == std::string::npos ? message : message.substr(tag + 2);
            if (text.rfind("... ", 0) == 0)
                said += " " + text.substr(4);
            else
                said += (said.empty() ? "" : "\n") + text;
        }
        return said;
    }
    bool SaidArrives(size_t since, const std::string &text) {
        return client_->WaitFor([&] { return Said(since).find(text) != std::string::npos; });
    }
    double ReadingDelay() { return client_->Number("CORVANE_DELAYS", "READING_DELAY"); }
    // Asks for an exposure and waits for the driver's answer (Busy when taken).
    IPState AskExposure(double seconds) {
        const int before = client_->Updates("CCD_EXPOSURE");
        client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", seconds}});
        if (!client_->WaitForUpdate("CCD_EXPOSURE", before))
            return IPS_IDLE;
        return client_->Seen("CCD_EXPOSURE").state;
    }
};

struct LatencyCase {
    const char *name;
    int settle;      // status reads the camera's nibbles need
    int recommended; // with the margin: settle + max(1, settle / 2 rounded up)
};

void PrintTo(const LatencyCase &c, std::ostream *out) {
    *out << c.name;
}

class ReadingDelayFound : public FindReadingDelaySwitch, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(ReadingDelayFound, IsSetKeptInTheConfigurationAndReadsTheCamerasImage) {
    const LatencyCase &c = GetParam();
    corvane::testing::TempDir home;
    const std::string camera = "seed=7,settle=" + std::to_string(c.settle) + ",oracle=@HOME@/oracle.pgm";
    ASSERT_TRUE(Start(true, camera, home.Path()));
    ASSERT_TRUE(SetDelays(0.05, 1));
    ASSERT_TRUE(client_->WaitForDefined(Search)) << Messages(0);
    ASSERT_EQ(Set("CCD_FRAME", {{"X", 200}, {"Y", 100}, {"WIDTH", 64}, {"HEIGHT", 48}}), IPS_OK);
    Image image;
    ASSERT_TRUE(Expose(0.05, image));
    EXPECT_NE(Difference(image, Oracle()), "") << "one settle read is too few for this camera";

    const size_t messages = client_->MessageCount();
    ASSERT_TRUE(Press()) << Messages(messages);
    ASSERT_EQ(End(), IPS_OK) << Messages(messages);
    EXPECT_EQ(ReadingDelay(), c.recommended);
    EXPECT_EQ(client_->Number("CORVANE_DELAYS", "EMPTYING_DELAY_MS"), 50);
    EXPECT_EQ(client_->Seen("CORVANE_DELAYS").state, IPS_OK);
    EXPECT_FALSE(client_->Seen(Search).switches["FIND"]);

    // The table, as corvane-capture prints it: every count below the
    // camera's differs, every count from it on matches, none past the one
    // recommended is tried.
    const std::string said = Said(messages);
    EXPECT_NE(said.find("Finding the reading delay on port 0x378: window 353,225,416,288, binning 1"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("\nsettle reads    median    spread"), std::string::npos) << said;
    const std::regex row(R"(^ +(\d+) +[-0-9.]+ +[-0-9.]+ +\d+ +\d+ +\d+  (matches|differs|reference).*)");
    std::vector<int> tried;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, row) || match[2] == "reference")
            continue;
        tried.push_back(std::stoi(match[1]));
        EXPECT_EQ(match[2] == "matches", tried.back() >= c.settle) << line;
    }
    std::vector<int> expected(static_cast<size_t>(c.recommended));
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<int>(i) + 1;
    EXPECT_EQ(tried, expected) << said;
    EXPECT_NE(said.find("Reading-delay search done: reading delay: " + std::to_string(c.recommended) +
                        " settle reads"),
              std::string::npos)
        << said;

    // The next frame is read with it: the camera's own pixels.
    ASSERT_TRUE(Expose(0.05, image));
    EXPECT_EQ(Difference(image, Oracle()), "");
    EXPECT_EQ(image.keywords["READDLY"], std::to_string(c.recommended));

    // And the next start of the driver finds it in its configuration.
    client_.reset();
    server_.reset();
    ASSERT_TRUE(Open(camera, home.Path()));
    EXPECT_TRUE(client_->WaitFor([&] { return ReadingDelay() == c.recommended; }))
        << "READING_DELAY " << ReadingDelay();
    client_.reset();
    server_.reset();
}

INSTANTIATE_TEST_SUITE_P(Latencies, ReadingDelayFound,
                         ::testing::Values(LatencyCase{"TwoReads", 2, 3}, LatencyCase{"FiveReads", 5, 8}),
                         [](const ::testing::TestParamInfo<LatencyCase> &param) { return param.param.name; });

// A search is not started under an exposure; while it runs, no exposure is
// taken and the delays and port it reads with stay; frame and binning, which
// it does not use, are taken for the next exposure. An abort stops it, and
// the reading delay stays as it was.
TEST_F(FindReadingDelaySwitch, ExcludesExposuresAndStopsAtAnAbort) {
    ASSERT_TRUE(Start(true, HeldSearchFrames));
    ASSERT_TRUE(SetDelays(0.05, 2));
    ASSERT_TRUE(client_->WaitForDefined(Search));

    size_t messages = client_->MessageCount();
    ASSERT_EQ(AskExposure(60), IPS_BUSY) << Messages(messages);
    int before = client_->Updates(Search);
    client_->SendSwitchOn(Search, "FIND");
    EXPECT_EQ(Answer(Search, before), IPS_ALERT);
    EXPECT_TRUE(MessageArrives(messages, "Reading-delay search refused: an exposure is in progress"))
        << Messages(messages);
    client_->SendSwitchOn("CCD_ABORT_EXPOSURE", "ABORT");
    ASSERT_TRUE(client_->WaitForState("CCD_EXPOSURE", IPS_IDLE));

    messages = client_->MessageCount();
    ASSERT_TRUE(Press()) << Messages(messages);
    // Its first frame is held: the search runs until the test lets it go on.
    ASSERT_TRUE(ReadoutHeld()) << Messages(messages);
    const char *running = "the reading delay is being searched for";
    EXPECT_EQ(AskExposure(0.1), IPS_ALERT);
    EXPECT_TRUE(MessageArrives(messages, std::string("Exposure refused: ") + running)) << Messages(messages);
    EXPECT_EQ(Set("CORVANE_DELAYS", {{"READING_DELAY", 4}}), IPS_ALERT);
    EXPECT_TRUE(MessageArrives(messages, std::string("reads refused: ") + running)) << Messages(messages);
    EXPECT_EQ(SetText("CORVANE_PORT", "ADDRESS", "0x278"), IPS_ALERT);
    EXPECT_TRUE(MessageArrives(messages, std::string("Port 0x278 refused: ") + running))
        << Messages(messages);
    client_->SendSwitchOn(Search, "FIND");
    EXPECT_TRUE(
        MessageArrives(messages, "Reading-delay search refused: the reading delay is being searched for"))
        << Messages(messages);
    EXPECT_EQ(client_->Seen(Search).state, IPS_BUSY);
    EXPECT_EQ(Set("CCD_FRAME", {{"X", 300}, {"Y", 200}, {"WIDTH", 40}, {"HEIGHT", 30}}), IPS_OK);
    EXPECT_EQ(Set("CCD_BINNING", {{"HOR_BIN", 2}, {"VER_BIN", 2}}), IPS_OK);

    // The search ends the frame it is taking.
    client_->SendSwitchOn("CCD_ABORT_EXPOSURE", "ABORT");
    EXPECT_TRUE(
        MessageArrives(messages, "Reading-delay search stopping: the camera ends the frame it is taking"))
        << Messages(messages);
    ReleaseReadout();
    EXPECT_EQ(End(), IPS_IDLE) << Messages(messages);
    EXPECT_TRUE(MessageArrives(messages, "Reading-delay search stopped: the reading delay stays 2."))
        << Messages(messages);
    EXPECT_FALSE(client_->Seen(Search).switches["FIND"]);
    EXPECT_EQ(ReadingDelay(), 2);

    // The refused values are sent again; the frame and binning taken during
    // the search are the next frame's.
    ASSERT_TRUE(SetDelays(0.05, 2));
    ASSERT_EQ(SetText("CORVANE_PORT", "ADDRESS", "0x378"), IPS_OK);
    Image image;
    ASSERT_TRUE(Expose(0.05, image)) << Messages(messages);
    EXPECT_EQ(image.width, 20);
    EXPECT_EQ(image.height, 15);
    EXPECT_EQ(image.keywords["XBINNING"], "2");
    EXPECT_EQ(Difference(image, Oracle()), "");
}

// An exposure asked for at once after the abort is taken: it waits for the
// search's last frame to drain (and says so) and then comes with the
// settings in force when it was asked for.
TEST_F(FindReadingDelaySwitch, AnExposureAskedForAfterTheAbortIsTaken) {
    ASSERT_TRUE(Start(true, HeldSearchFrames));
    ASSERT_TRUE(SetDelays(0.05, 2));
    ASSERT_TRUE(client_->WaitForDefined(Search));
    ASSERT_EQ(Set("CCD_FRAME", {{"X", 8}, {"Y", 16}, {"WIDTH", 32}, {"HEIGHT", 24}}), IPS_OK);
    const size_t messages = client_->MessageCount();
    ASSERT_TRUE(Press()) << Messages(messages);
    // The two reference frames go on; the third, the first count tried, is
    // held. The table's header comes after the reference frames.
    for (int reference = 0; reference < 2; ++reference) {
        ASSERT_TRUE(ReadoutHeld()) << Messages(messages);
        ReleaseReadout();
    }
    ASSERT_TRUE(ReadoutHeld()) << Messages(messages);
    ASSERT_TRUE(MessageArrives(messages, "settle reads    median")) << Messages(messages);

    client_->SendSwitchOn("CCD_ABORT_EXPOSURE", "ABORT");
    const size_t blobs = client_->BlobCount();
    client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 0.05}});
    EXPECT_TRUE(MessageArrives(messages, "still finishing the reading-delay search's last frame"))
        << Messages(messages);
    ReleaseReadout();
    ASSERT_TRUE(client_->WaitFor([&] { return client_->BlobCount() > blobs; }, SearchWait))
        << Messages(messages);
    EXPECT_TRUE(client_->WaitForState("CCD_EXPOSURE", IPS_OK));
    EXPECT_EQ(End(), IPS_IDLE);
    Image image;
    std::string error;
    ASSERT_TRUE(ReadFitsBlob(client_->Blob(blobs), image, error)) << error;
    EXPECT_EQ(image.width, 32);
    EXPECT_EQ(image.height, 24);
    EXPECT_EQ(Difference(image, Oracle()), "");
    EXPECT_EQ(ReadingDelay(), 2);

    // The search's frame in flight drains before the exposure begins.
    const std::string said = Messages(messages);
    const size_t stopped = said.find("Reading-delay search stopped");
    ASSERT_NE(stopped, std::string::npos) << said;
    const size_t waiting = said.find("still finishing the reading-delay search's last frame");
    const size_t began = said.find("The camera is free: the exposure has begun.");
    ASSERT_NE(waiting, std::string::npos) << said;
    EXPECT_LT(waiting, stopped) << said;
    EXPECT_LT(stopped, began) << said;
    EXPECT_NE(began, std::string::npos) << said;
    EXPECT_EQ(said.find("Exposure refused"), std::string::npos) << said;
}

// A disconnection stops the search; connecting again is refused while its
// last frame drains and possible once it has, and the reading delay is the
// one from before.
TEST_F(FindReadingDelaySwitch, StopsAtADisconnection) {
    ASSERT_TRUE(Start(true, HeldSearchFrames));
    ASSERT_TRUE(SetDelays(0.05, 2));
    ASSERT_TRUE(client_->WaitForDefined(Search));
    const size_t messages = client_->MessageCount();
    ASSERT_TRUE(Press()) << Messages(messages);
    ASSERT_TRUE(ReadoutHeld()) << Messages(messages);
    ASSERT_TRUE(client_->DisconnectCamera());
    EXPECT_TRUE(MessageArrives(messages, "Reading-delay search stopped by the disconnection"))
        << Messages(messages);
    EXPECT_TRUE(client_->WaitFor([&] { return client_->Seen(Search).deleted; }));
    const size_t refused = client_->MessageCount();
    EXPECT_EQ(client_->Connect(true), IPS_ALERT);
    EXPECT_TRUE(MessageArrives(refused, "Connection refused: the camera is still finishing the readout"))
        << Messages(refused);
    ReleaseReadout();
    EXPECT_TRUE(client_->WaitFor(
        [&] {
            std::this_thread::sleep_for(200ms);
            return client_->Connect(true) == IPS_OK;
        },
        SearchWait))
        << Messages(messages);
    EXPECT_TRUE(client_->WaitFor([&] {
        const PropertySeen search = client_->Seen(Search);
        return !search.deleted && search.state == IPS_IDLE;
    }));
    EXPECT_EQ(ReadingDelay(), 2);
    EXPECT_EQ(Messages(messages).find("Reading-delay search done"), std::string::npos) << Messages(messages);
    ASSERT_EQ(Set("CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 16}, {"HEIGHT", 16}}), IPS_OK);
    Image image;
    ASSERT_TRUE(Expose(0.01, image)) << Messages(messages);
    EXPECT_EQ(Difference(image, Oracle()), "");
}

// A camera that stops sending pixels gives the search no reference: it fails
// with the reason, and the reading delay stays.
TEST_F(FindReadingDelaySwitch, FailsWithTheReasonAndLeavesTheDelay) {
    ASSERT_TRUE(Start(true, "seed=7,fault=stall-after:100"));
    ASSERT_TRUE(SetDelays(0.05, 2));
    ASSERT_TRUE(client_->WaitForDefined(Search));
    const size_t messages = client_->MessageCount();
    ASSERT_TRUE(Press()) << Messages(messages);
    EXPECT_EQ(End(), IPS_ALERT) << Messages(messages);
    EXPECT_TRUE(MessageArrives(messages,
                               "Reading-delay search failed: the frame at the reference count of 100 "
                               "settle reads failed: the readout on port 0x378 stopped after"))
        << Messages(messages);
    EXPECT_TRUE(MessageArrives(messages, "Reading delay unchanged: it stays 2 settle reads."))
        << Messages(messages);
    EXPECT_EQ(ReadingDelay(), 2);
}

} // namespace
} // namespace corvane::indi::test
