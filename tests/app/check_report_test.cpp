/*
 * Checks two pieces of text the check report is made of. A table of reply bodies goes through
 * ReplyExcerpt and is compared with the single line expected, and CheckReport::Line is compared
 * for a cause of two lines and for an empty one. Both are plain calls on strings, so no server or
 * file is needed.
 */
#include "app/check_report.h"

#include <gtest/gtest.h>

#include <string>

namespace relay::app {
namespace {

// The name becomes the suffix of the generated test's name, so it must be unique in the table and
// hold no blanks or punctuation.
struct ExcerptCase {
  const char* name;
  std::string body;
  std::string excerpt;
};

class ReplyExcerptTest : public ::testing::TestWithParam<ExcerptCase> {};

TEST_P(ReplyExcerptTest, OneShortLine) {
  EXPECT_EQ(ReplyExcerpt(GetParam().body), GetParam().excerpt);
}

// In "not\r\nfound\x7f" the carriage return and the line feed become one blank apiece, hence two
// blanks in the middle, while the blank from the final control byte is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyExcerptTest,
    ::testing::Values(
        ExcerptCase{"GoogleErrorMessage",
                    R"({"error":{"code":403,"message":"Permission denied","status":"X"}})",
                    "Permission denied"},
        ExcerptCase{"MessageWithLineBreak", R"({"error":{"message":"a\nb"}})", "a b"},
        ExcerptCase{"OtherJsonAsItIs", R"({"error":"invalid_grant"})",
                    R"({"error":"invalid_grant"})"},
        ExcerptCase{"ControlBytesBecomeBlanks", "not\r\nfound\x7f", "not  found"},
        ExcerptCase{"FinalLineBreakGoes", "no such store\n", "no such store"},
        // 299 bytes, then a two-byte sequence across the limit: cut before it.
        ExcerptCase{"CutBeforeASplitSequence", std::string(299, 'x') + "\xc3\xa9" + "tail",
                    std::string(299, 'x') + "..."},
        ExcerptCase{"ExactlyAtTheLimit", std::string(300, 'y'), std::string(300, 'y')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace relay::app

namespace relay::app {
namespace {

TEST(CheckReportLine, CauseOfSeveralLinesIsIndentedBelowTheStep) {
  EXPECT_EQ(CheckReport::Line("[FAILED]", "access token", "cannot fetch token: 400\nResponse: {}"),
            "[FAILED] access token: cannot fetch token: 400\n    Response: {}");
  // With an empty cause the colon goes too, so the line ends at the step's name.
  EXPECT_EQ(CheckReport::Line("[passed]", "store URL", ""), "[passed] store URL");
}

}  // namespace
}  // namespace relay::app
