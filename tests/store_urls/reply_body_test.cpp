/*
 * Tests RewriteReplyBody, which picks a rewriter by Content-Type and undoes and redoes gzip around
 * it. A result has either a new body or none; when there is none, the reason is empty if nothing
 * needed doing and holds text if the rewrite was wanted but failed. The cases check both outcomes,
 * the bound on decoded size, and the final argument that decides whether an unaffected document is
 * read just to report its faults.
 */
#include "store_urls/reply_body.h"

#include <gtest/gtest.h>

#include "store_urls/gzip_codec.h"

namespace relay::store_urls {
namespace {

constexpr char kStore[] = "https://store.test/v1/projects/p/dicomWeb";
constexpr char kService[] = "http://relay.test/dicomWeb";
constexpr char kJson[] =
    R"([{"00081190":{"vr":"UR","Value":["https://store.test/v1/projects/p/dicomWeb/studies/1"]}}])";
constexpr char kRewritten[] =
    R"([{"00081190":{"vr":"UR","Value":["http://relay.test/dicomWeb/studies/1"]}}])";

class ReplyBody : public ::testing::Test {
 protected:
  BodyRewrite Rewrite(std::string_view body, std::string_view type,
                      std::string_view encoding = "") {
    // Allows 1 MiB of decoded body and leaves the last argument at its default, under which a
    // malformed document gets a reason even if it could not hold the store's URL.
    return RewriteReplyBody(body, type, encoding, urls_, uint64_t{1} << 20);
  }
  std::optional<UrlBase> base_ = UrlBase::Parse(kStore);
  UrlRewriter urls_{*base_, kService};
};

// The type is matched without regard to case or parameters. The body contains the store's URL for
// every type, so plain application/json shows that the type decides and not the content. Being
// passed over is no failure, hence the empty reason throughout.
TEST_F(ReplyBody, RewritesTheTypesThatHoldUrlsAndNoOther) {
  const std::pair<std::string, bool> types[] = {
      {"application/dicom+json", true}, {"Application/DICOM+JSON; charset=utf-8", true},
      {"application/json", false},      {"text/plain", false},
      {"application/dicom", false},     {"", false},
  };
  for (const auto& [type, rewritten] : types) {
    BodyRewrite r = Rewrite(kJson, type);
    EXPECT_EQ(r.body.has_value(), rewritten) << type;
    if (r.body) {
      EXPECT_EQ(*r.body, kRewritten);
    }
    EXPECT_EQ(r.reason, "") << type;
  }
  const std::string xml =
      "<NativeDicomModel><Value>https://store.test/v1/projects/p/dicomWeb</Value></"
      "NativeDicomModel>";
  EXPECT_EQ(Rewrite(xml, "application/dicom+xml").body,
            "<NativeDicomModel><Value>http://relay.test/dicomWeb</Value></NativeDicomModel>");
  // The boundary contains a space, which is legal only in a quoted parameter, so the quotes must
  // be removed before the delimiters can be found.
  const std::string multipart =
      std::string("--q b\r\nContent-Type: application/dicom+json\r\n\r\n") + kJson +
      "\r\n--q b--\r\n";
  EXPECT_EQ(
      Rewrite(multipart, "multipart/related; type=\"application/dicom+json\"; boundary=\"q b\"")
          .body,
      std::string("--q b\r\nContent-Type: application/dicom+json\r\n\r\n") + kRewritten +
          "\r\n--q b--\r\n");
}

TEST_F(ReplyBody, GzipIsDecodedRewrittenAndEncodedAgain) {
  Result<std::string> gz = GzipWhole(kJson);
  ASSERT_TRUE(gz.ok());
  BodyRewrite r = Rewrite(*gz, "application/dicom+json", "gzip");
  ASSERT_TRUE(r.body) << r.reason;
  // Compares the unpacked text, since the compressed bytes depend on the encoder and its settings.
  Result<std::string> plain = GunzipWhole(*r.body, 1 << 20);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, kRewritten);
}

TEST_F(ReplyBody, WhatCannotBeRewrittenGoesAsItIsWithTheReason) {
  Result<std::string> gz = GzipWhole(kJson);
  ASSERT_TRUE(gz.ok());
  struct Case {
    std::string body, type, encoding, reason_start;
  };
  // Only the start of each reason is compared, which leaves the byte position and any further
  // detail free. The halved gzip data is valid as far as it goes and must be told apart from data
  // that is not gzip at all.
  const Case cases[] = {
      {kJson, "application/dicom+json", "br", "Content-Encoding br is not gzip"},
      {kJson, "application/dicom+json", "gzip", "gzip body: invalid gzip data"},
      {gz->substr(0, gz->size() / 2), "application/dicom+json", "gzip",
       "gzip body: unexpected EOF"},
      {std::string(kJson) + "]", "application/dicom+json", "", "invalid JSON at byte "},
      {"<A><B></A>", "application/dicom+xml", "", "invalid XML at byte "},
      {kJson, "multipart/related; type=\"application/dicom+json\"", "",
       "multipart Content-Type without a boundary"},
  };
  for (const Case& c : cases) {
    BodyRewrite r = Rewrite(c.body, c.type, c.encoding);
    EXPECT_FALSE(r.body) << c.reason_start;
    EXPECT_TRUE(r.reason.starts_with(c.reason_start)) << r.reason;
  }
  // A document that cannot name the store goes as it came; it is read, for the reason, only
  // when the reason is wanted. One that may name it is always read whole.
  for (const char* body : {"[\"a\"", "[\"a\\", "{\"a\":\"https://store.test/v1/\"}}"}) {
    // The three bodies are an unclosed array, a string cut inside an escape, and an object with
    // one brace too many. The last names the store's host but not its base path.
    BodyRewrite told = Rewrite(body, "application/dicom+json");
    EXPECT_FALSE(told.body) << body;
    EXPECT_TRUE(told.reason.starts_with("invalid JSON at byte ")) << body << ": " << told.reason;
    BodyRewrite unread =
        RewriteReplyBody(body, "application/dicom+json", "", urls_, uint64_t{1} << 20, false);
    EXPECT_FALSE(unread.body) << body;
    EXPECT_EQ(unread.reason, "") << body;
  }
  // The first body keeps 60 characters of kJson, which end in "/v1/proj", and adds an unfinished
  // escape where the next letter would stand. The second spells the whole base with escapes but
  // lacks one closing brace. Both could name the store, so they are read and reported even with
  // the last argument false.
  for (
      const std::string& body :
      {std::string(kJson).substr(0, 60) + "\\u00",
       std::string(
           R"([{"00081190":{"vr":"UR","Value":["https:\/\/store.test\/v1\/proj\u0065cts\/p\/dicomWeb"]}])")}) {
    BodyRewrite r =
        RewriteReplyBody(body, "application/dicom+json", "", urls_, uint64_t{1} << 20, false);
    EXPECT_FALSE(r.body) << body;
    EXPECT_TRUE(r.reason.starts_with("invalid JSON at byte ")) << body << ": " << r.reason;
  }
  EXPECT_EQ(
      RewriteReplyBody(
          R"([{"00081190":{"vr":"UR","Value":["https:\/\/store.test\/v1\/proj\u0065cts\/p\/dicomWeb"]}}])",
          "application/dicom+json", "", urls_, uint64_t{1} << 20, false)
          .body,
      R"([{"00081190":{"vr":"UR","Value":["http://relay.test/dicomWeb"]}}])");
  // Decoded bodies larger than the bound are not held.
  BodyRewrite big = RewriteReplyBody(*gz, "application/dicom+json", "gzip", urls_, 10);
  // The bound of 10 applies to the decoded size, so decoding has to stop with an error rather than
  // return a shortened body.
  EXPECT_FALSE(big.body);
  EXPECT_TRUE(big.reason.starts_with("gzip body: decoded body over 10 bytes")) << big.reason;
}

}  // namespace
}  // namespace relay::store_urls
