// A night rehearsed as Ekos runs it: one indiserver with the driver in
// simulation beside INDI's telescope and focuser simulators, the camera
// snooping both. A slew or a sync of the mount moves the stars by what the
// scale gives; the focuser moved off the camera's best focus swells them, and
// moved back sharpens them again.
#include "driver_fixture.h"

#include "host/analysis/star_sharpness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>

namespace corvane::indi::test {
namespace {

constexpr const char *Mount = "Telescope Simulator";
constexpr const char *Focuser = "Focuser Simulator";
constexpr double FocalLengthMm = 400;
constexpr double ApertureMm = 80;
constexpr double ArcsecPerPixel(double focalLengthMm) {
    return 206.265 * 9 / focalLengthMm;
}
constexpr double BestFocus = 40000;
// The Pleiades, in the mount's own JNow coordinates.
constexpr double StartRaHours = 3.79, StartDecDeg = 24.1;

// The sky's stars and noise fixed; the camera's best focus where the test
// puts the focuser, away from the focuser simulator's start (50000).
constexpr const char *NightSettings =
    "seed=7,noise-seed=11,sky-state=@HOME@/sky-state,seeing=2,focus-best=40000,focus-slope=0.01";

std::string Key(const char *device, const char *property) {
    return std::string(device) + "." + property;
}

host::Sharpness Measure(const Image &image) {
    host::SharpnessOptions options;
    options.brightestStars = 40;
    return host::MeasureSharpness(image.pixels, static_cast<int32_t>(image.width),
                                  static_cast<int32_t>(image.height), 4095, options);
}

struct Offset {
    double dx = 0, dy = 0;
    int pairs = 0; // stars of one frame found again in the other at that offset
};

// The offset most star pairs of the two frames agree on, found without any
// guess of it: every pair votes for its own offset, and the one with the most
// votes within a pixel and a half wins; its voters' median is the offset.
Offset StarShift(const host::Sharpness &before, const host::Sharpness &after) {
    std::vector<std::pair<double, double>> votes;
    for (const host::StarMeasurement &a : before.stars) {
        for (const host::StarMeasurement &b : after.stars)
            votes.emplace_back(b.x - a.x, b.y - a.y);
    }
    Offset best;
    for (const auto &[cx, cy] : votes) {
        std::vector<double> xs, ys;
        for (const auto &[x, y] : votes) {
            if (std::hypot(x - cx, y - cy) < 1.5) {
                xs.push_back(x);
                ys.push_back(y);
            }
        }
        if (static_cast<int>(xs.size()) <= best.pairs)
            continue;
        std::nth_element(xs.begin(), xs.begin() + static_cast<long>(xs.size() / 2), xs.end());
        std::nth_element(ys.begin(), ys.begin() + static_cast<long>(ys.size() / 2), ys.end());
        best = {xs[xs.size() / 2], ys[ys.size() / 2], static_cast<int>(xs.size())};
    }
    return best;
}

class NightRehearsal : public VirtualCameraSession {
  protected:
    void SetUp() override {
        VirtualCameraSession::SetUp();
        if (IsSkipped())
            return;
        if (std::system("command -v indi_simulator_telescope >/dev/null 2>&1 && "
                        "command -v indi_simulator_focus >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "INDI's telescope and focuser simulators are not installed";
    }

    // The three devices connected, the camera naming the other two as its
    // telescope and focuser, the telescope's optics set, the focuser at the
    // camera's best focus and the mount tracking the Pleiades.
    bool StartNight() {
        if (!Open(NightSettings, {}, {"indi_simulator_telescope", "indi_simulator_focus"},
                  {Mount, Focuser}) ||
            !client_->ConnectCamera(true) || !SetDelays(0.05, 2))
            return false;
        if (!client_->WaitForDefined("ACTIVE_DEVICES")) {
            ADD_FAILURE() << "ACTIVE_DEVICES is not defined";
            return false;
        }
        for (const auto &[element, device] :
             {std::pair{"ACTIVE_TELESCOPE", Mount}, std::pair{"ACTIVE_FOCUSER", Focuser}}) {
            if (SetText("ACTIVE_DEVICES", element, device) != IPS_OK ||
                client_->Seen("ACTIVE_DEVICES").texts[element] != device) {
                ADD_FAILURE() << "the camera does not take " << device << " as its " << element;
                return false;
            }
        }
        for (const char *device : {Mount, Focuser}) {
            const std::string connection = Key(device, "CONNECTION");
            if (!client_->WaitForDefined(connection)) {
                ADD_FAILURE() << device << " is not there:\n" << server_->Log();
                return false;
            }
            client_->SendSwitchOnTo(device, "CONNECTION", "CONNECT");
            if (!client_->WaitForState(connection, IPS_OK)) {
                ADD_FAILURE() << device << " did not connect:\n" << server_->Log();
                return false;
            }
        }
        if (!client_->WaitForDefined(Key(Mount, "EQUATORIAL_EOD_COORD")) ||
            !client_->WaitForDefined(Key(Mount, "TELESCOPE_INFO")) ||
            !client_->WaitForDefined(Key(Focuser, "ABS_FOCUS_POSITION"))) {
            ADD_FAILURE() << "the simulators' properties are not defined";
            return false;
        }
        const std::string info = Key(Mount, "TELESCOPE_INFO");
        const int infoBefore = client_->Updates(info);
        client_->SendNumbersTo(Mount, "TELESCOPE_INFO",
                               {{"TELESCOPE_APERTURE", ApertureMm},
                                {"TELESCOPE_FOCAL_LENGTH", FocalLengthMm},
                                {"GUIDER_APERTURE", ApertureMm},
                                {"GUIDER_FOCAL_LENGTH", FocalLengthMm}});
        if (!client_->WaitFor([&] {
                PropertySeen seen = client_->Seen(info);
                return seen.updates > infoBefore && seen.state == IPS_OK &&
                       seen.numbers["TELESCOPE_FOCAL_LENGTH"] == FocalLengthMm;
            })) {
            ADD_FAILURE() << "the telescope simulator did not take its focal length";
            return false;
        }
        client_->SendSwitchOnTo(Mount, "TELESCOPE_TRACK_STATE", "TRACK_ON");
        return MoveFocuser(BestFocus) && Point("SYNC", StartRaHours, StartDecDeg);
    }

    // ON_COORD_SET's TRACK (a GOTO, then tracking) or SYNC to the place;
    // true once the mount reports it and has settled (Ok).
    // A sync reports the place (give or take what the tracking simulator
    // adds between its ticks on a loaded machine); a GOTO slews (Busy) and settles
    // where the simulator stops, within a few arcminutes of it. On a loaded
    // machine the simulator may report Ok once more from where it was before
    // it slews: a GOTO's Ok counts only from at least half way to the place.
    bool Point(const char *how, double raHours, double decDeg) {
        const bool sync = std::string(how) == "SYNC";
        const std::string coordinates = Key(Mount, "EQUATORIAL_EOD_COORD");
        PropertySeen from = client_->Seen(coordinates);
        // An axis the move hardly changes (no more than a sync's tolerance) is not judged.
        const auto halfWay = [](double now, double start, double place, double still) {
            return std::abs(start - place) <= still || std::abs(now - place) <= std::abs(start - place) / 2;
        };
        client_->SendSwitchOnTo(Mount, "ON_COORD_SET", how);
        if (!client_->WaitFor([&] { return client_->Seen(Key(Mount, "ON_COORD_SET")).switches[how]; })) {
            ADD_FAILURE() << "the mount does not take ON_COORD_SET " << how;
            return false;
        }
        const int before = client_->Updates(coordinates);
        client_->SendNumbersTo(Mount, "EQUATORIAL_EOD_COORD", {{"RA", raHours}, {"DEC", decDeg}});
        constexpr double SyncRaTolerance = 1e-3, SyncDecTolerance = 1e-2;
        const double raTolerance = sync ? SyncRaTolerance : 0.01,
                     decTolerance = sync ? SyncDecTolerance : 0.1;
        if (!client_->WaitFor(
                [&] {
                    PropertySeen seen = client_->Seen(coordinates);
                    const std::vector<IPState> states = client_->StatesSince(coordinates, before);
                    return seen.state == IPS_OK &&
                           (sync ||
                            (std::find(states.begin(), states.end(), IPS_BUSY) != states.end() &&
                             halfWay(seen.numbers["RA"], from.numbers["RA"], raHours, SyncRaTolerance) &&
                             halfWay(seen.numbers["DEC"], from.numbers["DEC"], decDeg, SyncDecTolerance))) &&
                           std::abs(seen.numbers["RA"] - raHours) < raTolerance &&
                           std::abs(seen.numbers["DEC"] - decDeg) < decTolerance;
                },
                std::chrono::seconds(60))) {
            ADD_FAILURE() << "the mount did not reach RA " << raHours << " h, DEC " << decDeg << " deg ("
                          << how << "):\n"
                          << server_->Log();
            return false;
        }
        return true;
    }

    bool MoveFocuser(double position) {
        const std::string absolute = Key(Focuser, "ABS_FOCUS_POSITION");
        client_->SendNumbersTo(Focuser, "ABS_FOCUS_POSITION", {{"FOCUS_ABSOLUTE_POSITION", position}});
        if (!client_->WaitFor([&] {
                PropertySeen seen = client_->Seen(absolute);
                return seen.state == IPS_OK && seen.numbers["FOCUS_ABSOLUTE_POSITION"] == position;
            })) {
            ADD_FAILURE() << "the focuser did not reach " << position;
            return false;
        }
        return true;
    }

    // A light, with where the camera was told the mount pointed (the side
    // channel, written from the snooped coordinates as the exposure began):
    // a tracking mount's reported place moves a little between its ticks, so
    // the place the stars were drawn at is the one to measure against. It
    // must be the place the mount reported, give or take those ticks; its
    // FOCALLEN the focal length in force.
    struct Light {
        Image image;
        double raHours = 0, decDeg = 0;
    };
    bool TakeLight(Light &light, double focalLengthMm = FocalLengthMm) {
        PropertySeen coordinates = client_->Seen(Key(Mount, "EQUATORIAL_EOD_COORD"));
        if (!Expose(1.0, light.image))
            return false;
        EXPECT_EQ(std::atof(light.image.keywords["FOCALLEN"].c_str()), focalLengthMm) << SkyState();
        const std::map<std::string, double> told = SkyStateNumbers();
        if (!told.contains("ra") || !told.contains("dec")) {
            ADD_FAILURE() << "no pointing in the side channel\n" << SkyState();
            return false;
        }
        light.raHours = told.at("ra") / 15;
        light.decDeg = told.at("dec");
        EXPECT_NEAR(light.raHours, coordinates.numbers["RA"], 1e-3) << SkyState();
        EXPECT_NEAR(light.decDeg, coordinates.numbers["DEC"], 1e-2) << SkyState();
        return true;
    }

    std::map<std::string, double> SkyStateNumbers() {
        std::ifstream in(server_->Home() / "sky-state");
        std::map<std::string, double> numbers;
        for (std::string line; std::getline(in, line);) {
            const std::size_t equals = line.find('=');
            if (line.empty() || line[0] == '#' || equals == std::string::npos)
                continue;
            numbers[line.substr(0, equals)] = std::atof(line.c_str() + equals + 1);
        }
        return numbers;
    }

    std::string SkyState() {
        std::ifstream in(server_->Home() / "sky-state");
        std::stringstream text;
        text << in.rdbuf();
        return "the side channel held:\n" + text.str();
    }
};

TEST_F(NightRehearsal, SlewsAndSyncsOfTheMountMoveTheStarsByTheScale) {
    ASSERT_TRUE(StartNight());
    Light previous;
    ASSERT_TRUE(TakeLight(previous));
    ASSERT_GE(Measure(previous.image).stars.size(), 20u) << SkyState();

    // Each move from where the last one left the mount: a GOTO south-east,
    // a sync north-west, a GOTO back near the start; then, with a focal
    // length set in the driver (SCOPE_INFO, over the telescope's), a sync
    // south-east.
    struct Move {
        const char *how;
        double raHours, decDeg;
        double driverFocalLengthMm; // 0: the telescope's, snooped
    };
    double focalLength = FocalLengthMm;
    for (const Move &move : {Move{"TRACK", StartRaHours + 0.004, StartDecDeg - 0.05, 0},
                             Move{"SYNC", StartRaHours - 0.003, StartDecDeg + 0.06, 0},
                             Move{"TRACK", StartRaHours + 0.001, StartDecDeg + 0.01, 0},
                             Move{"SYNC", StartRaHours - 0.004, StartDecDeg - 0.07, 250}}) {
        SCOPED_TRACE(std::string(move.how) + " to RA " + std::to_string(move.raHours) + " h, DEC " +
                     std::to_string(move.decDeg));
        if (move.driverFocalLengthMm > 0 && move.driverFocalLengthMm != focalLength) {
            focalLength = move.driverFocalLengthMm;
            ASSERT_EQ(Set("SCOPE_INFO", {{"FOCAL_LENGTH", focalLength}, {"APERTURE", focalLength / 5}}),
                      IPS_OK);
            ASSERT_TRUE(TakeLight(previous, focalLength));
        }
        ASSERT_TRUE(Point(move.how, move.raHours, move.decDeg));
        Light light;
        ASSERT_TRUE(TakeLight(light, focalLength));
        // North is at the top and east on the left: the pointing moved north
        // moves the stars down the frame, moved east moves them right.
        const double scale = ArcsecPerPixel(focalLength);
        const double cosDec = std::cos(light.decDeg * std::numbers::pi / 180);
        const double expectedDx = (light.raHours - previous.raHours) * 15 * 3600 * cosDec / scale;
        const double expectedDy = (light.decDeg - previous.decDeg) * 3600 / scale;
        const Offset shift = StarShift(Measure(previous.image), Measure(light.image));
        EXPECT_GE(shift.pairs, 8) << SkyState();
        EXPECT_NEAR(shift.dx, expectedDx, 0.6) << SkyState();
        EXPECT_NEAR(shift.dy, expectedDy, 0.6) << SkyState();
        previous = std::move(light);
    }
}

TEST_F(NightRehearsal, FocuserMovedOffBestFocusSwellsTheStarsAndBackSharpensThem) {
    ASSERT_TRUE(StartNight());
    Light sharp;
    ASSERT_TRUE(TakeLight(sharp));
    const host::Sharpness best = Measure(sharp.image);
    ASSERT_TRUE(best.hfr.has_value()) << SkyState();

    // Either side of the best focus, then back to it: the V-curve's arms and its bottom.
    struct Step {
        double position;
        bool focused;
    };
    for (const Step &step : {Step{BestFocus + 400, false}, Step{BestFocus, true},
                             Step{BestFocus - 400, false}, Step{BestFocus, true}}) {
        SCOPED_TRACE("focuser at " + std::to_string(step.position));
        ASSERT_TRUE(MoveFocuser(step.position));
        Light light;
        ASSERT_TRUE(TakeLight(light));
        const host::Sharpness measured = Measure(light.image);
        ASSERT_TRUE(measured.hfr.has_value()) << SkyState();
        if (step.focused)
            EXPECT_NEAR(*measured.hfr, *best.hfr, 0.15 * *best.hfr) << SkyState();
        else
            EXPECT_GT(*measured.hfr, 1.5 * *best.hfr) << SkyState();
    }
}

} // namespace
} // namespace corvane::indi::test
