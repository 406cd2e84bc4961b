/*
 * Checks the streaming multipart rewriter against the whole-body one, RewriteMultipartUrls, which
 * serves as the reference. The same bodies go through both, the streamed one in pieces of several
 * sizes, and the outputs must be equal byte for byte. A second test covers a part whose headers
 * outgrow what the stream will buffer.
 */
#include "store_urls/multipart_stream.h"

#include <gtest/gtest.h>

#include "store_urls/multipart_urls.h"

namespace relay::store_urls {
namespace {

constexpr char kStore[] = "https://store.test/v1/projects/p/dicomWeb";
constexpr char kService[] = "http://relay.test:8080/dicomWeb";

// Feeds every piece into one growing output, then calls Finish once after the last Feed. The final
// substr may be shorter than the rest; piece must be above 0 or the loop would not advance.
std::string Streamed(std::string_view body, std::string_view boundary, const UrlRewriter& urls,
                     size_t piece) {
  MultipartStreamRewriter rewriter(boundary, urls);
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) rewriter.Feed(body.substr(at, piece), out);
  rewriter.Finish(out);
  return out;
}

// Split anywhere, the streamed rewrite gives what the held one gives for part headers.
TEST(MultipartStream, EverySplitGivesTheHeldRewrite) {
  const std::optional<UrlBase> base = UrlBase::Parse(kStore);
  ASSERT_TRUE(base);
  const UrlRewriter urls(*base, kService);
  // The length of 15 keeps the leading NUL and also takes in the literal's closing NUL. The
  // near-delimiters "--fr" and "--fra" make a matcher start on "--frame" and then back out.
  const std::string frame = std::string("\0\r\n--fr\r\n--fra", 15) + kStore + "/x";
  const std::string bodies[] = {
      std::string("--frame\r\nContent-Type: application/octet-stream\r\nContent-Location: ") +
          kStore + "/studies/1/frames/1\r\n\r\n" + frame +
          "\r\n--frame  \r\ncontent-location:" + kStore + "/studies/1/frames/2 \r\n\r\n" + frame +
          "\r\n--frame\r\n\r\n\r\n--frame--\r\n" + kStore,
      std::string("pre\r\n--frame\r\nContent-Location: https://other.test/x\r\n\r\n") + frame +
          "\r\n--frame--",
  };
  for (const std::string& body : bodies) {
    std::string held;
    Result<size_t> n = RewriteMultipartUrls(body, "frame", urls, held);
    ASSERT_TRUE(n.ok()) << n.error().message();
    // RewriteMultipartUrls does not write its output when it changes nothing, as with the second
    // body, so the input itself is then the expected result.
    if (*n == 0) held = body;
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{16}, body.size()}) {
      EXPECT_EQ(Streamed(body, "frame", urls, piece), held) << "pieces of " << piece;
    }
  }
}

TEST(MultipartStream, AHeaderBlockTooLongToHoldPassesUnchanged) {
  const std::optional<UrlBase> base = UrlBase::Parse(kStore);
  ASSERT_TRUE(base);
  const UrlRewriter urls(*base, kService);
  const std::string body = "--b\r\nX-Long: " + std::string(70000, 'a') +
                           "\r\nContent-Location: " + kStore + "\r\n\r\nbody\r\n--b--";
  MultipartStreamRewriter rewriter("b", urls);
  std::string out;
  for (size_t at = 0; at < body.size(); at += 4096) rewriter.Feed(body.substr(at, 4096), out);
  rewriter.Finish(out);
  EXPECT_EQ(out, body);
  EXPECT_TRUE(rewriter.gave_up());
}

}  // namespace
}  // namespace relay::store_urls
