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

namespace {

using host::RefusalKind;

// Every refusal leaves the property Alert with the value still in force:
// Busy would tell a client the value is being taken. The kinds differ in what
// the user does next.
constexpr RefusalAnswer RefusalAnswers[] = {
    // The reason names what the camera takes.
    {RefusalKind::BadSetting, IPS_ALERT, false, ""},
    // The value may be good: the camera was taken by a frame or the search.
    {RefusalKind::Busy, IPS_ALERT, true, "Send it again then"},
    {RefusalKind::Closing, IPS_ALERT, false, "Connect again"},
    // The reason says what to check.
    {RefusalKind::NoCamera, IPS_ALERT, false, ""},
    // The plug-in refused what the driver had checked: it does not match the driver.
    {RefusalKind::PluginRefused, IPS_ALERT, false,
     "Disconnect and connect again; if it is refused again, reinstall the package"},
};

} // namespace

const RefusalAnswer &AnswerTo(const host::Refusal &refusal) {
    for (const RefusalAnswer &answer : RefusalAnswers) {
        if (answer.kind == refusal.Kind())
            return answer;
    }
    return RefusalAnswers[0];
}

host::Refusal NotConnected(std::string_view context) {
    return {host::RefusalKind::NoCamera,
            std::string(context) + "the camera is not connected; connect it first"};
}

std::string Reason(const host::Refusal &refusal) {
    return refusal ? refusal.Text() : std::string("refused");
}

std::string RefusalMessage(const host::Refusal &refusal, std::string_view context, std::string_view detail) {
    std::string message = Sentence(std::string(context) + Reason(refusal));
    std::string then(AnswerTo(refusal).advice);
    if (!detail.empty())
        then = then.empty() ? Sentence(std::string(detail)) : then + "; " + std::string(detail);
    if (then.empty())
        return Bounded(message);
    // The reason's full stop, then what to do as a sentence of its own.
    message.pop_back();
    return Bounded(message + ". " + Sentence(then));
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
