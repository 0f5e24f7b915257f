#include <gtest/gtest.h>

#include "librespot/internal.h"

using librespot::detail::parseBoolean;
using librespot::detail::parseDecimal;

// One leading '+' or '-' is allowed, any number of leading zeros is allowed, and the value must
// fit int32_t, from -2147483648 to 2147483647.
TEST(LibrespotDecimal, AcceptsSignedDigitsWithinThirtyTwoBits) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"50", 50},
      {"0", 0},
      {"-0", 0},
      {"+15", 15},
      {"007", 7},
      {"-1", -1},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"+0002147483647", 2147483647},
      {"00000000000000000000000042", 42},
  };
  for (const auto& c : cases) {
    auto r = parseDecimal(c.text);
    ASSERT_TRUE(r.value.has_value()) << c.text << ": " << r.error;
    EXPECT_EQ(*r.value, c.value) << c.text;
    EXPECT_EQ(r.error, "") << c.text;
  }
}

// Anything but an optional sign and ASCII digits is invalid syntax: spaces, '.', exponents,
// separators, hex and non-ASCII digits. "value out of range" appears only for well-formed digits
// beyond int32_t, so "99999999999999999999x" reports syntax.
TEST(LibrespotDecimal, RejectsWithTheTextAndTheReason) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"50.0", R"(parsing "50.0": invalid syntax)"},
      {"50 ", R"(parsing "50 ": invalid syntax)"},
      {" 50", R"(parsing " 50": invalid syntax)"},
      {"5e3", R"(parsing "5e3": invalid syntax)"},
      {"1_000", R"(parsing "1_000": invalid syntax)"},
      {"1,000", R"(parsing "1,000": invalid syntax)"},
      {"+-1", R"(parsing "+-1": invalid syntax)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
      {"١٢", R"(parsing "١٢": invalid syntax)"},
      {"99999999999999999999x", R"(parsing "99999999999999999999x": invalid syntax)"},
      {"2147483648", R"(parsing "2147483648": value out of range)"},
      {"-2147483649", R"(parsing "-2147483649": value out of range)"},
      {"+99999999999999999999999", R"(parsing "+99999999999999999999999": value out of range)"},
      {"1\n2", R"(parsing "1\n2": invalid syntax)"},
      {std::string("1\0", 2), R"(parsing "1\u0000": invalid syntax)"},
      {"\"5\"", R"(parsing "\"5\"": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto r = parseDecimal(c.text);
    EXPECT_FALSE(r.value.has_value()) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
  }
}

// Only three spellings of each word are accepted (all lower, all upper, first letter upper), plus
// a single letter in either case and the digit 1 or 0.
TEST(LibrespotBoolean, AcceptsExactlyTwelveTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = parseBoolean(t);
    ASSERT_TRUE(r.value.has_value()) << t;
    EXPECT_TRUE(*r.value) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = parseBoolean(f);
    ASSERT_TRUE(r.value.has_value()) << f;
    EXPECT_FALSE(*r.value) << f;
  }
}

// Mixed case beyond a capital first letter, surrounding spaces, "01" and quoted text are all
// refused.
TEST(LibrespotBoolean, RejectsEverythingElseQuotingTheText) {
  for (const char* text : {"", "yes", "no", "on", "off", "tRUE", "fALSE", "TrUe", " true", "true ", "1 ",
                           "01", "2", "-1", "y", "\"true\""}) {
    auto r = parseBoolean(text);
    EXPECT_FALSE(r.value.has_value()) << text;
    EXPECT_NE(r.error.find("invalid syntax"), std::string::npos) << text;
  }
  EXPECT_EQ(parseBoolean("yes").error, R"(parsing "yes": invalid syntax)");
  EXPECT_EQ(parseBoolean("").error, R"(parsing "": invalid syntax)");
}
