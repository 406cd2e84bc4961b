/*
 * Pins down how a buffered response turns into the text of a reply head. A table drives the main
 * test: a row's headers, status and body are played into a fresh BufferedResponse, then the head
 * and the decision to send a body are compared with the row. The date is passed in as text, so the
 * expected heads can be spelled out byte for byte. Smaller tests cover content sniffing, the date
 * format and the token lookup in list-valued headers.
 */
#include "server/reply_head.h"

#include <gtest/gtest.h>

#include <regex>

namespace relay::server {
namespace {

struct HeadCase {
  const char* name;
  int status;  // 0: nothing written
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The rows fill this by position: the first flag marks a HEAD request, the second an HTTP/1.0
  // peer, the third a connection that closes after the reply.
  ReplyFraming framing;
  std::string expected;  // Date is "D"
  // False for an empty body too, not just for HEAD, 204 and 304.
  bool sends_body;
};

TEST(BuildReplyHead, FramesEveryKindOfReply) {
  // The handler's lines come first, then Date, then Content-Length; a sniffed Content-Type or a
  // Connection line follows. Whole heads are compared, so a change of order fails as well. Lengths
  // count bytes: "h\xc3\xa9llo" shows five characters but is announced as 6.
  const HeadCase cases[] = {
      {"nothing written is an empty 200",
       0,
       {},
       "",
       {},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       false},
      {"handler lines keep their order and repeats",
       201,
       {{"X-B", "1"}, {"Vary", "Origin"}, {"X-B", "2"}, {"Content-Type", "application/dicom+json"}},
       "{}",
       {},
       "HTTP/1.1 201 Created\r\nX-B: 1\r\nVary: Origin\r\nX-B: 2\r\n"
       "Content-Type: application/dicom+json\r\nDate: D\r\nContent-Length: 2\r\n\r\n",
       true},
      {"text is sniffed",
       200,
       {},
       "h\xc3\xa9llo",
       {},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 6\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       true},
      {"binary is sniffed",
       200,
       {},
       std::string("\x00\x01\x02", 3),
       {},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\n"
       "Content-Type: application/octet-stream\r\n\r\n",
       true},
      {"an empty Content-Type still counts as set",
       200,
       {{"Content-Type", ""}},
       "x",
       {},
       "HTTP/1.1 200 OK\r\nContent-Type: \r\nDate: D\r\nContent-Length: 1\r\n\r\n",
       true},
      {"a wrong handler length is replaced by the real one",
       200,
       {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}},
       "abc",
       {},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       true},
      {"HEAD keeps the handler's length",
       200,
       {{"Content-Length", "1234"}},
       "",
       {true, false, false},
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nDate: D\r\n\r\n",
       false},
      {"HEAD announces what the handler wrote",
       200,
       {},
       "hello",
       {true, false, false},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       false},
      {"HEAD without a body says no length",
       200,
       {},
       "",
       {true, false, false},
       "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n",
       false},
      {"204 drops length and body",
       204,
       {{"Content-Length", "10"}},
       "ignored",
       {},
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n",
       false},
      {"304 drops length, type and body",
       304,
       {{"Content-Type", "text/html"}, {"Etag", "\"x\""}},
       "ignored",
       {},
       "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nDate: D\r\n\r\n",
       false},
      {"an unknown code gets a generic phrase",
       299,
       {},
       "",
       {},
       "HTTP/1.1 299 status code 299\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       false},
      {"a code outside 100-999 becomes 500",
       1000,
       {},
       "",
       {},
       "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       false},
      {"closing replaces the handler's Connection",
       200,
       {{"Connection", "keep-alive"}},
       "",
       {false, false, true},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       false},
      {"HTTP/1.0 kept alive says so",
       200,
       {},
       "",
       {false, true, false},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       false},
      {"HTTP/1.0 closing says nothing",
       200,
       {},
       "",
       {false, true, true},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       false},
      {"a handler Date stays",
       200,
       {{"Date", "then"}},
       "",
       {},
       "HTTP/1.1 200 OK\r\nDate: then\r\nContent-Length: 0\r\n\r\n",
       false},
      {"no header injection",
       200,
       {{"X-Evil", "a\r\nSet-Cookie: b"}, {"Bad Name", "v"}},
       "",
       {},
       "HTTP/1.1 200 OK\r\nX-Evil: a  Set-Cookie: b\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedResponse response;
    for (const auto& [name, value] : c.headers) response.header().Add(name, value);
    // A zero leaves WriteHeader uncalled, which is how the first row shows that an untouched
    // response still becomes a 200.
    if (c.status != 0) response.WriteHeader(c.status);
    // Skipping Write for an empty body matters to the HEAD rows: "hello" is announced as length 5,
    // while a handler that wrote nothing gets no length line at all.
    if (!c.body.empty()) response.Write(std::string_view(c.body));
    EXPECT_EQ(BuildReplyHead(response, c.framing, "D"), c.expected);
    EXPECT_EQ(SendsBody(response, c.framing), c.sends_body);
  }
}

TEST(SniffContentType, TellsTextFromBinary) {
  EXPECT_EQ(SniffContentType("{\"a\": 1}\n"), "text/plain; charset=utf-8");
  // 0xC3 opens a two-byte UTF-8 sequence. The text is far shorter than the sniffing window, so the
  // missing second byte makes it invalid text, not a cut made by the window.
  EXPECT_EQ(SniffContentType("caf\xc3"), "application/octet-stream");  // cut at the end
  EXPECT_EQ(SniffContentType("\xff\xfe"), "application/octet-stream");
  // The explicit length 5 keeps the NUL in the string; built from the literal alone, it would stop
  // after "DICM".
  EXPECT_EQ(SniffContentType(std::string("DICM\x00", 5)), "application/octet-stream");
  // A sequence split by the 512-byte window is no reason to call the body binary.
  std::string long_text(511, 'a');
  // The 511 letters put 0xC3 at byte 512, the last one inside the window, and 0xA9 at byte 513,
  // just outside.
  long_text += "\xc3\xa9 and more";
  EXPECT_EQ(SniffContentType(long_text), "text/plain; charset=utf-8");
}

TEST(HttpDateNow, HasTheFixedFormat) {
  // The clock moves, so the shape alone is checked. regex_match must cover the whole string, so
  // stray text before or after the date fails.
  EXPECT_TRUE(std::regex_match(HttpDateNow(),
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                          "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")));
}

TEST(HeadersHasToken, ReadsCommaSeparatedLists) {
  http::Headers h;
  h.Add("Connection", "Upgrade, Keep-Alive");
  // A second line of the same name, padded with blanks: the lookup has to read both lines and trim
  // the tokens to find "close".
  h.Add("Connection", " close ");
  EXPECT_TRUE(h.HasToken("connection", "keep-alive"));
  EXPECT_TRUE(h.HasToken("Connection", "CLOSE"));
  // Whole tokens are compared, so the start of "Keep-Alive" is no match.
  EXPECT_FALSE(h.HasToken("Connection", "keep"));
  EXPECT_TRUE(ReplyAsksClose(h));
}

}  // namespace
}  // namespace relay::server
