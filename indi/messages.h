// Driver messages as a user reads them.
//
// A client shows a driver message on its own (KStars's status bar shows only
// the last one; its INDI panel lists them newest first), and INDI carries at
// most 256 characters of one, its level's tag included. So each message is
// whole and stands alone: at most LongestMessage characters, the reason
// first (what was refused, why, what to do). A value the user sent is
// echoed only as far as LongestEcho characters.
//
// Plain functions; of INDI only its property states.
#pragma once

#include "host/session/camera_settings.h"

#include <libindi/indiapi.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::indi {

inline constexpr size_t LongestMessage = 250;
inline constexpr size_t LongestEcho = 24;

// A value as sent when it is short; else its beginning and how long it was:
// "1234567890123456789012... (100000 characters)".
std::string Echo(std::string_view value);

// A sentence: its first letter a capital, ending in a full stop.
std::string Sentence(std::string text);

// How the driver answers a refusal of each kind (RefusalAnswers in
// messages.cpp, the one table): the refused property's state, whether the
// value is to be sent again (it may be good: the camera was taken), and what
// the user is told to do after the reason.
struct RefusalAnswer {
    host::RefusalKind kind;
    IPState state;
    bool sendAgain;
    std::string_view advice; // a sentence, or empty when the reason itself says what to do
};
const RefusalAnswer &AnswerTo(const host::Refusal &refusal);

// The driver's own refusal of what needs the camera while none is connected:
// the context ("frame refused: ") and why, of kind NoCamera.
host::Refusal NotConnected(std::string_view context = {});

// The reason a refusal of the session's gives, in its words. The one place a
// host refusal is read.
std::string Reason(const host::Refusal &refusal);

// The message that tells the user something was refused: the context
// ("exposure refused: ") and the refusal's reason, as a sentence; then what
// to do for its kind, and the detail ("until then the camera keeps binning 1
// x 1"), as a second sentence.
std::string RefusalMessage(const host::Refusal &refusal, std::string_view context = {},
                           std::string_view detail = {});

// A message within LongestMessage: a longer one (which no message of the
// driver should be) is cut at a word and ends "...", never continued.
std::string Bounded(std::string text);

// A number as a user would write it: "0.05", "2", "1.5e+06".
std::string NumberText(double value);

} // namespace corvane::indi
