// The same settings through both host tools, corvane-capture and the INDI
// driver, give the same camera keywords: both write the one list from host/.
#include "driver_fixture.h"

#include <ostream>

#include <fstream>
#include <iterator>

namespace corvane::indi::test {
namespace {

const std::string CapturePath = harness::BuiltProgram(CORVANE_CAPTURE);
const std::string SimLibrary = harness::BuiltProgram(CORVANE_SIM_LIBRARY);

// Makes a path one word for the shell, spaces included; the text must hold no single quote of its
// own.
std::string Quoted(const std::string &text) {
    return "'" + text + "'";
}

// Keywords whose values are the settings and the camera: the same in both files.
const char *const SameValue[] = {"NAXIS1",  "NAXIS2",   "EXPTIME",  "IMAGETYP", "INSTRUME", "ROWORDER",
                                 "TIMESYS", "BUNIT",    "SATURATE", "XBINNING", "YBINNING", "XPIXSZ",
                                 "YPIXSZ",  "XORGSUBF", "YORGSUBF", "CAMPORT",  "EMPTYDLY", "READDLY"};
// The dates: each tool's own frame, so the same form and the same spans.
const char *const Dates[] = {"DATE-OBS", "DATE-END", "READEND"};

// The same settings written twice, once for each tool, and they have to agree. The capture window
// counts from 1 and includes both ends, while the INDI frame counts from 0 and gives a size:
// --window 101,51,500,350 is X 100, Y 50, width 500 - 101 + 1 = 400 and height 350 - 51 + 1 = 300.
struct ToolCase {
    const char *name;
    const char *captureArguments;
    Values frame;
    int binning;
    const char *type; // CCD_FRAME_TYPE's element
    double seconds;
    const char *port;
    double emptyingSeconds, readingDelay;
};

// GoogleTest finds this by its name and shows the case's name in its output.
void PrintTo(const ToolCase &c, std::ostream *out) {
    *out << c.name;
}

class BothTools : public VirtualCameraSession, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(BothTools, WriteTheSameCameraKeywords) {
    const ToolCase &c = GetParam();
    // The virtual camera is put on the case's port, and the driver is given that address before it
    // connects, as connecting looks for the camera there.
    ASSERT_TRUE(Open("seed=7,port=" + std::string(c.port)));
    ASSERT_EQ(SetText("CORVANE_PORT", "ADDRESS", c.port), IPS_OK);
    ASSERT_TRUE(client_->ConnectCamera(true)) << Messages(0);
    ASSERT_TRUE(SetDelays(c.emptyingSeconds, c.readingDelay));
    ASSERT_EQ(Set("CCD_FRAME", c.frame), IPS_OK);
    // The frame stays in unbinned pixels: 400 x 300 binned 2 x 2 gives an image of 200 x 150.
    ASSERT_EQ(Set("CCD_BINNING", {{"HOR_BIN", c.binning}, {"VER_BIN", c.binning}}), IPS_OK);
    client_->SendSwitchOn("CCD_FRAME_TYPE", c.type);
    ASSERT_TRUE(client_->WaitFor([&] { return client_->Seen("CCD_FRAME_TYPE").switches[c.type]; }));
    Image indi;
    ASSERT_TRUE(Expose(c.seconds, indi));

    const std::filesystem::path file = server_->Home() / "capture.fits";
    // The assignment in front sets CORVANE_SIM for this one command, with the driver's seed and
    // port. The numbers go through std::to_string, so a reading delay of 3 is passed as 3.000000.
    const std::string command =
        "CORVANE_SIM='seed=7,port=" + std::string(c.port) + "' " + Quoted(CapturePath) +
        " --quiet --plugin " + Quoted(SimLibrary) + " --port " + c.port + " --exposure " +
        std::to_string(c.seconds) + " --bin " + std::to_string(c.binning) + " --emptying-delay " +
        std::to_string(c.emptyingSeconds) + " --reading-delay " + std::to_string(c.readingDelay) + " " +
        c.captureArguments + " --output " + Quoted(file.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(file, std::ios::binary);
    // Read whole, so that the same FITS reader parses the file and the driver's BLOB.
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Image capture;
    std::string error;
    ASSERT_TRUE(ReadFitsBlob(bytes, capture, error)) << error;

    for (const char *keyword : SameValue) {
        // Checked first because operator[] yields an empty string for a missing keyword: one
        // absent from both files would otherwise compare as equal.
        ASSERT_EQ(capture.keywords.count(keyword), 1u) << keyword << " missing from corvane-capture's file";
        EXPECT_EQ(indi.keywords[keyword], capture.keywords[keyword]) << keyword;
    }
    for (const char *keyword : Dates) {
        // The two frames are taken at different moments, so the dates are not compared, only
        // required to parse.
        EXPECT_GT(ParseIsoMs(capture.keywords[keyword]), 0) << keyword << " " << capture.keywords[keyword];
        EXPECT_GT(ParseIsoMs(indi.keywords[keyword]), 0) << keyword << " " << indi.keywords[keyword];
    }
    const auto span = [](Image &image) {
        return ParseIsoMs(image.keywords["DATE-END"]) - ParseIsoMs(image.keywords["DATE-OBS"]);
    };
    // The spans must agree to the millisecond, with no tolerance, although the frames were taken
    // one after the other.
    EXPECT_EQ(span(indi), span(capture));
}

// The two cases differ in every setting, the port included, so a keyword that ignored its setting
// in one tool would show in at least one of them.
INSTANTIATE_TEST_SUITE_P(Settings, BothTools,
                         ::testing::Values(ToolCase{"BinnedDarkSubframe",
                                                    "--window 101,51,500,350 --type dark",
                                                    {{"X", 100}, {"Y", 50}, {"WIDTH", 400}, {"HEIGHT", 300}},
                                                    2,
                                                    "FRAME_DARK",
                                                    0.25,
                                                    "0x278",
                                                    0.05,
                                                    3},
                                           ToolCase{"FullFlat",
                                                    "--type flat",
                                                    {{"X", 0}, {"Y", 0}, {"WIDTH", 768}, {"HEIGHT", 512}},
                                                    1,
                                                    "FRAME_FLAT",
                                                    0.1,
                                                    "0x378",
                                                    0.1,
                                                    2}),
                         [](const ::testing::TestParamInfo<ToolCase> &param) { return param.param.name; });

} // namespace
} // namespace corvane::indi::test
