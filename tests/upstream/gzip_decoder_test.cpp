#include "upstream/gzip_decoder.h"

#include <gtest/gtest.h>

#include "support/tls_server.h"

namespace relay::upstream {
namespace {

using relay::testing::GzipCompress;

std::string Decode(std::string_view data, size_t piece, uint64_t limit, std::string& cause,
                   bool& over_limit) {
  GzipDecoder decoder;
  std::string out;
  for (size_t i = 0; i < data.size(); i += piece) {
    cause = decoder.Feed(data.substr(i, piece), out, limit, over_limit);
    if (!cause.empty() || over_limit) return out;
  }
  cause = decoder.Finish();
  return out;
}

TEST(GzipDecoder, DecodesInAnyPiecesAndSeveralMembers) {
  std::string text(300000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::string data = GzipCompress(text) + GzipCompress("tail");
  for (size_t piece : {size_t{1}, size_t{13}, size_t{4096}, data.size()}) {
    std::string cause;
    bool over = false;
    EXPECT_EQ(Decode(data, piece, 1 << 20, cause, over), text + "tail") << piece;
    EXPECT_EQ(cause, "");
    EXPECT_FALSE(over);
  }
}

TEST(GzipDecoder, FailsOnDamageTruncationAndTheLimit) {
  std::string data = GzipCompress(std::string(100000, 'z'));
  std::string cause;
  bool over = false;

  Decode(data.substr(0, data.size() - 4), 100, 1 << 20, cause, over);
  EXPECT_EQ(cause, "unexpected EOF");

  Decode("not gzip at all", 100, 1 << 20, cause, over);
  EXPECT_TRUE(cause.starts_with("invalid gzip data")) << cause;

  Decode(data + "trailing junk", 100, 1 << 20, cause, over);
  EXPECT_TRUE(cause.starts_with("invalid gzip data")) << cause;

  std::string out = Decode(data, 100, 5000, cause, over);
  EXPECT_TRUE(over);
  EXPECT_LE(out.size(), 5000u);

  // No data at all is an empty body.
  EXPECT_EQ(Decode("", 1, 10, cause, over), "");
  EXPECT_EQ(cause, "");
}

}  // namespace
}  // namespace relay::upstream
