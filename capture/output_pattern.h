// The --output name: a plain file name, or a pattern in which %d or %0Nd
// stands for the frame number of a series (frame-%03d.fits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::capture {

class OutputPattern {
  public:
    // Refuses a pattern with more than one frame number or any % directive
    // other than %d, %0Nd (N from 1 to 9) and %% (a percent sign).
    static std::optional<OutputPattern> Parse(const std::string &text, std::string &error);

    bool HasFrameNumber() const { return hasNumber_; }
    // The file name of frame `frame` (counted from 1).
    std::string Name(int64_t frame) const;
    const std::string &Text() const { return text_; }

  private:
    std::string text_;
    std::string before_;
    std::string after_;
    bool hasNumber_ = false;
    int width_ = 0;
};

} // namespace corvane::capture
