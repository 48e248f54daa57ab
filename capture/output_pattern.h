// The --output name: a plain file name, or a pattern built from the frame's
// fields and its number in the series:
//   {object} {filter}   --object, --filter
//   {type}              light, dark, bias or flat
//   {exposure}          the exposure the camera counts, in seconds (300, 0.5)
//   {bin}               the binning as 2x2
//   {date}              the date the night began, YYYY-MM-DD
//   {n} {n:N}           the frame number, three digits (N digits) at least
//   %d %0Nd             the frame number, as many digits as it has (N at least)
//   %% {{ }}            a percent sign, braces
// A field's value never changes where the file goes: anything but letters,
// digits and "+-_." becomes '_', and so does a dot that starts the value or
// follows another dot (no "..", no hidden name); an empty value is "_".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::capture {

// What a failed readout's kept rows add to their frame's name.
inline const std::string PartialSuffix = ".partial";

struct NameFields {
    std::optional<std::string> object;
    std::optional<std::string> filter;
    std::string type = "light";
    std::string exposure;
    std::string bin;
    std::string date;
};

// The value as it goes into a file name.
std::string SanitiseField(std::string_view value);

class OutputPattern {
  public:
    // Refuses a pattern with more than one frame number, a number outside the
    // file's own name (in a folder), an unknown field, or any % directive other
    // than %d, %0Nd (N from 1 to 9) and %%.
    static std::optional<OutputPattern> Parse(const std::string &text, std::string &error);

    bool HasFrameNumber() const { return hasNumber_; }
    // Why the fields cannot fill this pattern ({object} without --object, ...).
    std::optional<std::string> RefuseFields(const NameFields &fields) const;
    // The file name of frame `frame` (counted from 1).
    std::string Name(const NameFields &fields, int64_t frame) const;
    // The highest frame number among the files already in the pattern's
    // folder whose names the pattern gives with these fields, or those names
    // with PartialSuffix (the rows of a failed readout); 0 when none.
    int64_t HighestExisting(const NameFields &fields) const;
    const std::string &Text() const { return text_; }

  private:
    enum class Kind { Text, Object, Filter, Type, Exposure, Bin, Date, Number };
    struct Piece {
        Kind kind = Kind::Text;
        std::string text; // Kind::Text
        int width = 0;    // Kind::Number
    };
    std::string Expand(const NameFields &fields, std::size_t from, std::size_t to) const;

    std::string text_;
    std::vector<Piece> pieces_;
    bool hasNumber_ = false;
    std::size_t numberAt_ = 0; // index of the number's piece
};

} // namespace corvane::capture
