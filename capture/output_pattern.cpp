/*
 * Turns the text of --output into a list of pieces (literal text, fields and at most one frame
 * number) and builds file names from it. Parse makes the list; RefuseFields checks that the object
 * and filter it names were given; Name expands it for one frame, and HighestExisting matches it
 * against the files in a folder. The pieces before and after numberAt_ are expanded apart, so the
 * number can be put between them or looked for there. Field values are sanitised on expansion,
 * while literal text goes in as written.
 */
#include "output_pattern.h"

#include <array>
#include <charconv>
#include <system_error>

namespace corvane::capture {
namespace {

struct FieldName {
    std::string_view name;
    int kind; // OutputPattern::Kind, by value
};

bool IsNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '_' || c == '.';
}

// Shown with each refusal from Parse. It is separate from the table of fields there, so the two
// have to be changed together.
const char *const fieldList = "{object}, {filter}, {type}, {exposure}, {bin}, {date}, {n} or {n:N}";

} // namespace

// Replaces each byte outside the allowed set by '_', including '/', so a value cannot add a folder
// to the path. A dot stays only after a kept character other than '.' or '_': "1.5" is unchanged,
// while "../M 31" becomes "___M_31".
std::string SanitiseField(std::string_view value) {
    std::string safe;
    safe.reserve(value.size());
    for (const char c : value) {
        const bool dotOutOfPlace = c == '.' && (safe.empty() || safe.back() == '.' || safe.back() == '_');
        safe += IsNameCharacter(c) && !dotOutOfPlace ? c : '_';
    }
    // An empty value would drop a folder's name from the path.
    return safe.empty() ? "_" : safe;
}

std::optional<OutputPattern> OutputPattern::Parse(const std::string &text, std::string &error) {
    OutputPattern pattern;
    pattern.text_ = text;
    const auto refuse = [&](const std::string &why) {
        error = "--output " + text + ": " + why + " (fields are " + fieldList +
                "; %d or %0Nd such as %03d stands for the frame number too, %% for a percent sign, {{ and "
                "}} for braces)";
        return std::nullopt;
    };
    // Neighbouring literal characters are gathered in one Text piece; a field or number between
    // them starts a new one.
    const auto literal = [&](char c) {
        if (pattern.pieces_.empty() || pattern.pieces_.back().kind != Kind::Text)
            pattern.pieces_.push_back({Kind::Text, {}, 0});
        pattern.pieces_.back().text += c;
    };
    // The index is taken before the push, so numberAt_ points at the Number piece itself. A second
    // number returns false and leaves the pattern as it was, and the caller words the refusal.
    const auto number = [&](int width) {
        if (pattern.hasNumber_)
            return false;
        pattern.hasNumber_ = true;
        pattern.numberAt_ = pattern.pieces_.size();
        pattern.pieces_.push_back({Kind::Number, {}, width});
        return true;
    };
    if (text.empty())
        return refuse("empty file name");
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // HighestExisting lists a single folder, so that folder's name must not depend on the
        // number. Checking the literal text is enough, because slashes in field values are
        // replaced.
        if (c == '/' && pattern.hasNumber_)
            return refuse("the frame number goes in the file's name, not in a folder's");
        // Doubled braces are tested before fields, so "{{n}}" gives the text "{n}" and no number.
        // A lone '}' falls through and is taken as text.
        if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
            literal(c);
            ++i;
            continue;
        }
        if (c == '{') {
            const std::size_t close = text.find('}', i);
            if (close == std::string::npos)
                return refuse("'{' opens a field that no '}' closes");
            const std::string_view field = std::string_view(text).substr(i + 1, close - i - 1);
            i = close;
            if (field == "n" || field.starts_with("n:")) {
                int width = 3;
                // A bare {n} keeps the width of 3. With "n:" the digits are empty, from_chars
                // reports an error and leaves width at 3, so the status has to be tested as well
                // as the range.
                if (field.size() > 1) {
                    const std::string_view digits = field.substr(2);
                    const auto [end, status] =
                        std::from_chars(digits.data(), digits.data() + digits.size(), width);
                    if (status != std::errc() || end != digits.data() + digits.size() || width < 1 ||
                        width > 9)
                        return refuse("{n:N} takes a width N of 1 to 9 digits");
                }
                if (!number(width))
                    return refuse("more than one frame number");
                continue;
            }
            static constexpr std::array<std::pair<std::string_view, Kind>, 6> fields = {{
                {"object", Kind::Object},
                {"filter", Kind::Filter},
                {"type", Kind::Type},
                {"exposure", Kind::Exposure},
                {"bin", Kind::Bin},
                {"date", Kind::Date},
            }};
            bool known = false;
            for (const auto &[name, kind] : fields) {
                if (field == name) {
                    pattern.pieces_.push_back({kind, {}, 0});
                    known = true;
                }
            }
            if (!known)
                return refuse("unknown field {" + std::string(field) + "}");
            continue;
        }
        if (c != '%') {
            literal(c);
            continue;
        }
        ++i;
        if (i < text.size() && text[i] == '%') {
            literal('%');
            continue;
        }
        // A plain %d keeps width 0, which means no padding, unlike {n}.
        int width = 0;
        // The width is a single digit after the 0: "%03d" gives 3, while "%010d" takes 1 as the
        // width, finds '0' where 'd' should be and is refused.
        if (i < text.size() && text[i] == '0') {
            ++i;
            if (i >= text.size() || text[i] < '1' || text[i] > '9')
                return refuse("a width of 1 to 9 digits follows %0");
            width = text[i] - '0';
            ++i;
        }
        if (i >= text.size() || text[i] != 'd')
            return refuse("unknown % directive");
        if (!number(width))
            return refuse("more than one frame number");
    }
    return pattern;
}

