// The strict readings of parameter values and the form decoding.
#include "parameters.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane::alpaca {
namespace {

// Accepted values run over the whole int32_t range. -2147483648 has a magnitude one above the
// largest positive value, so code that reads the digits into an int32_t and negates afterwards
// would fail on it. 2147483648 is one past the top and must give nullopt, not a wrapped number.
TEST(ParametersTest, WholeNumbersAreDigitsWithAnOptionalMinus) {
    const struct {
        const char *text;
        std::optional<int32_t> value;
    } rows[] = {
        {"0", 0},
        {"42", 42},
        {"-7", -7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"١", std::nullopt},
    };
    for (const auto &row : rows)
        EXPECT_EQ(ParseInt32(row.text), row.value) << row.text;
    EXPECT_EQ(ParseUInt32("4294967295"), 4294967295u);
    EXPECT_EQ(ParseUInt32("4294967296"), std::nullopt);
    // The unsigned reader refuses the minus sign itself, even where the value would be zero.
    EXPECT_EQ(ParseUInt32("-0"), std::nullopt);
}

// Text that overflows a double, such as 1e999, is refused rather than turned into infinity.
TEST(ParametersTest, NumbersTakeTheFormsClientsWriteAndNothingElse) {
    const struct {
        const char *text;
        std::optional<double> value;
    } rows[] = {
        {"2", 2.0},
        {"2.0", 2.0},
        {"-1", -1.0},
        {"0.003", 0.003},
        {"1e-05", 1e-5},
        {"1E+15", 1e15},
        {".5", 0.5},
        {"5.", 5.0},
        {"50331.645", 50331.645},
        {"", std::nullopt},
        {".", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"-inf", std::nullopt},
        {"Infinity", std::nullopt},
        {"1e999", std::nullopt},
        {"0x1p3", std::nullopt},
        {"1,5", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"--1", std::nullopt},
        {"1..2", std::nullopt},
    };
    // The comparison is exact, so 0.003 must convert to the same double as the compiler's literal.
    for (const auto &row : rows)
        EXPECT_EQ(ParseDouble(row.text), row.value) << row.text;
}

TEST(ParametersTest, BooleansAreTrueOrFalseInAnyCase) {
    EXPECT_EQ(ParseBool("true"), true);
    EXPECT_EQ(ParseBool("True"), true);
    // An empty optional is not equal to false, so this passes only if the word was recognised.
    EXPECT_EQ(ParseBool("FALSE"), false);
    for (const char *text : {"", "1", "0", "yes", "t", "true ", "truee"})
        EXPECT_EQ(ParseBool(text), std::nullopt) << text;
}

TEST(ParametersTest, FormsDecodeEscapesAndRefuseBrokenOnes) {
    // The empty piece between the two ampersands yields no item, hence four. A plus must become a
    // space before %2B is decoded; in the other order the decoded plus would be lost as well.
    const auto items = DecodeForm("BinX=2&&Name=a+b%20c%2B&Empty=&Flag");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 4u);
    EXPECT_EQ((*items)[1].key, "Name");
    EXPECT_EQ((*items)[1].value, "a b c+");
    EXPECT_EQ((*items)[2].value, "");
    EXPECT_EQ((*items)[3].key, "Flag");
    // An escape needs two hex digits after the percent sign, in keys as well as in values.
    for (const char *broken : {"a=%", "a=%2", "a=%zz", "%g1=2"})
        EXPECT_FALSE(DecodeForm(broken)) << broken;
}

TEST(ParametersTest, GetKeysMatchInAnyCasePutKeysExactly) {
    const std::vector<Parameter> items = {{"clienttransactionid", "5"}, {"BinX", "2"}, {"BinX", "3"}};
    const Parameters get(items, KeyMatch::AnyCase);
    const Parameters put(items, KeyMatch::Exact);
    ASSERT_NE(get.Find("ClientTransactionID"), nullptr);
    EXPECT_EQ(put.Find("ClientTransactionID"), nullptr);
    // This has to be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(put.Find("BinX"), nullptr);
    EXPECT_EQ(*put.Find("BinX"), "2") << "the first of two";
    EXPECT_EQ(put.Find("binx"), nullptr);
}

} // namespace
} // namespace corvane::alpaca
