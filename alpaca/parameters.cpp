/*
 * Decodes percent escapes and form fields, finds a field by key and reads values strictly. Text
 * that does not fit gives an empty optional, never a default, so the caller can tell a bad value
 * from a real zero or false. The number readers check the spelling first and then leave conversion
 * and range to from_chars, which ignores the locale.
 */
#include "parameters.h"

#include "host/base/text.h"

#include <charconv>
#include <cmath>

namespace corvane::alpaca {

std::optional<std::string> DecodePercent(std::string_view text, bool plusIsBlank) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plusIsBlank) {
            decoded += ' ';
        } else if (c == '%') {
            // An escape needs two characters after the '%': "%4" is refused, while "%41" gives
            // 'A'.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = host::HexDigit(text[i + 1]);
            const int low = host::HexDigit(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%2F" is 2 * 16 + 15 = 47, a '/'. Any byte value can come out, zero included.
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

namespace {

char Lower(char c) {
    // Changes ASCII letters only, so comparisons do not depend on the locale and other bytes must
    // match exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool AllDigits(std::string_view text) {
    // The loop alone would accept empty text, and the number readers rely on its being refused.
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace

// Splits at '&' and '=' before decoding, so escaped separators stay part of the data: "a=b%26c"
// gives a with the value "b&c". One malformed escape refuses the whole form.
std::optional<std::vector<Parameter>> DecodeForm(std::string_view text) {
    std::vector<Parameter> items;
    while (!text.empty()) {
        const std::size_t end = text.find('&');
        const std::string_view item = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (item.empty())
            continue;
        const std::size_t equals = item.find('=');
        auto key = DecodePercent(item.substr(0, equals), true);
        // Only the first '=' separates, so "a=b=c" has the value "b=c"; a field without one gets
        // an empty value.
        auto value = DecodePercent(
            equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1), true);
        if (!key || !value)
            return std::nullopt;
        items.push_back({std::move(*key), std::move(*value)});
    }
    return items;
}

bool EqualAnyCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    }
    return true;
}

// The pointer leads into items_, so it is valid only as long as this object lives and is not
// assigned to.
const std::string *Parameters::Find(std::string_view key) const {
    for (const Parameter &item : items_) {
        if (match_ == KeyMatch::Exact ? item.key == key : EqualAnyCase(item.key, key))
            return &item.value;
    }
    return nullptr;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
    const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
    if (!AllDigits(digits))
        return std::nullopt;
    int32_t value = 0;
    // Reads the text with its sign, so -2147483648 is accepted while 2147483648 is out of range
    // and gives none.
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<uint32_t> ParseUInt32(std::string_view text) {
    // Refuses a minus sign as well; from_chars then turns away anything above 4294967295.
    if (!AllDigits(text))
        return std::nullopt;
    uint32_t value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> ParseDouble(std::string_view text) {
    // Only what a number can be made of: from_chars would also take "inf",
    // "nan" and hexadecimal spellings.
    std::string_view rest = !text.empty() && text[0] == '-' ? text.substr(1) : text;
    // Takes the number apart only to check it: "-1.5e+3" gives whole "1", fraction "5" and power
    // "3", and the full text is then read as -1500.
    const std::size_t exponent = rest.find_first_of("eE");
    const std::string_view mantissa = rest.substr(0, exponent);
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    // One side of the point may be empty but not both: "5." and ".5" pass, "." and "e5" do not.
    if ((whole.empty() && fraction.empty()) || (!whole.empty() && !AllDigits(whole)) ||
        (!fraction.empty() && !AllDigits(fraction)))
        return std::nullopt;
    if (exponent != std::string_view::npos) {
        std::string_view power = rest.substr(exponent + 1);
        if (!power.empty() && (power[0] == '+' || power[0] == '-'))
            power.remove_prefix(1);
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
        if (!AllDigits(power))
            return std::nullopt;
    }
    double value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<bool> ParseBool(std::string_view text) {
    if (EqualAnyCase(text, "true"))
        return true;
    if (EqualAnyCase(text, "false"))
        return false;
    return std::nullopt;
}

} // namespace corvane::alpaca
