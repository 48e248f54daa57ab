/*
 * Trims, formats and decodes short text without regard to the locale, keeping no state between
 * calls.
 */
#include "text.h"

#include <charconv>

namespace corvane::host {

std::string_view Trim(std::string_view text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    // Empty or all-blank text stops here; npos must not reach the subtraction below.
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string ShortestText(double value) {
    char text[32]; // the longest shortest form, -1.2345678901234567e-308, is 24
    // to_chars writes no terminating null, so the string is built from the end pointer it returns.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace corvane::host
