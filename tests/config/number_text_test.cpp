/*
 * Checks two conversions to decimal text: doubles written without an exponent, and digit strings
 * of a given base rewritten in base ten.
 */
#include "config/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace relay::config {
namespace {

// The output is the shortest that identifies the double, so 0.1 stays "0.1". Negative zero keeps
// its sign.
TEST(ShortestFixed, Table) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},          {-0.0, "-0"},
      {1.5, "1.5"},        {0.1, "0.1"},
      {100.0, "100"},      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"}, {123456.789, "123456.789"},
      {-2.5, "-2.5"},      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"}, {NAN, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortestFixed(c.in), c.want) << c.in;
  // The extremes fit the buffer.
  EXPECT_EQ(ShortestFixed(std::numeric_limits<double>::max()).size(), 309u);
  // The smallest double is about 4.9e-324; one digit, a 5 in the 324th decimal place, is enough to
  // identify it.
  EXPECT_EQ(ShortestFixed(std::numeric_limits<double>::denorm_min()),
            "0." + std::string(323, '0') + "5");
}

// Length isn't bounded by a machine word: the last row has 30 digits. Leading zeros go, but "000"
// keeps one.
TEST(DigitsToDecimal, Table) {
  struct Case {
    const char* digits;
    int base;
    const char* want;
  } cases[] = {
      {"0", 10, "0"},
      {"000", 10, "0"},
      {"0042", 10, "42"},
      {"ff", 16, "255"},
      {"FF", 16, "255"},
      {"17", 8, "15"},
      {"1111", 2, "15"},
      {"FFFFFFFFFFFFFFFF", 16, "18446744073709551615"},
      {"1000000000", 10, "1000000000"},
      {"100000000000000000000000000000", 10, "100000000000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigitsToDecimal(c.digits, c.base), c.want) << c.digits;
}

}  // namespace
}  // namespace relay::config