// Without this check a missing object or filter would expand to "_" and no message would say so.
std::optional<std::string> OutputPattern::RefuseFields(const NameFields &fields) const {
    for (const Piece &piece : pieces_) {
        if (piece.kind == Kind::Object && !fields.object)
            return "--output " + text_ + " names frames by {object}: give --object";
        if (piece.kind == Kind::Filter && !fields.filter)
            return "--output " + text_ + " names frames by {filter}: give --filter";
    }
    return std::nullopt;
}

// Expands the pieces from "from" up to, but not including, "to". A Number piece adds nothing here,
// since Name puts the digits in and HighestExisting looks for them.
std::string OutputPattern::Expand(const NameFields &fields, std::size_t from, std::size_t to) const {
    std::string name;
    for (std::size_t i = from; i < to; ++i) {
        const Piece &piece = pieces_[i];
        switch (piece.kind) {
        case Kind::Text:
            name += piece.text;
            break;
        case Kind::Object:
            name += SanitiseField(fields.object.value_or(""));
            break;
        case Kind::Filter:
            name += SanitiseField(fields.filter.value_or(""));
            break;
        case Kind::Type:
            name += SanitiseField(fields.type);
            break;
        case Kind::Exposure:
            name += SanitiseField(fields.exposure);
            break;
        case Kind::Bin:
            name += SanitiseField(fields.bin);
            break;
        case Kind::Date:
            name += SanitiseField(fields.date);
            break;
        case Kind::Number:
            break;
        }
    }
    return name;
}

std::string OutputPattern::Name(const NameFields &fields, int64_t frame) const {
    if (!hasNumber_)
        return Expand(fields, 0, pieces_.size());
    // The width is a minimum: with width 3, frame 7 becomes "007" and frame 1234 stays "1234".
    std::string number = std::to_string(frame);
    const std::size_t width = static_cast<std::size_t>(pieces_[numberAt_].width);
    if (number.size() < width)
        number.insert(0, width - number.size(), '0');
    return Expand(fields, 0, numberAt_) + number + Expand(fields, numberAt_ + 1, pieces_.size());
}

// Finds the largest frame number among files whose names match the pattern for these field values;
// files named for another object or filter do not count when the pattern holds that field. The
// result is 0 when nothing matches.
int64_t OutputPattern::HighestExisting(const NameFields &fields) const {
    if (!hasNumber_)
        return 0;
    const std::string before = Expand(fields, 0, numberAt_);
    const std::string after = Expand(fields, numberAt_ + 1, pieces_.size());
    const std::size_t slash = before.find_last_of('/');
    // The folder keeps its slash, so a pattern directly under the root still lists "/". For
    // "m31/img_{n}.fits" the folder is "m31/", start is "img_" and after is ".fits".
    const std::string folder = slash == std::string::npos ? "." : before.substr(0, slash + 1);
    const std::string start = slash == std::string::npos ? before : before.substr(slash + 1);
    int64_t highest = 0;
    std::error_code failure;
    // The error_code forms do not throw for a folder that is missing or cannot be listed: the loop
    // is skipped and 0 returned. A failure part way ends it with the highest number found so far.
    for (std::filesystem::directory_iterator entry(folder, failure), end; !failure && entry != end;
         entry.increment(failure)) {
        std::string name = entry->path().filename().string();
        // The rows a failed readout kept hold their frame's number too.
        if (name.ends_with(after + PartialSuffix))
            name.resize(name.size() - PartialSuffix.size());
        // The length test leaves at least one character for the number, which digits.front() below
        // relies on, and keeps start and after from matching the same characters.
        if (name.size() <= start.size() + after.size() || !name.starts_with(start) || !name.ends_with(after))
            continue;
        const std::string_view digits =
            std::string_view(name).substr(start.size(), name.size() - start.size() - after.size());
        int64_t value = 0;
        const auto [last, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole middle part must be a number: "012_old" stops short of its end and is skipped,
        // as is a value too large for int64_t. Padding does not matter, so "0012" counts as 12
        // whatever the pattern's width.
        if (status == std::errc() && last == digits.data() + digits.size() && digits.front() != '-' &&
            digits.front() != '+' && value > highest)
            highest = value;
    }
    return highest;
}

} // namespace corvane::capture
