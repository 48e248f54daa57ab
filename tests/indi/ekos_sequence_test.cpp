// Capture sequences as Ekos sends them, through a real indiserver: for each
// job FITS_HEADER, CCD_BINNING, CCD_FRAME, CCD_CAPTURE_FORMAT, CCD_FRAME_TYPE
// and CCD_EXPOSURE, one after the other without waiting for the answers, and
// on to the next job whatever came back. Every job ends in the frame it asked
// for (size, binning, origin, type and pixels as the camera sent them) or in
// no frame and the reasons as driver messages.
#include "driver_fixture.h"

#include <ostream>

#include <optional>

namespace corvane::indi::test {
namespace {

using namespace std::chrono_literals;

struct FrameAsked {
    double x, y, width, height;
};

struct Job {
    const char *object; // FITS_HEADER's object: tells the jobs' files apart
    int binning;
    FrameAsked frame;
    const char *type; // CCD_FRAME_TYPE's element
    double seconds;
    // The image delivered, or (0 x 0) none.
    long width, height;
    std::vector<const char *> messages; // driver messages the job must bring
    bool abortDuringReadout = false;    // abort while the camera holds the readout; nothing is delivered
    // Once this driver message has come, the held readout is let go on.
    const char *releaseAfter = nullptr;
};

struct Sequence {
    const char *name;
    std::string simSettings;
    std::vector<Job> jobs;
};

void PrintTo(const Sequence &sequence, std::ostream *out) {
    *out << sequence.name;
}

constexpr FrameAsked Full{0, 0, 768, 512};

// IMAGETYP, and INDI's own FRAME, for a CCD_FRAME_TYPE element.
std::pair<std::string, std::string> ImageType(const char *element) {
    const std::string type = element;
    if (type == "FRAME_BIAS")
        return {"Bias Frame", "Bias"};
    if (type == "FRAME_DARK")
        return {"Dark Frame", "Dark"};
    if (type == "FRAME_FLAT")
        return {"Flat Frame", "Flat"};
    return {"Light Frame", "Light"};
}

class EkosSequence : public VirtualCameraSession, public ::testing::WithParamInterface<Sequence> {
  protected:
    void SendJob(const Job &job) {
        client_->SendTextValue("FITS_HEADER", "FITS_OBJECT", job.object);
        client_->SendNumbers("CCD_BINNING", {{"HOR_BIN", job.binning}, {"VER_BIN", job.binning}});
        client_->SendNumbers("CCD_FRAME", {{"X", job.frame.x},
                                           {"Y", job.frame.y},
                                           {"WIDTH", job.frame.width},
                                           {"HEIGHT", job.frame.height}});
        client_->SendSwitchOn("CCD_CAPTURE_FORMAT", "INDI_MONO");
        client_->SendSwitchOn("CCD_FRAME_TYPE", job.type);
        client_->SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", job.seconds}});
    }

