// The sky at a pointing: catalogue stars where the scale puts them, focus on a
// V-curve, one optics for the sky and the flat, precession, the side channel.
#include "sky.h"
#include "sky_fields.h"
#include "sky_model.h"
#include "sky_state.h"
#include "star_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <vector>

namespace {

using namespace corvane::sim;

using corvane::sim::testing::FullFrame;
constexpr double Degree = std::numbers::pi / 180.0;

SkyState Pointing(double ra, double dec, double focal) {
    SkyState state;
    state.ra = ra;
    state.dec = dec;
    state.focalLengthMm = focal;
    return state;
}

// Stars within 80 pixels of the sensor's centre keyed by flux, which tells
// one star from another. Near the centre the tangent plane is flat enough for
// a move of the pointing to move every star alike.
std::map<double, Star> CentralStars(const SkyScene &scene) {
    std::map<double, Star> stars;
    for (const Star &star : scene.stars)
        if (std::hypot(star.x - 384.5, star.y - 256.5) < 80.0)
            stars.emplace(star.fluxAduPerSecond, star);
    return stars;
}

// A move of the pointing moves every star by the move over the pixel scale:
// east (RA up) moves the stars to the right, north to the bottom at rotation
// 0, and the rotation turns the move with the field.
TEST(SkyModel, PointingMovesStarsByTheScale) {
    struct Case {
        double ra, dec, focal, rotation;
        double moveRaArcsec, moveDecArcsec; // on the sky
    };
    const Case cases[] = {
        {83.82, -5.39, 300.0, 0.0, 120.0, 0.0},    {83.82, -5.39, 300.0, 0.0, 0.0, -90.0},
        {250.42, 36.46, 1000.0, 0.0, 30.0, 20.0},  {10.68, 41.27, 500.0, 90.0, 60.0, 0.0},
        {200.0, -60.0, 300.0, 30.0, -100.0, 50.0},
    };
    for (const Case &c : cases) {
        SkyModel model;
        model.Configure(1, {}, SceneKind::Sky);
        SkyState before = Pointing(c.ra, c.dec, c.focal), after = before;
        before.rotationDeg = after.rotationDeg = c.rotation;
        after.ra = c.ra + c.moveRaArcsec / 3600.0 / std::cos(c.dec * Degree);
        after.dec = c.dec + c.moveDecArcsec / 3600.0;
        const std::map<double, Star> first = CentralStars(model.SceneFor(before, 0.0, 1.0));
        const std::map<double, Star> second = CentralStars(model.SceneFor(after, 0.0, 1.0));
        const double scale = 206.265 * 9.0 / c.focal;
        const double r = c.rotation * Degree;
        const double wantDx = (c.moveRaArcsec * std::cos(r) - c.moveDecArcsec * std::sin(r)) / scale;
        const double wantDy = (c.moveRaArcsec * std::sin(r) + c.moveDecArcsec * std::cos(r)) / scale;
        int matched = 0;
        for (const auto &[flux, star] : first) {
            const auto moved = second.find(flux);
            if (moved == second.end())
                continue;
            ++matched;
            EXPECT_NEAR(moved->second.x - star.x, wantDx, 0.01 * std::abs(wantDx) + 0.1)
                << c.ra << "," << c.dec;
            EXPECT_NEAR(moved->second.y - star.y, wantDy, 0.01 * std::abs(wantDy) + 0.1)
                << c.ra << "," << c.dec;
        }
        EXPECT_GE(matched, 3) << c.ra << "," << c.dec << " at " << c.focal << " mm";
    }
}

// The stars are on the sky where the catalogue has them: the place of a star
// projected by SensorPlace is where the scene puts it, and the centre of the
// sensor is the pointing.
TEST(SkyModel, CentreOfTheSensorIsThePointing) {
    const View view{83.82, -5.39, PixelScaleArcsec(300.0), 0.0, 60.0};
    double x = 0.0, y = 0.0;
    ASSERT_TRUE(SensorPlace(view, 83.82, -5.39, x, y));
    EXPECT_NEAR(x, 384.5, 1e-9);
    EXPECT_NEAR(y, 256.5, 1e-9);
    // North is up (row 1), east to the left (column 1).
    ASSERT_TRUE(SensorPlace(view, 83.82, -5.39 + 0.1, x, y));
    EXPECT_NEAR(y, 256.5 - 360.0 / view.scaleArcsec, 0.1);
    ASSERT_TRUE(SensorPlace(view, 83.82 + 0.1, -5.39, x, y));
    EXPECT_LT(x, 384.5 - 50.0);
    EXPECT_FALSE(SensorPlace(view, 83.82 + 180.0, 5.39, x, y)) << "behind the sky's tangent plane";
    EXPECT_NEAR(PixelScaleArcsec(300.0), 6.1880, 1e-3);
    EXPECT_NEAR(PixelScaleArcsec(500.0), 3.7128, 1e-3);
}

// Star size on a V: FWHM of a star measured on the image, at focus positions
// either side of the best: least at the best position, alike at equal
// distances either side, and growing by the slope per step far from it.
TEST(SkyModel, StarSizeFollowsFocusAlongAVCurve) {
    SkySettings settings;
    settings.focusBest = 30000.0;
    settings.focusSlope = 0.005;
    SkyModel model;
    model.Configure(1, settings, SceneKind::Sky);
    const auto measured = [&](double position) {
        SkyState state = Pointing(250.42, 36.46, 1000.0);
        state.focusPosition = position;
        SkyScene scene = model.SceneFor(state, 0.0, 1.0);
        // One star on a noiseless sensor, with the scene's own profile.
        scene.stars = {Star{384.3, 256.2, 2e4}}; // no pixel clips
        scene.skyAduPerSecond = 0.0;
        scene.biasAdu = scene.darkAduPerSecond = scene.readNoiseAdu = scene.electronsPerAdu = 0.0;
        scene.optics.reset();
        scene.hotPixels.clear();
        const SkyImage image = RenderSky(scene, 1, 1.0, FullFrame);
        // FWHM from the half-flux radius of a Moffat profile of beta 3: r50 = alpha, FWHM = 2 alpha
        // sqrt(2^(1/3) - 1).
        std::vector<std::pair<double, double>> rings;
        double total = 0.0;
        for (int32_t y = 1; y <= 512; ++y)
            for (int32_t x = 1; x <= 768; ++x) {
                const double v = image.pixels[static_cast<size_t>(y - 1) * 768 + static_cast<size_t>(x - 1)];
                if (v > 0) {
                    rings.emplace_back(std::hypot(x - 384.3, y - 256.2), v);
                    total += v;
                }
            }
        std::sort(rings.begin(), rings.end());
        double sum = 0.0, r50 = 0.0;
        for (const auto &[r, v] : rings) {
            sum += v;
            if (sum >= total / 2) {
                r50 = r;
                break;
            }
        }
        return r50;
    };
    const double best = measured(30000.0);
    struct Case {
        double steps;
    };
    double previous = best;
    for (const Case c : {Case{200.0}, Case{500.0}, Case{1000.0}, Case{2000.0}}) {
        const double inside = measured(30000.0 - c.steps), outside = measured(30000.0 + c.steps);
        EXPECT_GT(inside, previous) << c.steps;
        EXPECT_NEAR(inside, outside, 0.03 * inside) << "the V is symmetric at " << c.steps;
        previous = inside;
    }
    // The V's arms: FWHM^2 = best^2 + (0.005 px/step x steps off)^2, so far
    // out the FWHM grows by 5 px for each 1000 steps.
    const double bestFwhm = best / 0.631;
    for (const double steps : {1000.0, 2000.0, 3000.0}) {
        const double fwhm = measured(30000.0 + steps) / 0.631;
        EXPECT_NEAR(fwhm, std::hypot(bestFwhm, 0.005 * steps), 0.04 * fwhm) << steps;
    }
    // At best focus the seeing (3" at 1.86"/px) and the optics' own blur: FWHM about 2.5 px.
    EXPECT_NEAR(bestFwhm, 2.5, 0.2);
}

// Tracking: a drift moves the stars off where the mount says by the drift
// since the pointing last moved (a slew starts it afresh, a guide pulse does
// not), a periodic error swings them in RA, and an exposure smears them along
// the way they went.
TEST(SkyModel, DriftAndPeriodicErrorMoveAndSmearTheStars) {
    SkySettings settings;
    settings.driftRaArcsecPerMin = 12.0;
    settings.driftDecArcsecPerMin = -6.0;
    SkyModel model;
    model.Configure(1, settings, SceneKind::Sky);
    const SkyState state = Pointing(250.42, 36.46, 1000.0);
    const double scale = PixelScaleArcsec(1000.0);
    const SkyScene start = model.SceneFor(state, 100.0, 0.001);
    const SkyScene later = model.SceneFor(state, 400.0, 0.001); // five minutes on
    const std::map<double, Star> first = CentralStars(start), second = CentralStars(later);
    int matched = 0;
    for (const auto &[flux, star] : first) {
        const auto moved = second.find(flux);
        if (moved == second.end())
            continue;
        ++matched;
        // 60" east and 30" south off the mount's pointing: the stars go the other way.
        EXPECT_NEAR(moved->second.x - star.x, 60.0 / scale, 0.05);
        EXPECT_NEAR(moved->second.y - star.y, -30.0 / scale, 0.05);
    }
    EXPECT_GE(matched, 1);
    EXPECT_TRUE(start.smear.empty()) << "a millisecond does not smear";
    // A minute's exposure smears the stars along 12" x 6" of drift.
    const SkyScene smeared = model.SceneFor(state, 400.0, 60.0);
    ASSERT_GE(smeared.smear.size(), 2u);
    const Offset &a = smeared.smear.front(), &b = smeared.smear.back();
    EXPECT_NEAR(std::hypot(b.dx - a.dx, b.dy - a.dy), std::hypot(12.0, 6.0) / scale, 0.15 * 13.4 / scale);
    // A slew (more than an arcminute) starts the drift afresh.
    SkyState slewed = state;
    slewed.dec = 36.46 + 0.5;
    SkyScene fresh = model.SceneFor(slewed, 1000.0, 0.001);
    SkyScene sameAfterSlew = model.SceneFor(slewed, 1000.0, 0.001);
    ASSERT_FALSE(fresh.stars.empty());
    EXPECT_EQ(fresh.stars.front().x, sameAfterSlew.stars.front().x);
    const SkyScene afterSlewLater = model.SceneFor(slewed, 1060.0, 0.001);
    EXPECT_NEAR(afterSlewLater.stars.front().x - fresh.stars.front().x, 12.0 / scale, 0.05);

    // A periodic error of 8" over 400 s: a quarter period on, the stars stand 8" off in RA.
    SkySettings periodic;
    periodic.periodicErrorArcsec = 8.0;
    periodic.periodicPeriodSeconds = 400.0;
    model.Configure(1, periodic, SceneKind::Sky);
    const SkyScene zero = model.SceneFor(state, 0.0, 0.001), quarter = model.SceneFor(state, 100.0, 0.001);
    EXPECT_NEAR(quarter.stars.front().x - zero.stars.front().x, 8.0 / scale, 0.05);
    EXPECT_NEAR(quarter.stars.front().y - zero.stars.front().y, 0.0, 0.01);
}

// Blocks of a frame, as a fraction of the centre's block: medians, so that
// stars and hot pixels count for nothing.
std::vector<double> Falloff(const SkyImage &image, double level) {
    const auto median = [&](int32_t x0, int32_t y0) {
        std::vector<uint16_t> block;
        for (int32_t y = y0; y < y0 + 32; ++y)
            for (int32_t x = x0; x < x0 + 32; ++x)
                block.push_back(image.pixels[static_cast<size_t>(y) * 768 + static_cast<size_t>(x)]);
        std::nth_element(block.begin(), block.begin() + 512, block.end());
        return block[512] - level;
    };
    const double centre = median(368, 240);
    std::vector<double> ratios;
    for (const auto &[x0, y0] :
         {std::pair{0, 0}, std::pair{736, 0}, std::pair{0, 480}, std::pair{736, 480}, std::pair{200, 100},
          std::pair{600, 400}, std::pair{368, 0}, std::pair{0, 240}})
        ratios.push_back(median(x0, y0) / centre);
    return ratios;
}

// The light of the sky and the flat screen go through the same optics: a
// light's background falls off towards the corners as the flat does, so a
// flat divides the vignetting out of a light.
TEST(SkyModel, LightAndFlatShareTheVignetting) {
    SkyModel model;
    model.Configure(4, {}, SceneKind::Sky);
    SkyState light = Pointing(250.42, 36.46, 500.0);
    const SkyScene sky = model.SceneFor(light, 0.0, 100.0);
    SkyState flatState = light;
    flatState.type = FrameType::Flat;
    const SkyScene flat = model.SceneFor(flatState, 0.0, 1.0);
    ASSERT_EQ(sky.optics, flat.optics) << "one optics";
    const SkyImage lightImage = RenderSky(sky, 11, 100.0, FullFrame);
    const SkyImage flatImage = RenderSky(flat, 12, 1.0, FullFrame);
    // Take away the bias and the dark charge.
    const std::vector<double> fromLight = Falloff(lightImage, 200.0 + 1.5 * 100.0);
    const std::vector<double> fromFlat = Falloff(flatImage, 200.0 + 1.5);
    ASSERT_LT(fromFlat[0], 0.9) << "the corners are vignetted";
    for (size_t i = 0; i < fromLight.size(); ++i)
        EXPECT_NEAR(fromLight[i], fromFlat[i], 0.015) << "block " << i;
}

// Bias and dark frames see no light: no sky, no stars, no optics' pattern.
TEST(SkyModel, FrameTypeChoosesWhatTheSensorSees) {
    SkyModel model;
    model.Configure(2, {}, SceneKind::Sky);
    struct Case {
        std::optional<FrameType> type;
        SceneKind expected;
        bool stars;
    };
    const Case cases[] = {{std::nullopt, SceneKind::Sky, true},
                          {FrameType::Light, SceneKind::Sky, true},
                          {FrameType::Bias, SceneKind::Covered, false},
                          {FrameType::Dark, SceneKind::Covered, false},
                          {FrameType::Flat, SceneKind::Flat, false}};
    for (const Case &c : cases) {
        SkyState state = Pointing(83.82, -5.39, 300.0);
        state.type = c.type;
        EXPECT_EQ(model.KindFor(state), c.expected);
        const SkyScene scene = model.SceneFor(state, 0.0, 10.0);
        EXPECT_EQ(!scene.stars.empty(), c.stars);
        EXPECT_EQ(scene.skyAduPerSecond > 0.0, c.stars);
        EXPECT_EQ(scene.hotPixels.size(), 10u) << "the same sensor";
    }
    // A dark from a camera set up for lights: the bias, dark current and hot pixels alone.
    SkyState dark = Pointing(83.82, -5.39, 300.0);
    dark.type = FrameType::Dark;
    const SkyImage image = RenderSky(model.SceneFor(dark, 0.0, 10.0), 5, 10.0, FullFrame);
    const auto hot = static_cast<size_t>(std::count_if(image.pixels.begin(), image.pixels.end(),
                                                       [](uint16_t v) { return v > 215 + 6 * 4.8; }));
    EXPECT_LE(hot, 10u) << "light in a dark";
}

// Pointings of date are precessed to J2000: ERFA's IAU 2006 precession where
// the build has it, the IAU 1976 formulae elsewhere; the two agree.
TEST(SkyModel, PrecessionOfDateToJ2000) {
    struct Case {
        double ra, dec, equinox;
    };
    const Case cases[] = {
        {83.82, -5.39, 2026.98}, {0.0, 89.0, 2030.0}, {180.0, -60.0, 1950.0}, {300.0, 10.0, 2100.0}};
    for (const Case &c : cases) {
        double ra1 = c.ra, dec1 = c.dec, ra2 = c.ra, dec2 = c.dec;
        PrecessToJ2000(c.equinox, ra1, dec1);
        PrecessToJ2000Iau1976(c.equinox, ra2, dec2);
        const double apart = std::hypot((ra1 - ra2) * std::cos(dec1 * Degree), dec1 - dec2) * 3600.0;
        EXPECT_LT(apart, 0.5) << c.ra << "," << c.dec << " of " << c.equinox;
        // About 50" a year along the ecliptic: the place of date is not J2000's.
        const double moved = std::hypot((ra1 - c.ra) * std::cos(dec1 * Degree), dec1 - c.dec) * 3600.0;
        EXPECT_GT(moved, 15.0 * std::abs(c.equinox - 2000.0)) << c.ra << "," << c.dec;
    }
    // 2000 is J2000 itself.
    double ra = 10.0, dec = 20.0;
    PrecessToJ2000(2000.0, ra, dec);
    EXPECT_EQ(ra, 10.0);
    EXPECT_EQ(dec, 20.0);
}

// The catalogue stars are Tycho-2's: the table holds them down to VT 11.5, and
// a field of Orion's sword has its bright stars where the catalogue says.
TEST(SkyModel, CatalogueHoldsTheTychoStars) {
    const StarCatalogue &catalogue = StarCatalogue::BuiltIn();
    ASSERT_FALSE(catalogue.Empty());
    EXPECT_GT(catalogue.StarCount(), 1'000'000u);
    EXPECT_DOUBLE_EQ(catalogue.FaintestMagnitude(), 11.5);
    std::vector<SkyStar> around;
    catalogue.StarsAround(83.8221, -5.3911, 0.05, around); // theta-1 Orionis, the Trapezium
    EXPECT_TRUE(std::any_of(around.begin(), around.end(), [](const SkyStar &s) {
        return std::hypot((s.ra - 83.8186) * std::cos(-5.387 * Degree), s.dec + 5.3873) < 10.0 / 3600.0 &&
               s.magnitude < 7.0;
    })) << "theta-1 Orionis C is missing";
    // Across RA 0 and at a pole the cells wrap and close.
    std::vector<SkyStar> wrap;
    catalogue.StarsAround(359.95, 0.0, 0.5, wrap);
    EXPECT_TRUE(std::any_of(wrap.begin(), wrap.end(), [](const SkyStar &s) { return s.ra < 1.0; }));
    EXPECT_TRUE(std::any_of(wrap.begin(), wrap.end(), [](const SkyStar &s) { return s.ra > 359.0; }));
    std::vector<SkyStar> pole;
    catalogue.StarsAround(0.0, 90.0, 1.0, pole);
    EXPECT_GT(pole.size(), 20u);
    EXPECT_TRUE(StarCatalogue({}).Empty()) << "no table, no stars";
    const unsigned char junk[64] = {'C', 'V', 'S', 'T', 'A', 'R', 'S', '1', 180};
    EXPECT_TRUE(StarCatalogue(junk).Empty()) << "a truncated table is refused";
}

// The fainter stars are fixed on the sky: the same seed gives the same stars
// from any query that reaches them, and their counts rise with magnitude.
TEST(SkyModel, FaintStarsStayWhereTheyAre) {
    std::vector<SkyStar> wide, narrow;
    FaintStarsAround(7, 11.5, 17.0, 120.0, 20.0, 0.6, wide);
    FaintStarsAround(7, 11.5, 17.0, 120.3, 20.1, 0.2, narrow);
    ASSERT_GT(narrow.size(), 100u);
    for (const SkyStar &star : narrow)
        ASSERT_TRUE(std::any_of(wide.begin(), wide.end(), [&](const SkyStar &s) {
            return s.ra == star.ra && s.dec == star.dec && s.magnitude == star.magnitude;
        }));
    const auto fainterThan = [&](double m) {
        return std::count_if(wide.begin(), wide.end(), [&](const SkyStar &s) { return s.magnitude > m; });
    };
    EXPECT_GT(fainterThan(16.0), 2 * (static_cast<long>(wide.size()) - fainterThan(15.0)));
    std::vector<SkyStar> other;
    FaintStarsAround(8, 11.5, 17.0, 120.3, 20.1, 0.2, other);
    EXPECT_NE(other.size() == narrow.size() && other.front().ra == narrow.front().ra, true)
        << "another seed, other faint stars";
}

// The side channel's state file, item by item.
TEST(SkyState, ParsesTheHostsItems) {
    const SkyState state =
        ParseSkyState("# from the host\nra=83.8221\ndec=-5.3911\nequinox=jnow\n"
                      "focal-length=300, aperture=60\nfocus=50120\ntype=dark\nrotation=12.5\n");
    EXPECT_DOUBLE_EQ(*state.ra, 83.8221);
    EXPECT_DOUBLE_EQ(*state.dec, -5.3911);
    EXPECT_TRUE(state.jnow);
    EXPECT_FALSE(state.equinox);
    EXPECT_DOUBLE_EQ(*state.focalLengthMm, 300.0);
    EXPECT_DOUBLE_EQ(*state.apertureMm, 60.0);
    EXPECT_DOUBLE_EQ(*state.focusPosition, 50120.0);
    EXPECT_EQ(*state.type, FrameType::Dark);
    EXPECT_DOUBLE_EQ(*state.rotationDeg, 12.5);

    struct Case {
        const char *text;
        bool hasRa, hasDec, hasFocal, hasType;
    };
    const Case cases[] = {
        {"ra-hours=5.5,dec=10", true, true, false, false},
        {"ra=abc,dec=95,focal-length=0,type=sky", false, false, false, false},
        {"ra = 10 ,dec=1e1,focal-length=1e3", true, true, true, false},
        {"ra=10;dec=5", false, false, false, false},
        {"", false, false, false, false},
        {"type=flat\nequinox=J2026.5", false, false, false, true},
    };
    for (const Case &c : cases) {
        const SkyState s = ParseSkyState(c.text);
        EXPECT_EQ(s.ra.has_value(), c.hasRa) << c.text;
        EXPECT_EQ(s.dec.has_value(), c.hasDec) << c.text;
        EXPECT_EQ(s.focalLengthMm.has_value(), c.hasFocal) << c.text;
        EXPECT_EQ(s.type.has_value(), c.hasType) << c.text;
    }
    EXPECT_DOUBLE_EQ(*ParseSkyState("ra-hours=5.5").ra, 82.5);
    EXPECT_DOUBLE_EQ(*ParseSkyState("equinox=J2026.5").equinox, 2026.5);
    EXPECT_FALSE(ReadSkyState("/nonexistent/corvane/state").ra) << "no file, nothing said";
}

} // namespace
