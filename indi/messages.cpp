#include "messages.h"

#include <cctype>
#include <cstdio>

namespace corvane::indi {

std::string Echo(std::string_view value) {
    if (value.size() <= LongestEcho)
        return std::string(value);
    return std::string(value.substr(0, LongestEcho - 2)) + "... (" + std::to_string(value.size()) +
           " characters)";
}

std::string Sentence(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (text.empty() || (text.back() != '.' && text.back() != '?' && text.back() != '!'))
        text += '.';
    return text;
}

std::string Reason(const host::Refusal &refusal) {
    return refusal ? refusal.Text() : std::string("refused");
}

std::string RefusalMessage(const host::Refusal &refusal, std::string_view context) {
    return Bounded(Sentence(std::string(context) + Reason(refusal)));
}

std::string Bounded(std::string text) {
    if (text.size() <= LongestMessage)
        return text;
    constexpr std::string_view Cut = "...";
    size_t end = text.rfind(' ', LongestMessage - Cut.size());
    if (end == std::string::npos || end == 0)
        end = LongestMessage - Cut.size();
    text.resize(end);
    return text + std::string(Cut);
}

std::string NumberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

} // namespace corvane::indi
