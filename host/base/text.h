// Small text helpers every host program shares.
#pragma once

#include <string>
#include <string_view>

namespace corvane::host {

// The blanks Trim removes unless told others: space, tab, carriage return, line feed.
inline constexpr std::string_view Blanks = " \t\r\n";

// Without the blanks at either end.
std::string_view Trim(std::string_view text, std::string_view blanks = Blanks);

// The shortest text that reads back as the same double: 0.2, 60000, 1e+300, nan.
std::string ShortestText(double value);

// 0 to 15 for a hexadecimal digit of either case, -1 for any other character.
int HexDigit(char c);

} // namespace corvane::host
