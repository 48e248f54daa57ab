// Why the session (or the settings' limits) did not take something: a kind a
// tool maps to its protocol's answer in one table, and a sentence for the user
// in the same words in every tool. Empty when accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::host {

enum class RefusalKind {
    BadSetting,    // a value outside what the camera takes
    Busy,          // the camera is taken by a frame, a probe or a search: abort or wait
    Closing,       // the session is closing
    NoCamera,      // nothing answered on the port
    PluginRefused, // the plug-in answered false to a setting the host had checked
};

class Refusal {
  public:
    Refusal() = default;
    Refusal(std::nullopt_t) {} // accepted: `return std::nullopt;`
    Refusal(RefusalKind kind, std::string text) : refused_(true), kind_(kind), text_(std::move(text)) {}
    // A sentence alone refuses a value: BadSetting.
    Refusal(std::string text) : Refusal(RefusalKind::BadSetting, std::move(text)) {}
    Refusal(const char *text) : Refusal(RefusalKind::BadSetting, std::string(text)) {}

    explicit operator bool() const { return refused_; }
    bool has_value() const { return refused_; }
    RefusalKind Kind() const { return kind_; }
    const std::string &Text() const { return text_; }
    const std::string &operator*() const { return text_; }
    const std::string *operator->() const { return &text_; }
    // Refused, with this sentence.
    friend bool operator==(const Refusal &refusal, std::string_view text) {
        return refusal.refused_ && refusal.text_ == text;
    }

  private:
    bool refused_ = false;
    RefusalKind kind_ = RefusalKind::BadSetting;
    std::string text_;
};

} // namespace corvane::host
