// The catalogue stars the virtual camera's sky is drawn from: the Tycho-2 stars
// of astrometry.net's index files (catalogue/README.md), built into the library
// as a table of about 6.5 MB, and the stars fainter than the catalogue's limit
// that every deep frame shows, added from the seed so that they stay where they
// are on the sky.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane::sim {

// A star on the sky: J2000 place in degrees, V magnitude.
struct SkyStar {
    double ra;
    double dec;
    double magnitude;
};

class StarCatalogue {
  public:
    // A table in the layout catalogue/make_star_table.py writes; an empty or
    // malformed table is a catalogue without stars.
    explicit StarCatalogue(std::span<const unsigned char> table);
    // The table built into the library.
    static const StarCatalogue &BuiltIn();

    bool Empty() const { return starCount_ == 0; }
    uint32_t StarCount() const { return starCount_; }
    double FaintestMagnitude() const { return faintest_; }
    // Every catalogue star within radius degrees of (ra, dec) (some a little
    // beyond it); radius at most 10.
    void StarsAround(double ra, double dec, double radius, std::vector<SkyStar> &out) const;

  private:
    std::span<const unsigned char> table_;
    uint32_t bandCount_ = 0;
    uint32_t cellCount_ = 0;
    uint32_t starCount_ = 0;
    double faintest_ = 0.0;
    std::vector<uint32_t> firstCellOfBand_; // bandCount_ + 1
    size_t startsOffset_ = 0;
    size_t starsOffset_ = 0;
};

// Stars from fainter than `brightest` to `faintest`, at the density of an
// average field (about 1000 per square degree to V 15, 11000 to V 18), around
// (ra, dec) within radius degrees. The same seed gives the same stars at the
// same places, whatever the query.
void FaintStarsAround(uint64_t seed, double brightest, double faintest, double ra, double dec, double radius,
                      std::vector<SkyStar> &out);

} // namespace corvane::sim
