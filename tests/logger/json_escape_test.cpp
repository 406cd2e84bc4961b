/*
 * Checks how text is turned into the inside of a JSON string. AppendJsonString adds the
 * surrounding quotes, AppendJsonEscaped just the content, and both append to what the output
 * already holds. A table covers the named cases, one loop runs through all byte values, and
 * another moves a special byte through a long plain text.
 */
#include "logger/json_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace relay::log {
namespace {

struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;
};

// The parameterized tests run under the suite name Cases/JsonEscapeTest, so the plain tests below
// can use the same name without a clash.
class JsonEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapeTest, EscapesByteByByte) {
  // Text already in the output has to survive, which shows that the function appends.
  std::string out = "prefix";
  AppendJsonString(out, GetParam().input);
  EXPECT_EQ(out, "prefix\"" + GetParam().expected + "\"");
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEscapeTest,
    ::testing::Values(
        EscapeCase{"Empty", "", ""}, EscapeCase{"Plain", "Starting server", "Starting server"},
        EscapeCase{"QuoteAndBackslash", R"(say "hi" \ bye)", R"(say \"hi\" \\ bye)"},
        EscapeCase{"NewlineReturnTab", "a\nb\rc\td", R"(a\nb\rc\td)"},
        EscapeCase{"OtherControlBytes", "\x01\x08\x0c\x1f"s, R"(\u0001\u0008\u000c\u001f)"},
        EscapeCase{"NulByte", "a\0b"s, R"(a\u0000b)"},
        EscapeCase{"NotEscaped", "\x7f/<>&'", "\x7f/<>&'"},
        EscapeCase{"TwoByteUtf8", "caf\xc3\xa9", "caf\xc3\xa9"},
        EscapeCase{"ThreeByteUtf8", "\xe2\x82\xac 1", "\xe2\x82\xac 1"},
        EscapeCase{"FourByteUtf8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        EscapeCase{"HighestCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        EscapeCase{"LineSeparatorKept", "\xe2\x80\xa8", "\xe2\x80\xa8"},
        EscapeCase{"LoneFF", "\xff", R"(\ufffd)"},
        EscapeCase{"LoneContinuation", "a\x80z", R"(a\ufffdz)"},
        EscapeCase{"OverlongTwoByte", "\xc0\xaf", R"(\ufffd\ufffd)"},
        EscapeCase{"OverlongC1", "\xc1\xbf", R"(\ufffd\ufffd)"},
        EscapeCase{"OverlongThreeByte", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
        EscapeCase{"OverlongFourByte", "\xf0\x80\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
        EscapeCase{"AboveMaxCodePoint", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"F5StartByte", "\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"TruncatedAtEnd", "ab\xe2\x82", R"(ab\ufffd\ufffd)"},
        // The bad lead byte is replaced and scanning resumes with the byte after it, which
        // here starts a good sequence.
        EscapeCase{"BadLeadBeforeGoodSequence", "\xe2\xc3\xa9", "\\ufffd\xc3\xa9"},
        EscapeCase{"BadContinuationIsAscii", "\xc3(", R"(\ufffd()"},
        EscapeCase{"EscapesInsideUtf8Run", "\xc3\xa9\"\xc3\xa9", "\xc3\xa9\\\"\xc3\xa9"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST(JsonEscapeTest, EveryByteValueGivesValidJsonText) {
  // Each single byte on its own: ASCII printable copied (but " and \), everything else escaped.
  for (int b = 0; b < 256; ++b) {
    std::string out;
    // Built from a count and a character so that byte 0 gives a string of length one, not an empty
    // one.
    AppendJsonEscaped(out, std::string(1, static_cast<char>(b)));
    if (b == '"' || b == '\\' || b < 0x20) {
      EXPECT_EQ(out[0], '\\') << b;
    } else if (b < 0x80) {
      EXPECT_EQ(out, std::string(1, static_cast<char>(b))) << b;
    } else {
      // A byte from 0x80 up is never a complete UTF-8 sequence on its own.
      EXPECT_EQ(out, R"(\ufffd)") << b;
    }
  }
}

TEST(JsonEscapeTest, FindsSpecialBytesAtEveryPositionOfALongText) {
  // Long plain runs are scanned several bytes at a time; a special byte must be caught wherever
  // it sits in such a run, and bytes next to it must not be taken for special.
  const struct {
    char byte;
    const char* escaped;
  } specials[] = {{'"', R"(\")"},        {'\\', R"(\\)"},     {'\n', R"(\n)"},
                  {'\x1f', R"(\u001f)"}, {'\0', R"(\u0000)"}, {'\xff', R"(\ufffd)"},
                  {'\x80', R"(\ufffd)"}};
  // 39 characters give a scan in blocks of eight four full blocks and a tail of seven, so both
  // paths are covered. Space (0x20) lies just above the control bytes and ! (0x21) just below the
  // quote, so a range check that is off by one would show.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789 ~!";
  for (const auto& special : specials) {
    for (size_t at = 0; at < plain.size(); ++at) {
      std::string input = plain;
      input[at] = special.byte;
      std::string out;
      AppendJsonEscaped(out, input);
      EXPECT_EQ(out, plain.substr(0, at) + special.escaped + plain.substr(at + 1))
          << "byte " << static_cast<int>(static_cast<unsigned char>(special.byte)) << " at " << at;
    }
  }
  std::string out;
  // Puts 0x1f between 0x21 and 0x20, where a test on several bytes at once could let one byte
  // affect the result for its neighbour. Of the four, 0x1f alone is escaped.
  AppendJsonEscaped(out, plain + "\x7f\x21\x1f\x20");
  EXPECT_EQ(out, plain + "\x7f!\\u001f ");
}

}  // namespace
}  // namespace relay::log
