// Request parameters as clients send them: form-encoded pairs, looked up by
// key, and the strict readings of their values. A value is read in one way
// only (no blanks, no leading '+', no thousands separator, '.' as the decimal
// point); anything else is not a value of that type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::alpaca {

struct Parameter {
    std::string key;
    std::string value;
};

// %XX escapes decoded (and '+' as a blank when plusIsBlank, as in a form);
// none when an escape is malformed. Paths and form fields both go through it.
std::optional<std::string> DecodePercent(std::string_view text, bool plusIsBlank);

// application/x-www-form-urlencoded text ("a=1&b=x%20y"): '+' is a blank,
// %XX a byte; empty items are skipped. None when an escape is malformed.
std::optional<std::vector<Parameter>> DecodeForm(std::string_view text);

// GET parameters are matched in any letter case; PUT form fields exactly, as
// the Alpaca reference spells them (BinX, ClientTransactionID).
enum class KeyMatch { Exact, AnyCase };

class Parameters {
  public:
    Parameters() = default;
    Parameters(std::vector<Parameter> items, KeyMatch match) : items_(std::move(items)), match_(match) {}

    // The first value given for key, or null.
    const std::string *Find(std::string_view key) const;

  private:
    std::vector<Parameter> items_;
    KeyMatch match_ = KeyMatch::Exact;
};

std::optional<int32_t> ParseInt32(std::string_view text);   // [-]digits
std::optional<uint32_t> ParseUInt32(std::string_view text); // digits
// [-]digits[.digits][e[+|-]digits] and the forms with the digits on one side
// of the point only; finite values only (no "nan", no "inf", no overflow).
std::optional<double> ParseDouble(std::string_view text);
std::optional<bool> ParseBool(std::string_view text); // true or false, any letter case

bool EqualAnyCase(std::string_view a, std::string_view b);

} // namespace corvane::alpaca
