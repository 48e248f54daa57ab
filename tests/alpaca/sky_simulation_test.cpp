// corvane-alpaca in simulation tells the virtual camera what each frame is
// (through its side channel): StartExposure with Light false is a dark,
// taken with the camera covered; a light shows the stars at the camera's
// pointing (CORVANE_SIM's ra, dec and focal-length).
#include "fixture.h"

#include <algorithm>
#include <optional>

namespace corvane::alpaca::test {
namespace {

TEST_F(ServerTest, ADarkAskedWithLightFalseHasNoStars) {
    // The Pleiades at 300 mm: a second's light holds hundreds of bright pixels.
    Start("sky-state=" + (dir_ / "sky-state") + ",ra=56.75,dec=24.12,focal-length=300");
    client().Connect();
    const auto bright = [&](const char *light) {
        client().Call("startexposure", std::string("Duration=1&Light=") + light);
        EXPECT_TRUE(client().WaitUntil("imageready", [](const json &value) { return value == true; }));
        const std::optional<OracleImage> oracle = ReadOracle(OraclePath());
        EXPECT_TRUE(oracle);
        return oracle ? std::count_if(oracle->pixels.begin(), oracle->pixels.end(),
                                      [](uint16_t v) { return v > 300; })
                      : -1;
    };
    EXPECT_GT(bright("true"), 300) << "no stars in the light";
    EXPECT_LE(bright("false"), 10) << "the hot pixels at most";
    EXPECT_GT(bright("true"), 300) << "the next light has its stars again";
}

} // namespace
} // namespace corvane::alpaca::test
