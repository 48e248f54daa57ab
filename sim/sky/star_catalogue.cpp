/*
 * Gathers the stars near a pointing from two sources, the built-in table and a seeded generator
 * for the faint ones. Both cut the sky into bands of declination and each band into equal cells of
 * RA, and both let CellsReached choose the cells the circle may touch. Cells are taken whole, so
 * some stars lie beyond the radius. Results are appended to the caller's vector, which is never
 * cleared here, so the two can fill the same one.
 */
#include "star_catalogue.h"

#include "splitmix.h"
#include "star_table_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace corvane::sim {
namespace {

constexpr double Degree = std::numbers::pi / 180.0;
constexpr char Magic[8] = {'C', 'V', 'S', 'T', 'A', 'R', 'S', '1'};
// The magic, then four 32-bit words: bands, cells, stars and the faintest magnitude as a float.
constexpr size_t HeaderBytes = 8 + 4 * 4;
// Two bytes of RA and two of Dec, both as fractions of the cell, and one of magnitude.
constexpr size_t StarBytes = 5;

uint32_t Word32(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Word16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// One splitmix64 step: the top 53 bits scaled to [0, 1). Each call moves state on, so the order of
// the draws decides what each one yields.
double UnitFrom(uint64_t &state) {
    state += 0x9E3779B97F4A7C15ull;
    return static_cast<double>(Mix(state) >> 11) * 0x1.0p-53;
}

// The cells of a band of declination [low, high] degrees, cut in `cells` equal
// ranges of RA, that a circle of radius degrees round (ra, dec) may reach:
// calls visit(cell index in the band) for each.
template <typename Visit>
void CellsReached(double low, double high, uint32_t cells, double ra, double dec, double radius,
                  Visit visit) {
    const double nearest = std::clamp(dec, low, high);
    if (std::abs(nearest - dec) > radius)
        return;
    // Meridians close up towards the poles, so the RA range is taken at the highest absolute
    // declination the circle reaches in this band. A radius of 1 at Dec 60 reaches 61 in band 60
    // to 61, which gives about 2.06 degrees of RA either side.
    const double widest =
        std::max(std::abs(std::max(low, dec - radius)), std::abs(std::min(high, dec + radius)));
    const double cosine = std::cos(std::min(widest, 90.0) * Degree);
    const double width = 360.0 / cells;
    // Near a pole, or when the range would come round to meet itself, every cell is visited
    // exactly once; the loop further down could otherwise visit one twice and double its stars.
    if (cosine < 1e-6 || radius / cosine >= 180.0 - width) {
        for (uint32_t cell = 0; cell < cells; ++cell)
            visit(cell);
        return;
    }
    const double halfRange = radius / cosine;
    const auto first = static_cast<int64_t>(std::floor((ra - halfRange) / width));
    const auto last = static_cast<int64_t>(std::floor((ra + halfRange) / width));
    // Wraps across RA 0: cell -1 becomes the last of the band.
    for (int64_t cell = first; cell <= last; ++cell)
        visit(static_cast<uint32_t>(((cell % cells) + cells) % cells));
}

} // namespace

// Members are set only after all the checks pass, so a refused table leaves starCount_ at 0 and
// Empty() true. The table is viewed, not copied, and its bytes must outlive the catalogue.
StarCatalogue::StarCatalogue(std::span<const unsigned char> table) {
    if (table.size() < HeaderBytes || std::memcmp(table.data(), Magic, sizeof Magic) != 0)
        return;
    const uint32_t bands = Word32(table.data() + 8), cells = Word32(table.data() + 12);
    const uint32_t stars = Word32(table.data() + 16);
    float faintest = 0.0f;
    std::memcpy(&faintest, table.data() + 20, sizeof faintest);
    const size_t startsOffset = HeaderBytes + 2 * size_t{bands};
    const size_t starsOffset = startsOffset + 4 * (size_t{cells} + 1);
    // StarsAround relies on bands of one degree, hence exactly 180. Widening to size_t before
    // multiplying keeps the sizes from wrapping at 32 bits where size_t is wider.
    if (bands != 180 || table.size() < starsOffset + StarBytes * size_t{stars})
        return;
    std::vector<uint32_t> firstCell(bands + 1, 0);
    for (uint32_t band = 0; band < bands; ++band) {
        const uint16_t count = Word16(table.data() + HeaderBytes + 2 * band);
        // An empty band would make StarsAround divide by zero for the cell width.
        if (count == 0)
            return;
        firstCell[band + 1] = firstCell[band] + count;
    }
    // The starts have one entry more than there are cells, so that each cell ends where the next
    // begins; the last must equal the star count.
    if (firstCell[bands] != cells || Word32(table.data() + starsOffset - 4) != stars)
        return;
    table_ = table;
    bandCount_ = bands;
    cellCount_ = cells;
    starCount_ = stars;
    faintest_ = faintest;
    firstCellOfBand_ = std::move(firstCell);
    startsOffset_ = startsOffset;
    starsOffset_ = starsOffset;
}

const StarCatalogue &StarCatalogue::BuiltIn() {
    static const StarCatalogue catalogue(BuiltInStarTable());
    return catalogue;
}

void StarCatalogue::StarsAround(double ra, double dec, double radius, std::vector<SkyStar> &out) const {
    if (Empty())
        return;
    radius = std::clamp(radius, 0.0, 10.0);
    ra = std::fmod(std::fmod(ra, 360.0) + 360.0, 360.0);
    // Band 0 starts at Dec -90. Dec 36.46 with radius 1 gives bands 125 to 127, that is Dec 35 to
    // 38; the clamp keeps Dec 90 in band 179.
    const auto firstBand = static_cast<uint32_t>(std::clamp(std::floor(dec - radius + 90.0), 0.0, 179.0));
    const auto lastBand = static_cast<uint32_t>(std::clamp(std::floor(dec + radius + 90.0), 0.0, 179.0));
    for (uint32_t band = firstBand; band <= lastBand; ++band) {
        const uint32_t cells = firstCellOfBand_[band + 1] - firstCellOfBand_[band];
        const double low = static_cast<double>(band) - 90.0;
        const double width = 360.0 / cells;
        CellsReached(low, low + 1.0, cells, ra, dec, radius, [&](uint32_t cellInBand) {
            const uint32_t cell = firstCellOfBand_[band] + cellInBand;
            const uint32_t begin = Word32(table_.data() + startsOffset_ + 4 * size_t{cell});
            const uint32_t end =
                std::min(Word32(table_.data() + startsOffset_ + 4 * (size_t{cell} + 1)), starCount_);
            for (uint32_t star = begin; star < end; ++star) {
                const unsigned char *record = table_.data() + starsOffset_ + StarBytes * size_t{star};
                // Magnitudes go in steps of 0.05 from -1, so a byte of 200 is 9.0.
                out.push_back({(cellInBand + Word16(record) / 65536.0) * width,
                               low + Word16(record + 2) / 65536.0, record[4] * 0.05 - 1.0});
            }
        });
    }
}

void FaintStarsAround(uint64_t seed, double brightest, double faintest, double ra, double dec, double radius,
                      std::vector<SkyStar> &out) {
    // Written as a negation so that a NaN limit also returns.
    if (!(faintest > brightest))
        return;
    // Cumulative counts per square degree: log10 N(<m) = log10(730) + 0.35 (m - 15).
    constexpr double slope = 0.35;
    const auto below = [](double m) { return 730.0 * std::pow(10.0, slope * (m - 15.0)); };
    const double perSquareDegree = below(faintest) - below(brightest);
    // The magnitude distribution's two ends, without the common factor, for the inverse drawn
    // below.
    const double low = std::pow(10.0, slope * brightest), high = std::pow(10.0, slope * faintest);
    // Bands of a quarter degree, each cut in cells of about a quarter degree of arc.
    constexpr double bandHeight = 0.25;
    constexpr int bands = 720;
    radius = std::clamp(radius, 0.0, 10.0);
    ra = std::fmod(std::fmod(ra, 360.0) + 360.0, 360.0);
    const int firstBand =
        std::clamp(static_cast<int>(std::floor((dec - radius + 90.0) / bandHeight)), 0, bands - 1);
    const int lastBand =
        std::clamp(static_cast<int>(std::floor((dec + radius + 90.0) / bandHeight)), 0, bands - 1);
    for (int band = firstBand; band <= lastBand; ++band) {
        const double south = band * bandHeight - 90.0, north = south + bandHeight;
        const double middle = (south + north) / 2.0;
        // The cosine keeps cells about equally wide in arc: 1440 at the equator, 4 in the band at
        // the pole.
        const auto cells =
            static_cast<uint32_t>(std::max(1.0, std::ceil(1440.0 * std::cos(middle * Degree))));
        const double width = 360.0 / cells;
        const double sinSouth = std::sin(south * Degree), sinNorth = std::sin(north * Degree);
        // Exact area between two parallels in square degrees; next to the equator 0.25 by 0.25
        // gives about 0.0625.
        const double area = width * Degree * (sinNorth - sinSouth) / (Degree * Degree);
        CellsReached(south, north, cells, ra, dec, radius, [&](uint32_t cell) {
            // The state depends on seed, band and cell alone, never on the query, so overlapping
            // queries find the same stars. Changing the order of the draws below would move them
            // all.
            uint64_t state =
                Mix(seed ^ Mix((static_cast<uint64_t>(band) << 32 | cell) + 0x51ED270B27A5D3E1ull));
            const double expected = area * perSquareDegree;
            // Rounds at random to keep the mean density: 3.4 expected stars become 4 in about 40%
            // of cells and 3 in the rest.
            const auto count = static_cast<int64_t>(std::floor(expected + UnitFrom(state)));
            for (int64_t i = 0; i < count; ++i) {
                const double starRa = (cell + UnitFrom(state)) * width;
                // Uniform in the sine of declination, which spreads stars evenly by area.
                const double starDec = std::asin(sinSouth + (sinNorth - sinSouth) * UnitFrom(state)) / Degree;
                // Inverts the cumulative count: a draw of 0 gives brightest, and draws near 1
                // approach faintest.
                const double magnitude = std::log10(low + (high - low) * UnitFrom(state)) / slope;
                out.push_back({starRa, starDec, magnitude});
            }
        });
    }
}

} // namespace corvane::sim
