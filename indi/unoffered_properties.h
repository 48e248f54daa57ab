// Properties of INDI::CCD this driver never offers.
//
// INDI 1.9.9's CCD defines CCD_FAST_TOGGLE and CCD_FAST_COUNT at every
// connection, whatever the camera's capabilities: fast exposure would start
// the next frame from the base's FITS writer thread, which this driver does
// not do (see processFastExposure). Deleting them after the base defined them
// sends a definition and a deletion in one burst, which KStars 3.6 does not
// survive on a reconnect. So they are never defined: the driver supplies
// libindidriver's definition entries, which pass every other definition on to
// the library's own (unoffered_properties.cpp), and drops them from the
// device's list without a word when the base deletes them.
#pragma once

#include <string_view>

namespace corvane::indi {

bool IsUnoffered(std::string_view property);

} // namespace corvane::indi
