/*
 * Drives a ReplyAssembler by hand, with no network, in the order its calls must come: BeginHead
 * with the status code, AddHeader for the lines, EndHead, then Body pieces and End. The
 * RecordingSink given to the constructor notes what is handed on, so a test can hold the
 * assembler's own view (headers(), wire_length(), redirect()) against what reached the sink. Gzip
 * supplies compressed bodies, and Head bundles the calls that make up one head.
 */
#include "upstream/reply_assembler.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace relay::upstream {
namespace {

// Header lines as they come off the wire: any letter case, names repeated.
using WireLines = std::vector<std::pair<std::string, std::string>>;

// Records what reaches it, to check what the assembler hands on.
class RecordingSink final : public ReplySink {
 public:
  // The headers are copied, so a test can compare them after the callback has returned. Counting
  // the calls shows a head handed on twice or not at all.
  void OnHead(int s, const http::Headers& h, std::optional<uint64_t> l) override {
    ++heads;
    status = s;
    headers = h;
    length = l;
  }
  // Pieces are kept apart rather than joined, because their number shows whether a body was passed
  // on as it came.
  void OnBody(std::string_view piece) override { pieces.emplace_back(piece); }
  void OnEnd() override { ++ends; }

  int heads = 0;
  int ends = 0;
  int status = 0;
  http::Headers headers;
  std::optional<uint64_t> length;
  std::vector<std::string> pieces;
};

// Compresses in a single deflate call: deflateBound, asked after deflateInit2, gives room enough
// for Z_FINISH to complete in one step, and total_out then trims the string to the bytes written.
std::string Gzip(const std::string& text) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format, which is what Content-Encoding: gzip announces.
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, text.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Stops at the first error and returns it, so a refused code, a refused line and a refusal in
// EndHead look alike to the caller. It can run again on the same assembler, as for a 103 followed
// by a 200.
Status Head(ReplyAssembler& a, std::string_view code, const WireLines& lines) {
  if (Status s = a.BeginHead(code); !s.ok()) return s;
  for (const auto& [n, v] : lines) {
    if (Status s = a.AddHeader(n, v); !s.ok()) return s;
  }
  return a.EndHead();
}

TEST(ReplyAssembler, HeaderRules) {
  RecordingSink sink;
  ReplyAssembler a({.max_body_bytes = 100}, sink);
  ASSERT_TRUE(Head(a, "103", {{"Link", "</a>; rel=preload"}}).ok());
  EXPECT_EQ(sink.heads, 0);  // an informational reply is not the reply
  ASSERT_TRUE(Head(a, "200",
                   {{"content-type", " application/dicom+json "},
                    {"X-Twice", "first"},
                    {"x-twice", "second"},
                    {"Connection", "close, X-Hop"},
                    {"Connection", "x-other-hop"},
                    {"X-Hop", "named by Connection"},
                    {"X-Other-Hop", "named by the second line"},
                    {"Keep-Alive", "timeout=5"},
                    {"Proxy-Connection", "keep-alive"},
                    {"TE", "trailers"},
                    {"Trailer", "X-Checksum"},
                    {"Upgrade", "h2c"},
                    {"Transfer-Encoding", "chunked"},
                    {"X-Kept", "yes"}})
                  .ok());
  // The second X-Twice is gone although its letter case differs, and X-Hop and X-Other-Hop are
  // gone because the two Connection lines name them. The Link of the 103 does not leak into the
  // 200.
  const http::Headers expected = {
      {"Content-Type", "application/dicom+json"}, {"X-Twice", "first"}, {"X-Kept", "yes"}};
  EXPECT_EQ(a.headers(), expected);
  EXPECT_EQ(sink.heads, 1);
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.headers, expected);
  EXPECT_FALSE(sink.length.has_value());  // chunked: not known in advance
  // Trailers are not reply headers.
  ASSERT_TRUE(a.AddHeader("X-Checksum", "1").ok());
  ASSERT_TRUE(a.Body("abc").ok());
  ASSERT_TRUE(a.End().ok());
  EXPECT_EQ(a.headers(), expected);
  EXPECT_EQ(sink.pieces, std::vector<std::string>{"abc"});
  EXPECT_EQ(sink.ends, 1);
}