    void CheckFrame(const Job &job, Image &image) {
        EXPECT_EQ(image.width, job.width);
        EXPECT_EQ(image.height, job.height);
        EXPECT_EQ(image.keywords["XBINNING"], std::to_string(job.binning));
        EXPECT_EQ(image.keywords["YBINNING"], std::to_string(job.binning));
        // INDI's frame is in unbinned pixels; the keywords are in binned ones.
        EXPECT_EQ(image.keywords["XORGSUBF"], std::to_string(static_cast<int>(job.frame.x) / job.binning));
        EXPECT_EQ(image.keywords["YORGSUBF"], std::to_string(static_cast<int>(job.frame.y) / job.binning));
        EXPECT_EQ(image.keywords["IMAGETYP"], ImageType(job.type).first);
        EXPECT_EQ(image.keywords["FRAME"], ImageType(job.type).second);
        EXPECT_EQ(image.keywords["OBJECT"], job.object);
        EXPECT_EQ(Difference(image, Oracle()), "");
        for (const char *property : {"CCD_BINNING", "CCD_FRAME", "CCD_FRAME_TYPE"})
            EXPECT_EQ(client_->Seen(property).state, IPS_OK) << property;
    }
};

TEST_P(EkosSequence, EachJobGetsItsFrameOrARefusalTheUserSees) {
    ASSERT_TRUE(Start(true, GetParam().simSettings));
    ASSERT_TRUE(SetDelays(0.05, 2));
    for (const Job &job : GetParam().jobs) {
        SCOPED_TRACE(job.object);
        const size_t blobs = client_->BlobCount();
        const size_t messages = client_->MessageCount();
        const int exposures = client_->Updates("CCD_EXPOSURE");
        SendJob(job);

        if (job.releaseAfter != nullptr) {
            EXPECT_TRUE(MessageArrives(messages, job.releaseAfter)) << "messages:\n" << Messages(messages);
            ReleaseReadout();
        }
        if (job.abortDuringReadout) {
            ASSERT_TRUE(ReadoutBegun()) << Messages(messages);
            ASSERT_TRUE(ReadoutHeld()) << Messages(messages);
            client_->SendSwitchOn("CCD_ABORT_EXPOSURE", "ABORT");
            ASSERT_TRUE(client_->WaitForState("CCD_EXPOSURE", IPS_IDLE));
        } else if (job.width == 0) {
            EXPECT_EQ(Answer("CCD_EXPOSURE", exposures), IPS_ALERT);
        } else {
            ASSERT_TRUE(client_->WaitFor([&] { return client_->BlobCount() > blobs; })) << Messages(messages);
            ASSERT_TRUE(client_->WaitForState("CCD_EXPOSURE", IPS_OK));
            Image image;
            std::string error;
            ASSERT_TRUE(ReadFitsBlob(client_->Blob(blobs), image, error)) << error;
            CheckFrame(job, image);
        }
        for (const char *message : job.messages)
            EXPECT_TRUE(MessageArrives(messages, message)) << "messages:\n" << Messages(messages);
        EXPECT_EQ(client_->BlobCount(), blobs + (job.width == 0 || job.abortDuringReadout ? 0 : 1));
    }
}

// The held readout: the camera stops the full frame's readout at pixel 1000
// until the next job has been told it waits, so that job always finds the
// camera still draining the aborted frame; its own 2 x 2 frame is never held.
const std::string HeldReadout = std::string(OracleSettings) + "," + HoldAt(1000);

INSTANTIATE_TEST_SUITE_P(
    Sequences, EkosSequence,
    ::testing::Values(
        Sequence{"SubframeThenFullFrameBinnedFour",
                 OracleSettings,
                 {
                     {"subframe", 1, {100, 50, 200, 100}, "FRAME_LIGHT", 0.1, 200, 100, {}},
                     {"full binned 4", 4, Full, "FRAME_LIGHT", 0.1, 192, 128, {}},
                 }},
        Sequence{
            "BinningFourAfterATwoByTwoSubframe",
            OracleSettings,
            {
                {"2 x 2", 1, {10, 10, 2, 2}, "FRAME_LIGHT", 0.1, 2, 2, {}},
                {"full binned 4", 4, Full, "FRAME_LIGHT", 0.1, 192, 128, {}},
                {"2 x 2 binned 4",
                 4,
                 {10, 10, 2, 2},
                 "FRAME_LIGHT",
                 0.1,
                 0,
                 0,
                 {"Exposure refused: window columns 11..12, rows 11..12 with binning 4 refused: the camera "
                  "takes a window of at least 4 x 4 pixels at binning 4"}},
                {"2 x 2 binned 2", 2, {10, 10, 2, 2}, "FRAME_LIGHT", 0.1, 1, 1, {}},
            }},
        Sequence{"FrameOffTheSensorThenAValidOne",
                 OracleSettings,
                 {
                     {"off the sensor",
                      1,
                      {700, 0, 768, 512},
                      "FRAME_LIGHT",
                      0.1,
                      0,
                      0,
                      {"Frame X=700, Y=0, 768 x 512: window columns 701..1468, rows 1..512 refused",
                       "Exposure refused: the last frame asked for was not taken"}},
                     {"one pixel",
                      1,
                      {5, 5, 1, 1},
                      "FRAME_LIGHT",
                      0.1,
                      0,
                      0,
                      {"at least 2 x 2 pixels", "Exposure refused: the last frame asked for was not taken"}},
                     {"on the sensor", 1, {700, 0, 68, 512}, "FRAME_LIGHT", 0.1, 68, 512, {}},
                 }},
        Sequence{"AbortDuringASlowReadoutThenATwoByTwoJob",
                 HeldReadout,
                 {
                     {"aborted", 1, Full, "FRAME_LIGHT", 0.05, 0, 0, {"Exposure aborted"}, true},
                     // Its settings and exposure are taken at once; the frame
                     // waits for the camera, and says so.
                     {"after the abort",
                      1,
                      {300, 200, 2, 2},
                      "FRAME_LIGHT",
                      0.1,
                      2,
                      2,
                      {"still finishing the aborted readout", "The camera is free: the exposure has begun"},
                      false,
                      "still finishing the aborted readout"},
                 }},
        Sequence{"BiasDarkAndFlatFrames",
                 OracleSettings,
                 {
                     {"bias", 2, Full, "FRAME_BIAS", 0.003, 384, 256, {}},
                     {"dark", 2, Full, "FRAME_DARK", 0.3, 384, 256, {}},
                     {"flat", 2, {64, 32, 256, 128}, "FRAME_FLAT", 0.1, 128, 64, {}},
                     {"light", 1, {64, 32, 256, 128}, "FRAME_LIGHT", 0.1, 256, 128, {}},
                 }}),
    [](const ::testing::TestParamInfo<Sequence> &param) { return param.param.name; });

} // namespace
} // namespace corvane::indi::test
