/*
 * Fixes the grammar and range of ParseIntLiteral with two tables: literals that must parse, with
 * their values, and literals that must be refused, with the full error message. The result has to
 * fit int64_t.
 */
#include "config/int_literal.h"

#include <gtest/gtest.h>

namespace relay::config {
namespace {

// A bare leading zero means octal, so "017" is 1*8+7 = 15, unlike the YAML scalar rules, where
// "007" is decimal. The range check must take in the sign: 0x8000000000000000 is accepted only
// with a minus, as INT64_MIN.
TEST(ParseIntLiteral, Accepted) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"8080", 8080},
      {"-42", -42},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"00", 0},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000_000", 1000000},
      {"0x_1F", 31},
      {"0b_1_0", 2},
      {"0_17", 15},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"0777777777777777777777", INT64_MAX},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = ParseIntLiteral(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Bad syntax wins over bad range: "99999999999999999999x" is already too large before the "x", yet
// it is reported as invalid syntax, so the scan can't stop at the overflow. An underscore needs a
// digit after it, and a digit or base prefix before it, which rules out "_1", "1_" and "1__0".
TEST(ParseIntLiteral, Refused) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "parsing \"\": invalid syntax"},
      {"+", "parsing \"+\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {" 8080", "parsing \" 8080\": invalid syntax"},
      {"8080 ", "parsing \"8080 \": invalid syntax"},
      {"80 80", "parsing \"80 80\": invalid syntax"},
      {"+-1", "parsing \"+-1\": invalid syntax"},
      {"0x", "parsing \"0x\": invalid syntax"},
      {"0b", "parsing \"0b\": invalid syntax"},
      {"0x_", "parsing \"0x_\": invalid syntax"},
      {"08", "parsing \"08\": invalid syntax"},
      {"0b102", "parsing \"0b102\": invalid syntax"},
      {"0xG", "parsing \"0xG\": invalid syntax"},
      {"_1", "parsing \"_1\": invalid syntax"},
      {"1_", "parsing \"1_\": invalid syntax"},
      {"1__0", "parsing \"1__0\": invalid syntax"},
      {"0_", "parsing \"0_\": invalid syntax"},
      {"1.5", "parsing \"1.5\": invalid syntax"},
      {"1e3", "parsing \"1e3\": invalid syntax"},
      {"\xd9\xa3", "parsing \"\xd9\xa3\": invalid syntax"},  // a non-ASCII digit
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"0x8000000000000000", "parsing \"0x8000000000000000\": value out of range"},
      {"99999999999999999999999", "parsing \"99999999999999999999999\": value out of range"},
      {"99999999999999999999x", "parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = ParseIntLiteral(c.text);
    // On an unexpected success the parsed value is printed, which shows how the text was misread.
    ASSERT_FALSE(got.ok()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.reason);
  }
}

}  // namespace
}  // namespace relay::config
