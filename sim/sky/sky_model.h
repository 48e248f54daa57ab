// The night the virtual camera looks at: where its telescope points, through
// which optics, in what seeing, at which focus and how well it tracks, turned
// into a scene (sky.h) for each exposure.
//
// Two inputs. SkySettings are the camera's own (CORVANE_SIM, read once):
// seeing, the focuser's best position, tracking errors, and the pointing and
// optics to use when a host says nothing. SkyState is what a host says before
// an exposure through the side channel (a small state file, sky_state.h):
// pointing, focal length, focus position, frame type. No wire here.
#pragma once

#include "sky.h"
#include "star_catalogue.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::sim {

struct SkySettings {
    // The pointing, in degrees of the equinox below (a Julian year, 2000 for J2000).
    // M13's field in Hercules: a score of stars in any quarter of the frame, none saturating in a second.
    double ra = 250.42;
    double dec = 36.46;
    double equinox = 2000.0;
    double focalLengthMm = 1000.0;
    double apertureMm = 0.0;   // 0: an f/5 instrument, focal length / 5
    double rotationDeg = 0.0;  // position angle of the image's top, from north through east
    double seeingArcsec = 3.0; // FWHM of the atmosphere
    // The focuser: the position of best focus, and how fast the stars grow off
    // it (FWHM pixels per step, far from focus). No position from the host: in focus.
    double focusBest = 50000.0;
    double focusSlope = 0.01;
    // Tracking: a steady drift (arcseconds per minute, in RA and in Dec) and a
    // periodic error in RA (amplitude in arcseconds, period in seconds).
    double driftRaArcsecPerMin = 0.0;
    double driftDecArcsecPerMin = 0.0;
    double periodicErrorArcsec = 0.0;
    double periodicPeriodSeconds = 480.0;
    double skyBrightness = 20.0;   // magnitudes per square arcsecond
    double faintestMagnitude = 19; // the faintest stars drawn
    OpticsSettings optics;
};

// An item of CORVANE_SIM for the sky (ra, dec, equinox, focal-length,
// aperture, rotation, seeing, focus-best, focus-slope, drift-ra, drift-dec, pe,
// pe-period, sky-brightness, faintest, vignetting, sensitivity, dust): true when
// the key is one of them, whether or not its value was taken. A value that
// does not parse or is out of range leaves the setting as it was.
bool ApplySkySetting(std::string_view key, std::string_view value, SkySettings &settings);

// What a host has told the camera about the coming exposure; what it has not
// said is empty.
enum class FrameType : uint8_t { Light, Bias, Dark, Flat };
struct SkyState {
    std::optional<double> ra, dec; // degrees, of the equinox below
    // Equinox of ra and dec: a Julian year, or empty with jnow for the equinox of date.
    std::optional<double> equinox;
    bool jnow = false;
    std::optional<double> focalLengthMm, apertureMm, rotationDeg;
    std::optional<double> focusPosition;
    std::optional<FrameType> type;
};

// Julian year of a moment given as seconds since 1970-01-01 UTC.
double JulianYear(double unixSeconds);
// (ra, dec) in degrees from the mean equator and equinox of Julian year
// `equinox` to J2000, by ERFA's IAU 2006 precession where the build has ERFA,
// else by the IAU 1976 precession (the two agree to well under an arcsecond
// over a century).
void PrecessToJ2000(double equinox, double &ra, double &dec);
void PrecessToJ2000Iau1976(double equinox, double &ra, double &dec);

// The view of an exposure: J2000 pointing, scale and orientation.
struct View {
    double ra = 0.0, dec = 0.0; // degrees J2000, at the sensor's centre
    double scaleArcsec = 1.0;   // per pixel: 206.265 x 9 um / focal length in mm
    double rotationDeg = 0.0;   // position angle of the image's top
    double apertureMm = 1.0;
};
inline constexpr double PixelMicrons = 9.0;
double PixelScaleArcsec(double focalLengthMm);

// Sensor coordinates of a star at (ra, dec) J2000 in the view: north at the
// top (row 1) and east to the left (column 1) at rotation 0, as the sky looks
// when the first row read is shown at the top. False behind the tangent plane.
bool SensorPlace(const View &view, double ra, double dec, double &x, double &y);

// Flux of a star of V magnitude m through an aperture of d mm, ADU per second.
double StarFlux(double magnitude, double apertureMm);

class SkyModel {
  public:
    SkyModel();
    // The seed's sensor (hot pixels, optics) and faint stars; `kind` when the host gives no frame type.
    void Configure(uint64_t seed, const SkySettings &settings, SceneKind kind);

    // The scene of an exposure that starts at startSeconds on the camera's
    // clock and lasts exposureSeconds, as the host last described it.
    SkyScene SceneFor(const SkyState &state, double startSeconds, double exposureSeconds);
    View ViewFor(const SkyState &state) const;
    SceneKind KindFor(const SkyState &state) const;
    double FwhmPixels(const SkyState &state, double scaleArcsec) const;

  private:
    uint64_t seed_ = 1;
    SkySettings settings_;
    SceneKind kind_ = SceneKind::Sky;
    std::vector<HotPixel> hotPixels_;
    std::shared_ptr<const Optics> optics_;
    // Tracking errors count from the last time the pointing moved by more than an arcminute.
    std::optional<View> lastView_;
    double trackingSince_ = 0.0;
    // The stars round the last pointing asked for, within radius degrees.
    struct Query {
        double ra, dec, radius;
    };
    std::optional<Query> queried_;
    std::vector<SkyStar> onSky_;
};

} // namespace corvane::sim
