#include "output_pattern.h"

namespace corvane::capture {

std::optional<OutputPattern> OutputPattern::Parse(const std::string &text, std::string &error) {
    OutputPattern pattern;
    pattern.text_ = text;
    std::string *side = &pattern.before_;
    const auto refuse = [&](const std::string &why) {
        error = "--output " + text + ": " + why +
                " (%d or %0Nd such as %03d stands for the frame number, %% for a percent sign)";
        return std::nullopt;
    };
    if (text.empty())
        return refuse("empty file name");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *side += text[i];
            continue;
        }
        ++i;
        if (i < text.size() && text[i] == '%') {
            *side += '%';
            continue;
        }
        int width = 0;
        if (i < text.size() && text[i] == '0') {
            ++i;
            if (i >= text.size() || text[i] < '1' || text[i] > '9')
                return refuse("a width of 1 to 9 digits follows %0");
            width = text[i] - '0';
            ++i;
        }
        if (i >= text.size() || text[i] != 'd')
            return refuse("unknown % directive");
        if (pattern.hasNumber_)
            return refuse("more than one frame number");
        pattern.hasNumber_ = true;
        pattern.width_ = width;
        side = &pattern.after_;
    }
    return pattern;
}

std::string OutputPattern::Name(int64_t frame) const {
    if (!hasNumber_)
        return before_;
    std::string number = std::to_string(frame);
    if (number.size() < static_cast<std::size_t>(width_))
        number.insert(0, static_cast<std::size_t>(width_) - number.size(), '0');
    return before_ + number + after_;
}

} // namespace corvane::capture
