/*
 * Works out what the virtual camera sees from its settings and the telescope's reported state, and
 * hands the result on as a SkyScene. ApplySkySetting fills the settings, Configure takes them
 * over, and SceneFor builds a scene for each exposure. For a sky exposure, SceneFor gets the J2000
 * pointing, pixel scale and aperture from ViewFor, models the tracking error, gathers the stars
 * round the pointing and projects them with SensorPlace. The model remembers the last view, the
 * start of tracking and the last star query, so a scene depends on earlier calls as well as on its
 * arguments.
 */
#include "sky_model.h"

#include "sky_state.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

#if defined(CORVANE_HAVE_ERFA)
#include <erfa.h>
#include <erfam.h>
#endif

namespace corvane::sim {
namespace {

constexpr double Degree = std::numbers::pi / 180.0;
constexpr double ArcsecPerRadian = 206264.80624709636;
// The optics' own blur at best focus, FWHM in pixels, to which the seeing adds.
constexpr double OpticsBlurPixels = 1.9;
// Flux of a star of magnitude m: (aperture / 80 mm)^2 * 10^(-0.4 (m - ZeroPoint)) ADU/s.
constexpr double ZeroPoint = 19.08;
// A star of magnitude 19.08 through this aperture gives 1 ADU/s.
constexpr double ReferenceApertureMm = 80.0;

struct Range {
    double low, high;
};

// Both limits are allowed values. On failure the target keeps its old value, which ApplySkySetting
// relies on.
bool TakeReal(std::string_view value, Range range, double &into) {
    const std::optional<double> number = ParseReal(value);
    if (!number || *number < range.low || *number > range.high)
        return false;
    into = *number;
    return true;
}

// v = R v' for R a rotation about axis (0 x, 1 y, 2 z) by angle.
using Matrix = std::array<std::array<double, 3>, 3>;
// The signs turn the axes, not the vector: about z by 90 degrees, (0, 1, 0) becomes (1, 0, 0). The
// other two axes are taken in cyclic order, so one formula serves all three.
Matrix Rotation(int axis, double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    Matrix m{};
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    m[static_cast<size_t>(axis)][static_cast<size_t>(axis)] = 1.0;
    m[static_cast<size_t>(a)][static_cast<size_t>(a)] = c;
    m[static_cast<size_t>(a)][static_cast<size_t>(b)] = s;
    m[static_cast<size_t>(b)][static_cast<size_t>(a)] = -s;
    m[static_cast<size_t>(b)][static_cast<size_t>(b)] = c;
    return m;
}
// The right-hand factor acts first on a vector.
Matrix Product(const Matrix &x, const Matrix &y) {
    Matrix m{};
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            for (size_t k = 0; k < 3; ++k)
                m[i][j] += x[i][k] * y[k][j];
    return m;
}

// (ra, dec) of date from the J2000 frame by matrix m (v_date = m v_2000): back to J2000.
void ApplyTransposed(const Matrix &m, double &ra, double &dec) {
    const double v[3] = {std::cos(dec * Degree) * std::cos(ra * Degree),
                         std::cos(dec * Degree) * std::sin(ra * Degree), std::sin(dec * Degree)};
    double w[3] = {0.0, 0.0, 0.0};
    // Reading m[k][i] instead of m[i][k] applies the transpose, which is the inverse only because
    // m is a pure rotation.
    for (size_t i = 0; i < 3; ++i)
        for (size_t k = 0; k < 3; ++k)
            w[i] += m[k][i] * v[k];
    // atan2 gives -180 to 180 degrees; adding 360 and reducing turns -10 into 350.
    ra = std::fmod(std::atan2(w[1], w[0]) / Degree + 360.0, 360.0);
    // Rounding can push w[2] slightly past 1 near the poles, where asin would return NaN.
    dec = std::asin(std::clamp(w[2], -1.0, 1.0)) / Degree;
}

double UnixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

// The result tells whether the key is known, not whether the value was taken: a malformed or
// out-of-range value returns true and leaves the setting as it was.
bool ApplySkySetting(std::string_view key, std::string_view value, SkySettings &s) {
    constexpr Range any{-1e9, 1e9};
    struct Entry {
        std::string_view key;
        double SkySettings::*field;
        Range range;
    };
    // Some limits protect later arithmetic: focal-length and pe-period are divisors, so neither
    // may be 0. An aperture of 0 is allowed, since ViewFor replaces it with a fifth of the focal
    // length.
    static const Entry entries[] = {
        {"ra", &SkySettings::ra, {0.0, 360.0}},
        {"dec", &SkySettings::dec, {-90.0, 90.0}},
        {"equinox", &SkySettings::equinox, {1000.0, 3000.0}},
        {"focal-length", &SkySettings::focalLengthMm, {10.0, 100000.0}},
        {"aperture", &SkySettings::apertureMm, {0.0, 10000.0}},
        {"rotation", &SkySettings::rotationDeg, {-360.0, 360.0}},
        {"seeing", &SkySettings::seeingArcsec, {0.0, 60.0}},
        {"focus-best", &SkySettings::focusBest, any},
        {"focus-slope", &SkySettings::focusSlope, {0.0, 100.0}},
        {"drift-ra", &SkySettings::driftRaArcsecPerMin, {-3600.0, 3600.0}},
        {"drift-dec", &SkySettings::driftDecArcsecPerMin, {-3600.0, 3600.0}},
        {"pe", &SkySettings::periodicErrorArcsec, {0.0, 3600.0}},
        {"pe-period", &SkySettings::periodicPeriodSeconds, {1.0, 1e6}},
        {"sky-brightness", &SkySettings::skyBrightness, {10.0, 30.0}},
        {"faintest", &SkySettings::faintestMagnitude, {0.0, 21.0}},
    };
    for (const Entry &entry : entries) {
        if (entry.key == key) {
            TakeReal(value, entry.range, s.*entry.field);
            return true;
        }
    }
    if (key == "vignetting") {
        TakeReal(value, {0.0, 0.9}, s.optics.vignetting);
        return true;
    }
    if (key == "sensitivity") {
        TakeReal(value, {0.0, 0.2}, s.optics.sensitivitySpread);
        return true;
    }
    if (key == "dust") {
        // Read into a temporary so that a fraction such as 2.5 is dropped without touching the
        // setting.
        double motes = 0.0;
        if (TakeReal(value, {0.0, 50.0}, motes) && motes == std::floor(motes))
            s.optics.dustMotes = static_cast<int>(motes);
        return true;
    }
    return false;
}

double JulianYear(double unixSeconds) {
    // 2440587.5 is the Julian date of the Unix epoch. Unix time 946728000 is 10957.5 days, giving
    // 2451545.0 and so exactly 2000.0.
    const double julianDate = unixSeconds / 86400.0 + 2440587.5;
    return 2000.0 + (julianDate - 2451545.0) / 365.25;
}

void PrecessToJ2000Iau1976(double equinox, double &ra, double &dec) {
    // Lieske et al. (1977): the angles from J2000 to the equinox, T in Julian centuries.
    const double t = (equinox - 2000.0) / 100.0;
    const double arcsec = Degree / 3600.0;
    // The polynomials are in arcseconds. For equinox 2050, t is 0.5 and zeta comes to 1153.19
    // arcseconds, about 0.32 degrees.
    const double zeta = (2306.2181 + (0.30188 + 0.017998 * t) * t) * t * arcsec;
    const double z = (2306.2181 + (1.09468 + 0.018203 * t) * t) * t * arcsec;
    const double theta = (2004.3109 - (0.42665 + 0.041833 * t) * t) * t * arcsec;
    // v_date = R3(-z) R2(theta) R3(-zeta) v_2000.
    const Matrix p = Product(Rotation(2, -z), Product(Rotation(1, theta), Rotation(2, -zeta)));
    // p leads from J2000 to the equinox, so its transpose is what brings the coordinates back.
    ApplyTransposed(p, ra, dec);
}

void PrecessToJ2000(double equinox, double &ra, double &dec) {
    // Coordinates already at 2000.0 pass through untouched, without even the frame bias that the
    // ERFA matrix includes.
    if (equinox == 2000.0)
        return;
#if defined(CORVANE_HAVE_ERFA)
    // The bias-precession matrix of IAU 2006 at the equinox's TT date.
    const double days = (equinox - 2000.0) * 365.25;
    double rbp[3][3];
    eraPmat06(ERFA_DJ00, days, rbp);
    Matrix m{};
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            m[i][j] = rbp[i][j];
    ApplyTransposed(m, ra, dec);
#else
    PrecessToJ2000Iau1976(equinox, ra, dec);
#endif
}

double PixelScaleArcsec(double focalLengthMm) {
    // The factor 1e-3 turns microns into millimetres to match the focal length, which must not be
    // 0.
    return ArcsecPerRadian * PixelMicrons * 1e-3 / focalLengthMm;
}

// Gnomonic projection of a J2000 place onto the sensor. The result may lie far outside the sensor;
// callers check the bounds.
bool SensorPlace(const View &view, double ra, double dec, double &x, double &y) {
    const double a0 = view.ra * Degree, d0 = view.dec * Degree, a = ra * Degree, d = dec * Degree;
    const double cosD = std::cos(d), sinD = std::sin(d), cosD0 = std::cos(d0), sinD0 = std::sin(d0);
    const double cosDa = std::cos(a - a0);
    const double cosC = sinD0 * sinD + cosD0 * cosD * cosDa;
    // cosC is the cosine of the distance from the pointing. At 90 degrees or more there is no
    // image, and dividing by it would blow up or mirror the star; x and y are left unset.
    if (cosC <= 1e-6)
        return false;
    const double xi = cosD * std::sin(a - a0) / cosC * ArcsecPerRadian;                // east
    const double eta = (cosD0 * sinD - sinD0 * cosD * cosDa) / cosC * ArcsecPerRadian; // north
    const double r = view.rotationDeg * Degree;
    // At rotation 0 north is up and east is left; at 90 degrees east is up.
    const double up = xi * std::sin(r) + eta * std::cos(r);
    const double left = xi * std::cos(r) - eta * std::sin(r);
    constexpr double cx = (SkySensorWidth + 1) / 2.0, cy = (SkySensorHeight + 1) / 2.0;
    // Columns grow to the right and rows downwards, hence both minus signs. At rotation 0 and 2
    // arcseconds per pixel, a star 100 arcseconds east lands at 384.5 - 50 = 334.5.
    x = cx - left / view.scaleArcsec;
    y = cy - up / view.scaleArcsec;
    return true;
}

double StarFlux(double magnitude, double apertureMm) {
    // Light grows with the aperture's area: 160 mm gathers four times as much as 80 mm.
    const double area = (apertureMm / ReferenceApertureMm) * (apertureMm / ReferenceApertureMm);
    return area * std::pow(10.0, -0.4 * (magnitude - ZeroPoint));
}

SkyModel::SkyModel() {
    Configure(1, SkySettings{}, SceneKind::Sky);
}

void SkyModel::Configure(uint64_t seed, const SkySettings &settings, SceneKind kind) {
    // The optics and the stars round a pointing cost milliseconds to make:
    // kept while the seed and the settings they come from stay the same.
    const OpticsSettings &o = settings.optics;
    // Compares with the old seed_ and settings_, so this and the query check must stay ahead of
    // the assignments below.
    if (!optics_ || seed != seed_ || o.vignetting != settings_.optics.vignetting ||
        o.sensitivitySpread != settings_.optics.sensitivitySpread ||
        o.dustMotes != settings_.optics.dustMotes)
        optics_ = MakeOptics(seed, o);
    if (seed != seed_ || settings.faintestMagnitude != settings_.faintestMagnitude)
        queried_.reset();
    seed_ = seed;
    settings_ = settings;
    kind_ = kind;
    hotPixels_ = MakeHotPixels(seed);
    // Forgetting the view makes the next sky exposure start its drift from zero.
    lastView_.reset();
    trackingSince_ = 0.0;
}

SceneKind SkyModel::KindFor(const SkyState &state) const {
    // A frame type in the state overrides the configured kind.
    if (!state.type)
        return kind_;
    switch (*state.type) {
    case FrameType::Light:
        return SceneKind::Sky;
    case FrameType::Bias:
    case FrameType::Dark:
        return SceneKind::Covered;
    case FrameType::Flat:
        return SceneKind::Flat;
    }
    return kind_;
}

View SkyModel::ViewFor(const SkyState &state) const {
    View view;
    double ra = settings_.ra, dec = settings_.dec, equinox = settings_.equinox;
    // Both coordinates are needed; with one missing, the configured pointing is used together with
    // its own equinox.
    if (state.ra && state.dec) {
        ra = *state.ra;
        dec = *state.dec;
        equinox = state.jnow ? JulianYear(UnixNow()) : state.equinox.value_or(2000.0);
    }
    PrecessToJ2000(equinox, ra, dec);
    view.ra = ra;
    view.dec = dec;
    const double focal = state.focalLengthMm.value_or(settings_.focalLengthMm);
    view.scaleArcsec = PixelScaleArcsec(focal);
    view.rotationDeg = state.rotationDeg.value_or(settings_.rotationDeg);
    const double aperture = state.apertureMm.value_or(settings_.apertureMm);
    // Without an aperture the telescope is taken as f/5: a focal length of 400 mm gives 80 mm.
    view.apertureMm = aperture > 0.0 ? aperture : focal / 5.0;
    return view;
}

double SkyModel::FwhmPixels(const SkyState &state, double scaleArcsec) const {
    const double seeing = settings_.seeingArcsec / scaleArcsec;
    const double best = std::hypot(OpticsBlurPixels, seeing);
    const double off =
        state.focusPosition ? settings_.focusSlope * (*state.focusPosition - settings_.focusBest) : 0.0;
    // Independent blurs add in quadrature, so the sign of the focus error drops out. Without
    // seeing, a slope of 0.01 and 300 steps off focus give hypot(1.9, 3) = 3.55 pixels.
    return std::hypot(best, off);
}

SkyScene SkyModel::SceneFor(const SkyState &state, double startSeconds, double exposureSeconds) {
    SkyScene scene;
    scene.hotPixels = hotPixels_;
    scene.optics = optics_;
    const SceneKind kind = KindFor(state);
    // Returns before the tracking state is touched, so a dark or flat between two sky exposures
    // does not disturb the drift.
    if (kind != SceneKind::Sky) {
        scene.skyAduPerSecond = 0.0;
        scene.flatAduPerSecond = kind == SceneKind::Flat ? FlatAduPerSecond : 0.0;
        return scene;
    }

    const View view = ViewFor(state);
    const double s = view.scaleArcsec;
    scene.fwhmPixels = FwhmPixels(state, s);
    // The sky's brightness is a magnitude per square arcsecond, so it is multiplied by the area of
    // a pixel.
    scene.skyAduPerSecond = StarFlux(settings_.skyBrightness, view.apertureMm) * s * s;

    // Tracking: the telescope points off where the mount says by the drift since
    // the pointing last moved, and by the periodic error.
    if (!lastView_ || std::hypot((view.ra - lastView_->ra) * std::cos(view.dec * Degree),
                                 view.dec - lastView_->dec) > 1.0 / 60.0)
        trackingSince_ = startSeconds;
    // Updated on each sky exposure, so the one-arcminute test above compares neighbouring
    // exposures: a slow creep in smaller steps does not restart the drift.
    lastView_ = view;
    const auto error = [&](double t) {
        const double minutes = (t - trackingSince_) / 60.0;
        // The phase follows t itself, not trackingSince_, so repointing does not reset the
        // periodic error.
        const double pe = settings_.periodicErrorArcsec *
                          std::sin(2.0 * std::numbers::pi * t / settings_.periodicPeriodSeconds);
        return std::pair{settings_.driftRaArcsecPerMin * minutes + pe,
                         settings_.driftDecArcsecPerMin * minutes};
    };
    // The stars move opposite to the pointing's error: image offsets in pixels.
    const double r = view.rotationDeg * Degree;
    const auto shift = [&](std::pair<double, double> e) {
        return Offset{(e.first * std::cos(r) - e.second * std::sin(r)) / s,
                      (e.first * std::sin(r) + e.second * std::cos(r)) / s};
    };
    const double middle = startSeconds + exposureSeconds / 2.0;
    // The offset at mid-exposure goes into the star positions; the smear holds the departures from
    // it. Counting it in both would shift the stars twice.
    const Offset mean = shift(error(middle));
    const Offset first = shift(error(startSeconds)), last = shift(error(startSeconds + exposureSeconds));
    const double path =
        std::hypot(first.dx - mean.dx, first.dy - mean.dy) + std::hypot(last.dx - mean.dx, last.dy - mean.dy);
    // One point per half pixel of path, at most 24: a path of 3 pixels gives 6 points. A path of
    // up to half a pixel gives one, and the smear stays empty.
    const auto points = static_cast<int>(std::clamp(std::ceil(path / 0.5), 1.0, 24.0));
    if (points > 1) {
        for (int i = 0; i < points; ++i) {
            // Samples the middle of each equal time slice: 6 points over 60 s fall at 5, 15 and so
            // on to 55 s.
            const Offset at = shift(error(startSeconds + exposureSeconds * (i + 0.5) / points));
            scene.smear.push_back({at.dx - mean.dx, at.dy - mean.dy});
        }
    }

    // Every star within the circle round the sensor, its margin included.
    constexpr double halfDiagonal = 461.5, margin = 40.0;
    // 461.5 is half the diagonal of 768 x 512. With FWHM 2.5 and 2 arcseconds per pixel the radius
    // is 509 * 2 / 3600 = 0.283 degrees.
    const double radius = (halfDiagonal + margin + 3.0 * scene.fwhmPixels) * s / 3600.0;
    // A larger circle round the same pointing can be reused, because the loop below drops what
    // falls outside.
    if (!queried_ || queried_->ra != view.ra || queried_->dec != view.dec || queried_->radius < radius) {
        onSky_.clear();
        const StarCatalogue &catalogue = StarCatalogue::BuiltIn();
        catalogue.StarsAround(view.ra, view.dec, radius, onSky_);
        // The generated stars take over at the catalogue's faintest magnitude, or from 0 when it
        // is empty.
        const double brightest = catalogue.Empty() ? 0.0 : catalogue.FaintestMagnitude();
        FaintStarsAround(seed_, brightest, settings_.faintestMagnitude, view.ra, view.dec, radius, onSky_);
        queried_ = Query{view.ra, view.dec, radius};
    }
    scene.stars.reserve(onSky_.size());
    const double lowX = 1.0 - margin, highX = SkySensorWidth + margin;
    const double lowY = 1.0 - margin, highY = SkySensorHeight + margin;
    for (const SkyStar &star : onSky_) {
        double x = 0.0, y = 0.0;
        if (!SensorPlace(view, star.ra, star.dec, x, y))
            continue;
        // Shifted before the bounds check, so a star that the tracking error carries into the
        // margin is kept.
        x += mean.dx;
        y += mean.dy;
        if (x < lowX || x > highX || y < lowY || y > highY)
            continue;
        scene.stars.push_back({x, y, StarFlux(star.magnitude, view.apertureMm)});
    }
    return scene;
}

} // namespace corvane::sim
