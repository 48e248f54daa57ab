// The side channel: how a host tells the virtual camera where it points, what
// it focuses and what frame it takes. The host writes a small text file (its
// path given in CORVANE_SIM as sky-state=PATH) before each exposure; the camera
// reads it when the exposure frame arrives. One item a line (or items
// separated by commas), key=value:
//
//   ra=83.8221            RA in degrees (or ra-hours=5.588)
//   dec=-5.3911           Dec in degrees
//   equinox=jnow          the equinox of ra and dec: jnow (of date), or a
//                         Julian year (2000 for J2000, the default)
//   focal-length=300      mm
//   aperture=60           mm
//   rotation=0            position angle of the image's top, degrees east of north
//   focus=50120           the focuser's position, in steps
//   type=light            light, bias, dark or flat
//
// Unknown keys and values that do not parse are skipped; a line starting with
// # is a comment. A file that cannot be read is a state that says nothing.
#pragma once

#include "sky_model.h"

#include <string>
#include <string_view>

namespace corvane::sim {

SkyState ParseSkyState(std::string_view text);
// The file's state; an empty state when it cannot be read (or is over 64 KiB).
SkyState ReadSkyState(const std::string &path);
// A decimal number (sign, digits, point, exponent) and nothing else.
std::optional<double> ParseReal(std::string_view text);

} // namespace corvane::sim