// What the store client and the handler relay: a name repeated in another letter case keeps its
// first value, names come in canonical form, the framing the client undid is gone.
TEST(ReplyAssembler, StoreReplyLines) {
  RecordingSink sink;
  ReplyAssembler a({.max_body_bytes = 100}, sink);
  ASSERT_TRUE(Head(a, "503",
                   {{"Link", "<a>; rel=next"},
                    {"Content-Type", "application/dicom+json"},
                    {"link", "<b>; rel=prev"},
                    {"x-goog-trace", "t"},
                    {"Transfer-Encoding", "chunked"},
                    {"Link", "<c>"}})
                  .ok());
  const http::Headers expected = {
      {"Link", "<a>; rel=next"}, {"Content-Type", "application/dicom+json"}, {"X-Goog-Trace", "t"}};
  EXPECT_EQ(a.headers(), expected);
  EXPECT_EQ(sink.headers, expected);
  // Comparing plain strings pins the exact letter case and order of the names, whatever the
  // equality of http::Headers looks at.
  std::vector<std::string> names;
  for (const http::HeaderField& h : a.headers()) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Link", "Content-Type", "X-Goog-Trace"}));
}

TEST(ReplyAssembler, UnreadableHeads) {
  struct Case {
    const char* code;
    WireLines lines;
    const char* cause;
  };
  // Three digits are not enough for a code, as 099 shows. A Content-Length of 101 is well formed
  // but one over the bound of 100, so the head is refused before any body arrives. The X-Big value
  // alone is as long as the header limit, so its name takes the line past it.
  const Case cases[] = {
      {"2x0", {}, R"(malformed HTTP status code "2x0")"},
      {"20", {}, R"(malformed HTTP status code "20")"},
      {"2000", {}, R"(malformed HTTP status code "2000")"},
      {"099", {}, R"(malformed HTTP status code "099")"},
      {"200", {{"Content-Length", "12a"}}, R"(invalid Content-Length "12a")"},
      {"200", {{"Content-Length", "-1"}}, R"(invalid Content-Length "-1")"},
      {"200", {{"Content-Length", "101"}}, "response body exceeds the limit of 100 bytes"},
      {"200",
       {{"X-Big", std::string(kMaxReplyHeaderBytes, 'v')}},
       "response header block exceeds the limit of 65536 bytes"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    ReplyAssembler a({.max_body_bytes = 100}, sink);
    Status s = Head(a, c.code, c.lines);
    ASSERT_FALSE(s.ok()) << c.code;
    EXPECT_EQ(s.error().message(), c.cause);
    EXPECT_EQ(sink.heads, 0) << c.cause;
  }
  // The bound counts every line of the block, not one alone.
  RecordingSink sink;
  ReplyAssembler many({.max_body_bytes = 100}, sink);
  ASSERT_TRUE(many.BeginHead("200").ok());
  Status last;
  // The values alone reach 66000 bytes by the 66th line, so the loop ends before its 100 rounds,
  // with the error left in last. A repeated X-Line is not kept as a header, yet it still counts
  // towards the block.
  for (int i = 0; i < 100 && last.ok(); ++i)
    last = many.AddHeader("X-Line", std::string(1000, 'v'));
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().message(), "response header block exceeds the limit of 65536 bytes");
}

