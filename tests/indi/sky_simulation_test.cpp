// The driver in simulation tells the virtual camera what each frame is
// (through its side channel): a dark or a bias asked through INDI is taken
// with the camera covered, a light shows the stars.
#include "driver_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvane::indi::test {
namespace {

// The Pleiades at 300 mm, where a second's light holds hundreds of bright pixels.
constexpr const char *SkySettings =
    "seed=7,oracle=@HOME@/oracle.pgm,sky-state=@HOME@/sky-state,ra=56.75,dec=24.12,focal-length=300";

long Bright(const Image &image) {
    return std::count_if(image.pixels.begin(), image.pixels.end(), [](uint16_t v) { return v > 300; });
}

TEST_F(VirtualCameraSession, DarksAndBiasesAskedThroughIndiHaveNoStars) {
    ASSERT_TRUE(Start(true, SkySettings));
    ASSERT_TRUE(SetDelays(0.05, 2));
    Image light;
    ASSERT_TRUE(Expose(1.0, light));
    EXPECT_EQ(light.keywords["FRAME"], "Light");
    EXPECT_GT(Bright(light), 300) << "no stars in the light";
    EXPECT_EQ(Difference(light, Oracle()), "");

    struct Case {
        const char *element, *frame, *state;
    };
    for (const Case &c : {Case{"FRAME_DARK", "Dark", "type=dark"}, Case{"FRAME_BIAS", "Bias", "type=bias"}}) {
        const int types = client_->Updates("CCD_FRAME_TYPE");
        client_->SendSwitchOn("CCD_FRAME_TYPE", c.element);
        ASSERT_EQ(Answer("CCD_FRAME_TYPE", types), IPS_OK) << c.element;
        Image covered;
        ASSERT_TRUE(Expose(c.frame[0] == 'D' ? 1.0 : 0.01, covered)) << c.element;
        EXPECT_EQ(covered.keywords["FRAME"], c.frame);
        EXPECT_LE(Bright(covered), 10) << c.element << ": the hot pixels at most";
        EXPECT_EQ(Difference(covered, Oracle()), "");
        std::ifstream state(server_->Home() / "sky-state");
        std::stringstream text;
        text << state.rdbuf();
        EXPECT_NE(text.str().find(c.state), std::string::npos) << text.str();
    }
}

} // namespace
} // namespace corvane::indi::test
