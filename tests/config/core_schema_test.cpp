/*
 * Pins down how the text of a YAML scalar becomes a typed Value. The plain-scalar tests feed raw
 * text to ResolvePlainScalar and check the kind first, because the kind decides which other field
 * carries the result: boolean, decimal with integer, or number. The tagged test goes through
 * ResolveTaggedScalar, where a tag takes the place of that guess and the optional result is empty
 * when the text doesn't fit the tag.
 */
#include "config/core_schema.h"

#include <gtest/gtest.h>

#include <cmath>

namespace relay::config {
namespace {

using Kind = Value::Kind;

// Words match in three spellings, lower case, capitalised and upper case, so "NULL" is null while
// "nULL" is text. Whatever matches no rule falls back to text instead of failing.
TEST(ResolvePlainScalar, NullsBooleansAndText) {
  struct Case {
    const char* raw;
    Kind kind;
    bool boolean;
  } cases[] = {
      {"", Kind::kNull, false},      {"~", Kind::kNull, false},
      {"null", Kind::kNull, false},  {"Null", Kind::kNull, false},
      {"NULL", Kind::kNull, false},  {"nULL", Kind::kText, false},
      {"true", Kind::kBool, true},   {"True", Kind::kBool, true},
      {"TRUE", Kind::kBool, true},   {"false", Kind::kBool, false},
      {"False", Kind::kBool, false}, {"FALSE", Kind::kBool, false},
      {"tRUE", Kind::kText, false},  {"yes", Kind::kText, false},  // YAML 1.1 only
      {"on", Kind::kText, false},    {"y", Kind::kText, false},
      {"abc", Kind::kText, false},   {"0x", Kind::kText, false},
      {"0xG", Kind::kText, false},   {"0o8", Kind::kText, false},
      {"+0x1", Kind::kText, false},  {"0b101", Kind::kText, false},
      {"1_000", Kind::kText, false}, {"1.2.3", Kind::kText, false},
      {".", Kind::kText, false},     {"1e", Kind::kText, false},
      {"inf", Kind::kText, false},   {"nan", Kind::kText, false},
      {"-.nan", Kind::kText, false}, {" 1", Kind::kText, false},
      {"12:30", Kind::kText, false}, {"2001-12-14", Kind::kText, false},
  };
  for (const auto& c : cases) {
    const Value v = ResolvePlainScalar(c.raw);
    EXPECT_EQ(v.kind, c.kind) << c.raw;
    // Compared for each kind, so null and text rows also require boolean to stay false.
    EXPECT_EQ(v.boolean, c.boolean) << c.raw;
    EXPECT_EQ(v.text, c.raw);
  }
}

// The decimal field holds the exact value at any size, while integer is usable only when int_fits
// is set. The eighteen hex digits of 0xFFFFFFFFFFFFFFFFFF make 72 bits, which decimal still spells
// out in full.
TEST(ResolvePlainScalar, Integers) {
  struct Case {
    const char* raw;
    const char* decimal;
    bool fits;
  } cases[] = {
      {"0", "0", true},
      {"-0", "0", true},
      {"+12", "12", true},
      {"-12", "-12", true},
      {"007", "7", true},  // decimal, not octal
      {"0o17", "15", true},
      {"0x1F90", "8080", true},
      {"0xff", "255", true},
      {"9223372036854775807", "9223372036854775807", true},
      {"-9223372036854775808", "-9223372036854775808", true},
      {"9223372036854775808", "9223372036854775808", false},
      {"0xFFFFFFFFFFFFFFFFFF", "4722366482869645213695", false},
      {"123456789012345678901234567890", "123456789012345678901234567890", false},
  };
  for (const auto& c : cases) {
    const Value v = ResolvePlainScalar(c.raw);
    ASSERT_EQ(v.kind, Kind::kInt) << c.raw;
    EXPECT_EQ(v.decimal, c.decimal) << c.raw;
    EXPECT_EQ(v.int_fits, c.fits) << c.raw;
    // Reading integer makes sense only for a value that fits; for "-0" it must print as "0",
    // without the sign.
    if (c.fits) {
      EXPECT_EQ(std::to_string(v.integer), c.decimal) << c.raw;
    }
  }
}

// Values are compared exactly, so parsing must round as the compiler does. Overflow gives an
// infinity and underflow gives zero, but the exponent alone doesn't decide: "0.000001e310" is
// 1e304 and stays finite.
TEST(ResolvePlainScalar, Floats) {
  const double inf = INFINITY;
  struct Case {
    const char* raw;
    double want;
  } cases[] = {
      {"1.5", 1.5},     {"-1.5", -1.5},   {"+1.5", 1.5},
      {".5", 0.5},      {"-.5", -0.5},    {"1.", 1.0},
      {"1e3", 1000.0},  {"1E+3", 1000.0}, {"2.5e-3", 0.0025},
      {"0.0", 0.0},     {".inf", inf},    {".Inf", inf},
      {"+.INF", inf},   {"-.inf", -inf},  {"1e400", inf},
      {"-1e400", -inf}, {"1e-400", 0.0},  {"0.000001e310", 1e304},
  };
  for (const auto& c : cases) {
    const Value v = ResolvePlainScalar(c.raw);
    ASSERT_EQ(v.kind, Kind::kFloat) << c.raw;
    EXPECT_EQ(v.number, c.want) << c.raw;
  }
  // NaN compares unequal to itself, so these spellings can't sit in the table above.
  for (const char* raw : {".nan", ".NaN", ".NAN"}) {
    const Value v = ResolvePlainScalar(raw);
    ASSERT_EQ(v.kind, Kind::kFloat) << raw;
    EXPECT_TRUE(std::isnan(v.number)) << raw;
  }
}

TEST(ResolveTaggedScalar, CoreTags) {
  EXPECT_EQ(ResolveTaggedScalar("str", "123")->kind, Kind::kText);
  EXPECT_EQ(ResolveTaggedScalar("str", "~")->text, "~");
  EXPECT_EQ(ResolveTaggedScalar("int", "0x10")->decimal, "16");
  EXPECT_EQ(ResolveTaggedScalar("float", "3")->number, 3.0);
  EXPECT_EQ(ResolveTaggedScalar("float", "1.25")->number, 1.25);
  EXPECT_TRUE(ResolveTaggedScalar("bool", "False").has_value());
  EXPECT_EQ(ResolveTaggedScalar("null", "")->kind, Kind::kNull);
  // A tag outside the core set is no error: the scalar is kept as text.
  EXPECT_EQ(ResolveTaggedScalar("timestamp", "2001-12-14")->kind, Kind::kText);
  // The first element spells out std::pair so that the list's element type can be deduced; the
  // others convert to it.
  for (const auto& [type, raw] :
       {std::pair{"int", "abc"}, {"int", "1.5"}, {"float", "x"}, {"bool", "yes"}, {"null", "0"}}) {
    EXPECT_FALSE(ResolveTaggedScalar(type, raw).has_value()) << type << " " << raw;
  }
}

}  // namespace
}  // namespace relay::config