TEST(ReplyAssembler, GzipIsDecodedPieceByPieceWithinTheBound) {
  const std::string text(20000, 'x');
  const std::string compressed = Gzip(text);
  // The bound applies to decoded bytes: 20000 is exactly the size of the text and must pass, while
  // 19999 is one byte short and must fail.
  for (const uint64_t limit : {uint64_t{20000}, uint64_t{19999}}) {
    RecordingSink sink;
    ReplyAssembler a({.asked_gzip = true, .max_body_bytes = limit}, sink);
    ASSERT_TRUE(Head(a, "200",
                     {{"Content-Encoding", "gzip"},
                      {"Content-Length", std::to_string(compressed.size())},
                      {"Vary", "Accept-Encoding"}})
                    .ok());
    // Content-Encoding and Content-Length describe the compressed form, so neither is handed on
    // once the body is decoded. The compressed size stays available through wire_length().
    EXPECT_EQ(sink.headers, (http::Headers{{"Vary", "Accept-Encoding"}}));
    EXPECT_FALSE(sink.length.has_value());
    EXPECT_EQ(a.wire_length(), compressed.size());
    Status s;
    // Pieces of 7 bytes split even the gzip header, which takes at least 10, so the decoder has to
    // keep its state between calls. The loop stops at the first error to keep it in s.
    for (size_t at = 0; at < compressed.size() && s.ok(); at += 7) {
      s = a.Body(std::string_view(compressed).substr(at, 7));
    }
    if (limit < text.size()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), "response body exceeds the limit of 19999 bytes");
      EXPECT_EQ(s.error().code(), Error::Code::kBodyTooLarge);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(a.End().ok());
    std::string decoded;
    for (const auto& p : sink.pieces) decoded += p;
    EXPECT_EQ(decoded, text);
    EXPECT_GT(sink.pieces.size(), 1u);  // handed on as it came, not once at the end
  }
  // Cut short: the member never ended.
  RecordingSink sink;
  ReplyAssembler cut({.asked_gzip = true, .max_body_bytes = 100000}, sink);
  ASSERT_TRUE(Head(cut, "200", {{"Content-Encoding", "gzip"}}).ok());
  ASSERT_TRUE(cut.Body(std::string_view(compressed).substr(0, compressed.size() / 2)).ok());
  // Half a gzip member is no error to Body, since more could follow. Only End knows that nothing
  // will, so the truncation shows there and the sink never gets its OnEnd.
  Status ended = cut.End();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "unexpected EOF");
  EXPECT_EQ(sink.ends, 0);
}

TEST(ReplyAssembler, RedirectsAndBodiesThatAreNotThere) {
  RecordingSink sink;
  ReplyAssembler redirect({.max_body_bytes = 10}, sink);
  ASSERT_TRUE(Head(redirect, "302", {{"Location", "/next"}, {"Content-Length", "70000"}}).ok());
  EXPECT_TRUE(redirect.redirect());
  EXPECT_EQ(sink.heads, 0);  // its body is dropped, whatever the bound
  EXPECT_TRUE(redirect.Body(std::string(60000, 'r')).ok());
  // The drained bytes add up: 60000 passed in one call, so this smaller piece is refused for the
  // total of 70000, not for its own size.
  EXPECT_FALSE(redirect.Body(std::string(10000, 'r')).ok());  // too long to drain
  EXPECT_TRUE(redirect.End().ok());

  for (const char* code : {"302", "304", "204"}) {
    RecordingSink plain;
    ReplyAssembler a({.max_body_bytes = 10}, plain);
    ASSERT_TRUE(Head(a, code, {{"Content-Length", "5"}}).ok()) << code;
    EXPECT_FALSE(a.redirect()) << code;  // no Location, or no redirect at all
    // A 302 without Location is an ordinary reply whose 5 declared bytes count. A 204 or 304 has
    // no body, so its declared length counts as 0.
    EXPECT_EQ(a.wire_length(), std::string_view(code) == "302" ? 5u : 0u) << code;
  }
  RecordingSink head;
  // The declared 5000 is far over the bound of 10, yet the head passes because no body follows a
  // HEAD request. The header itself is kept for the caller.
  ReplyAssembler reply_to_head({.head_request = true, .max_body_bytes = 10}, head);
  ASSERT_TRUE(Head(reply_to_head, "200", {{"Content-Length", "5000"}}).ok());
  EXPECT_EQ(reply_to_head.wire_length(), 0u);
  EXPECT_EQ(reply_to_head.headers(), (http::Headers{{"Content-Length", "5000"}}));
}

}  // namespace
}  // namespace relay::upstream
