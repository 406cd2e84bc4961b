/*
 * Runs whole multipart bodies through RewriteMultipartUrls and compares the output byte for byte.
 * The cases fix which parts may change, that the framing around them stays as it was, and that the
 * output string is written only when something was rewritten. Both a count of zero and an error
 * must leave it alone.
 */
#include "store_urls/multipart_urls.h"

#include <gtest/gtest.h>

namespace relay::store_urls {
namespace {

constexpr char kStore[] = "https://store.test/v1/projects/p/dicomWeb";
constexpr char kService[] = "http://relay.test:8080/dicomWeb";
constexpr char kUrl[] = "https://store.test/v1/projects/p/dicomWeb/studies/1/series/2";

class MultipartUrls : public ::testing::Test {
 protected:
  // Declared before urls_, because members are initialised in declaration order and urls_
  // dereferences this optional.
  std::optional<UrlBase> base_ = UrlBase::Parse(kStore);
  UrlRewriter urls_{*base_, kService};
};

TEST_F(MultipartUrls, RewritesPartLocationsAndJsonPartsButNoOtherPartBody) {
  // A binary part whose bytes happen to hold the store's URL, CRLF and a false delimiter.
  const std::string frame = std::string("\0\x01\r\n--bounda", 13) + kUrl + "\xff";
  const std::string json = std::string(R"([{"u":{"vr":"UR","Value":[")") + kUrl + "\"]}}]";
  // Covers padding after a delimiter, a lower-case header name, blanks around a header value, a
  // foreign location, and a preamble and epilogue. The store's URL in the epilogue and in the
  // binary part must survive.
  const std::string in =
      std::string("preamble\r\n--b0und\r\nContent-Type: application/octet-stream\r\n") +
      "Content-Location: " + kUrl + "/instances/3/frames/1\r\n\r\n" + frame +
      "\r\n--b0und  \r\ncontent-location:   " + kUrl +
      "  \r\nContent-Length: " + std::to_string(json.size()) +
      "\r\nContent-Type: application/dicom+json; charset=utf-8\r\n\r\n" + json +
      "\r\n--b0und\r\nContent-Location: https://other.test/x\r\n\r\nplain" +
      "\r\n--b0und--\r\nepilogue " + kUrl;
  // The service's base is 10 bytes shorter than the store's (31 against 41), so this part shrinks
  // from 92 to 82 bytes and its Content-Length has to be rewritten to match.
  const std::string json_out =
      R"([{"u":{"vr":"UR","Value":["http://relay.test:8080/dicomWeb/studies/1/series/2"]}}])";
  const std::string want =
      std::string("preamble\r\n--b0und\r\nContent-Type: application/octet-stream\r\n") +
      "Content-Location: http://relay.test:8080/dicomWeb/studies/1/series/2/instances/3/frames/1"
      "\r\n\r\n" +
      frame + "\r\n--b0und  \r\ncontent-location:   " +
      "http://relay.test:8080/dicomWeb/studies/1/series/2  \r\nContent-Length: " +
      std::to_string(json_out.size()) +
      "\r\nContent-Type: application/dicom+json; charset=utf-8\r\n\r\n" + json_out +
      "\r\n--b0und\r\nContent-Location: https://other.test/x\r\n\r\nplain" +
      "\r\n--b0und--\r\nepilogue " + kUrl;
  std::string out;
  Result<size_t> n = RewriteMultipartUrls(in, "b0und", urls_, out);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(out, want);
}

// The sentinel text in the output tells "not written" apart from "written as empty"; callers must
// then go on using their input.
TEST_F(MultipartUrls, NothingToRewriteLeavesTheOutputAlone) {
  const std::string in = "--b\r\nContent-Type: application/dicom\r\n\r\nDICM\r\n--b--";
  std::string out = "untouched";
  Result<size_t> n = RewriteMultipartUrls(in, "b", urls_, out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(out, "untouched");
}

// The first part's array is never closed, so its URL stays. That does not fail the whole body: the
// location in the next part is still rewritten.
TEST_F(MultipartUrls, AMalformedJsonPartIsLeftAsItIs) {
  const std::string in = std::string("--b\r\nContent-Type: application/dicom+json\r\n\r\n[\"") +
                         kUrl + "\"\r\n--b\r\nContent-Location: " + kUrl + "\r\n\r\nx\r\n--b--";
  std::string out;
  Result<size_t> n = RewriteMultipartUrls(in, "b", urls_, out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(out, std::string("--b\r\nContent-Type: application/dicom+json\r\n\r\n[\"") + kUrl +
                     "\"\r\n--b\r\nContent-Location: http://relay.test:8080/dicomWeb/studies/1/"
                     "series/2\r\n\r\nx\r\n--b--");
}

TEST_F(MultipartUrls, BodiesWithoutTheFramingAreErrors) {
  const std::string loc = std::string("Content-Location: ") + kUrl + "\r\n";
  // Each body holds a Content-Location that would be rewritten if the framing were sound, so an
  // untouched output shows that no partial result escapes before the error is found. The last case
  // has sound framing for "b" but is given an empty boundary.
  const std::pair<std::string, std::string> cases[] = {
      {"--b\r\n" + loc + "\r\nbody", "b"},                   // no close delimiter
      {"--b\r\n" + loc + "body\r\n--b--", "b"},              // no end of the header block
      {"--bx" + loc + "\r\nbody\r\n--b--", "b"},             // delimiter without CRLF
      {"--other\r\n" + loc + "\r\nbody\r\n--other--", "b"},  // another boundary
      {"--b\r\n" + loc + "\r\nbody\r\n--b--", ""},
  };
  for (const auto& [body, boundary] : cases) {
    std::string out = "untouched";
    EXPECT_FALSE(RewriteMultipartUrls(body, boundary, urls_, out).ok()) << body;
    EXPECT_EQ(out, "untouched");
  }
}

}  // namespace
}  // namespace relay::store_urls
