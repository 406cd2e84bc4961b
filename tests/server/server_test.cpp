/*
 * Exercises the server over real loopback sockets, with hand-written request bytes at one end and
 * a test's handler at the other. A typical test sets handler_, calls Start, opens a RawConnection,
 * sends bytes and compares the parsed reply or everything read until the close. What a handler saw
 * comes back through promises, atomics or vectors under a mutex, because it runs on other threads.
 * Covered are connection reuse, body framing, refusals ahead of the handler, time-outs,
 * cancellation, graceful shutdown, listen errors and the spread of connections over several
 * io_contexts.
 */
#include "server/server.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "server/server_fixture.h"
#include "support/raw_http.h"

namespace relay::server {
namespace {

using namespace testing_support;

TEST_F(ServerTest, KeepsHttp11ConnectionsOpenUntilAskedToClose) {
  Start();
  RawConnection c = Connect();
  for (const char* path : {"/one", "/two"}) {
    ASSERT_TRUE(c.Send(Get(path)));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply->body, std::string("path=") + path);
    // Staying open is the default in HTTP/1.1, so the reply has nothing to say about it.
    EXPECT_FALSE(reply->HasHeader("Connection"));
  }
  ASSERT_TRUE(c.Send(Get("/three", "Connection: close\r\n")));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "path=/three");
  EXPECT_EQ(reply->Header("Connection"), "close");
  // The header is a promise; this checks that the server then really closes.
  EXPECT_TRUE(c.WaitForClose(5s));
}

TEST_F(ServerTest, KeepsHttp10ConnectionsOpenOnlyWhenAsked) {
  Start();
  {
    RawConnection c = Connect();
    ASSERT_TRUE(c.Send("GET /plain HTTP/1.0\r\n\r\n"));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "path=/plain");
    // For HTTP/1.0 closing is the default, so the server closes without announcing it.
    EXPECT_FALSE(reply->HasHeader("Connection"));
    EXPECT_TRUE(c.WaitForClose(5s));
  }
  RawConnection c = Connect();
  // The second round shows that the first reply left the connection usable.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send("GET /kept HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "path=/kept");
    EXPECT_EQ(reply->Header("Connection"), "keep-alive");
  }
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
  handler_ = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Only the first request is slow: if pipelined requests were answered as they finish, "/b"
    // would overtake it.
    if (r.path == "/slow") co_await Sleep(100ms);
    w.Write("path=" + r.path);
  };
  Start();
  RawConnection c = Connect();
  // All four requests leave in one send. The handler ignores the body "xyz", so the server has to
  // step over those three bytes to find the start of "/d".
  ASSERT_TRUE(c.Send(Get("/slow") + Get("/b") +
                     "POST /c HTTP/1.1\r\nHost: t\r\n"
                     "Content-Length: 3\r\n\r\nxyz" +
                     Get("/d")));
  for (const char* path : {"/slow", "/b", "/c", "/d"}) {
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->body, std::string("path=") + path);
  }
}

TEST_F(ServerTest, HandsTheRequestOverAsSent) {
  std::promise<Request> seen;
  handler_ = [&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
    // `r` refers to the request being served, so the fields are copied into one that the test can
    // keep after the handler has returned.
    Request copy;
    copy.method = r.method;
    copy.target = r.target;
    copy.raw_path = r.raw_path;
    copy.path = r.path;
    copy.raw_query = r.raw_query;
    copy.has_query = r.has_query;
    copy.host = r.host;
    copy.headers = r.headers;
    copy.version = r.version;
    copy.remote_addr = r.remote_addr;
    copy.content_length = r.content_length;
    copy.chunked = r.chunked;
    copy.body_limit = r.body_limit;
    copy.body_reader = r.body_reader;
    copy.routing = r.routing;
    seen.set_value(std::move(copy));
    co_return;
  };
  Start();
  RawConnection c = Connect();
  ASSERT_TRUE(
      c.Send("get /a%20b/c%2Fd?x=1&y=%41 HTTP/1.1\r\nx-custom-thing: one\r\n"
             "host: example.test\r\nACCEPT: a\r\nX-Custom-Thing:  two  \r\n\r\n"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  // The promise was fulfilled before the handler returned, hence before the reply, so this does
  // not block.
  Request r = seen.get_future().get();
  EXPECT_EQ(r.method, "get");
  EXPECT_EQ(r.target, "/a%20b/c%2Fd?x=1&y=%41");
  EXPECT_EQ(r.raw_path, "/a%20b/c%2Fd");
  // Decoding turns "%2F" into a slash, so this looks like three segments; raw_path above keeps the
  // difference between an encoded slash and a real one.
  EXPECT_EQ(r.path, "/a b/c/d");
  EXPECT_EQ(r.raw_query, "x=1&y=%41");
  EXPECT_TRUE(r.has_query);
  EXPECT_EQ(r.host, "example.test");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& f : r.headers) headers.emplace_back(f.name, f.value);
  // Names are brought to one capitalisation, values lose the blanks around them, order and repeats
  // stay. Host is missing because its value has moved to r.host.
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"X-Custom-Thing", "one"}, {"Accept", "a"}, {"X-Custom-Thing", "two"}}));
  EXPECT_EQ(r.version, 11);
  EXPECT_EQ(r.remote_addr, "127.0.0.1:" + std::to_string(c.local_port()));
  EXPECT_FALSE(r.content_length.has_value());
  EXPECT_FALSE(r.chunked);
  // The limit when the options set none: 1 << 30, or 1073741824 bytes.
  EXPECT_EQ(r.body_limit, uint64_t{1} << 30);
  // With neither a length nor chunked coding there is no body, and so no reader.
  EXPECT_EQ(r.body_reader, nullptr);
  // No router is in play here; the server itself leaves this empty.
  EXPECT_EQ(r.routing, nullptr);
}

TEST_F(ServerTest, ReadsBodiesWhenTheHandlerAsks) {
  struct Seen {
    std::optional<uint64_t> content_length;
    bool chunked;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  handler_ = [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // ReadBody appends to the string it is given, so this prefix has to survive in the reply.
    std::string body = "prefix:";
    Status read = co_await r.ReadBody(body);
    {
      // Locked in a block of its own, after the co_await, so that the mutex is not held while the
      // coroutine is suspended.
      std::lock_guard lock(mu);
      seen.push_back({r.content_length, r.chunked});
    }
    if (!read.ok()) {
      w.WriteHeader(400);
      w.Write(read.error().message());
    } else {
      w.Write(std::move(body));
    }
  };
  Start();
  RawConnection c = Connect();
  ASSERT_TRUE(c.Send("POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "prefix:hello world");
  // Chunked, sent in pieces that split the chunk framing.
  ASSERT_TRUE(c.Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r"));
  // Gives "5\r" time to arrive alone, so that the parser has to cope with a size line whose "\n"
  // comes later.
  std::this_thread::sleep_for(20ms);
  // The extension after "6" has to be skipped. The six bytes of " world" are split as well: four
  // go out here and two in the next send.
  ASSERT_TRUE(c.Send("\nhello\r\n6;ext=1\r\n wor"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.Send("ld\r\n0\r\nTrailer: x\r\n\r\n"));
  reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "prefix:hello world");
  // The connection is still in step.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  reply = c.ReadReply();
  ASSERT_TRUE(reply);
  // For a request without a body ReadBody succeeds and adds nothing.
  EXPECT_EQ(reply->body, "prefix:");
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].content_length, 11u);
  EXPECT_FALSE(seen[0].chunked);
  // A chunked body has no length known in advance.
  EXPECT_FALSE(seen[1].content_length.has_value());
  EXPECT_TRUE(seen[1].chunked);
}

// Fields after the last chunk arrive once the request was handed over; they are no headers.
TEST_F(ServerTest, KeepsTrailerFieldsOutOfTheHeaders) {
  std::promise<std::vector<std::string>> seen;
  handler_ = [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Lets the follow-up request bypass the promise, which can be fulfilled only once.
    if (r.path != "/") {
      w.Write("path=" + r.path);
      co_return;
    }
    std::string body;
    Status read = co_await r.ReadBody(body);
    std::vector<std::string> names;
    // Collected after the body was read to its end, when the trailer fields have already passed
    // through the parser.
    for (const auto& field : r.headers) names.push_back(field.name);
    seen.set_value(std::move(names));
    w.Write(!read.ok() ? read.error().message() : body);
  };
  Start();
  RawConnection c = Connect();
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nX-Before: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n0\r\nX-Trailer: sneaked\r\nAuthorization: Bearer forged\r\n"
             "Host: elsewhere\r\n\r\n"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  // Host is absent because the server takes it out of the headers. None of the three trailer
  // fields may appear, least of all an Authorization that was not in the head.
  EXPECT_EQ(seen.get_future().get(), std::vector<std::string>{"X-Before"});
  // The connection is still in step.
  ASSERT_TRUE(c.Send(Get("/next")));
  reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "path=/next");
}

// An HTTP/1.0 peer cannot frame a chunked body: the request is answered and the connection
// ends, whatever it asked for.
TEST_F(ServerTest, ClosesAfterAChunkedHttp10Request) {
  handler_ = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string body;
    // For "/unread" the chunked body is left to the server, which has to reach the same end
    // without the handler's help.
    if (r.path == "/read") co_await r.ReadBody(body);
    w.Write("body=" + body);
  };
  Start();
  for (const char* path : {"/read", "/unread"}) {
    SCOPED_TRACE(path);
    RawConnection c = Connect();
    // A complete further request is sent along behind the body, to show that it goes unanswered.
    ASSERT_TRUE(c.Send(std::string("POST ") + path +
                       " HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
                       "\r\n5\r\nhello\r\n0\r\n\r\n" +
                       Get("/never")));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, std::string(path) == "/read" ? "body=hello" : "body=");
    // Either "close" or no Connection line would do; what must not be there is a promise to stay
    // open.
    EXPECT_NE(reply->Header("Connection"), "keep-alive");
    EXPECT_TRUE(c.WaitForClose(5s));
    EXPECT_TRUE(c.pending().empty());
  }
  // One call for each path. A higher count would mean that "/never" had been served.
  EXPECT_EQ(calls_, 2);
}

TEST_F(ServerTest, SendsContinueOnlyWhenTheBodyIsRead) {
  handler_ = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/read") {
      std::string body;
      Status read = co_await r.ReadBody(body);
      w.Write(!read.ok() ? read.error().message() : body);
    } else {
      w.WriteHeader(403);
    }
  };
  Start();
  // Just the head: a client that sends this expectation holds the body back until it is told to go
  // on.
  const std::string expect = "Host: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  {
    RawConnection c = Connect();
    ASSERT_TRUE(c.Send("PUT /read HTTP/1.1\r\n" + expect));
    // The interim reply is read like any other, but it ends after its blank line and the final
    // reply follows on the same connection.
    auto interim = c.ReadReply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
    EXPECT_TRUE(interim->headers.empty());
    ASSERT_TRUE(c.Send("hello"));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello");
  }
  {
    RawConnection c = Connect();
    ASSERT_TRUE(c.Send("PUT /refuse HTTP/1.1\r\n" + expect));
    // The 403 is the first thing to arrive. No 100 comes before it, because the handler did not
    // ask for the body.
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    // The body never came, so what follows on the wire is unknown: the connection ends.
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitForClose(5s));
  }
}

TEST_F(ServerTest, RefusesBodiesOverTheLimit) {
  std::mutex mu;
  std::vector<Error::Code> codes;
  handler_ = [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string body;
    Status read = co_await r.ReadBody(body);
    {
      std::lock_guard lock(mu);
      // kGeneric fills the place of a read that succeeded, so that the entries keep the order of
      // the cases.
      codes.push_back(!read.ok() ? read.error().code() : Error::Code::kGeneric);
    }
    if (!read.ok()) {
      w.WriteHeader(413);
      w.Write(read.error().message());
    } else {
      w.Write(body);
    }
  };
  ServerOptions options;
  options.max_request_body_bytes = 10;
  Start(options);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // The limit is inclusive: 10 bytes pass and 11 do not. The second case declares its 11 bytes up
  // front; in the chunked one the excess shows only when 5 bytes are added to the first 6.
  const Case cases[] = {
      {"at the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789", 200,
       "0123456789"},
      {"declared over", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n0123456789a", 413,
       "http: request body too large"},
      {"chunked over",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n"
       "5\r\n6789a\r\n0\r\n\r\n",
       413, "http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = testing::RoundTrip(port(), c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(codes.size(), 3u);
  // The first entry belongs to the read that succeeded and is left out here.
  EXPECT_EQ(codes[1], Error::Code::kBodyTooLarge);
  EXPECT_EQ(codes[2], Error::Code::kBodyTooLarge);
}

TEST_F(ServerTest, ReportsABodyCutShort) {
  handler_ = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string body;
    Status read = co_await r.ReadBody(body);
    w.WriteHeader(!read.ok() ? 400 : 200);
    w.Write(!read.ok() ? read.error().message() : body);
  };
  Start();
  RawConnection c = Connect();
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  // Closes the sending half alone: the server meets the end after 3 of 10 bytes, yet its reply can
  // still come back.
  c.ShutdownWrite();
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "unexpected EOF");
  // With the body incomplete there is no place where a next request could begin.
  EXPECT_EQ(reply->Header("Connection"), "close");
}

TEST_F(ServerTest, SkipsSmallUnreadBodiesAndClosesAfterLargeOnes) {
  Start();
  RawConnection c = Connect();
  // The handler does not read "hello". The server has to skip those five bytes, or they would be
  // taken for the start of "/after".
  ASSERT_TRUE(
      c.Send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" + Get("/after")));
  for (const char* body : {"path=/small", "path=/after"}) {
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, body);
    EXPECT_FALSE(reply->HasHeader("Connection"));
  }
  // 307200 bytes, more than the server will read past for the sake of keeping a connection.
  const size_t large = 300 * 1024;
  ASSERT_TRUE(c.Send("POST /large HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(large) +
                     "\r\n\r\n" + std::string(large, 'x')));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "path=/large");
  // Closing is the way out when skipping the rest would cost more than a new connection.
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitForClose(5s));
}

TEST_F(ServerTest, RefusesHugeHeaders) {
  Start();
  // Just under the bound passes.
  std::string fits = Get("/", "X-Big: " + std::string(1 << 20, 'a') + "\r\n");
  auto reply = testing::RoundTrip(port(), fits);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  RawConnection c = Connect();
  // Another 8192 bytes take the head over the bound that the request above stayed under.
  ASSERT_TRUE(c.Send(Get("/", "X-Big: " + std::string((1 << 20) + 8192, 'a') + "\r\n")));
  // Compared to the last byte: there is no Date and no Content-Length, so the end of the
  // connection marks the end of the body.
  EXPECT_EQ(c.ReadUntilClose(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "431 Request Header Fields Too Large");
  // Counts the request that fitted; the refused one did not reach the handler.
  EXPECT_EQ(calls_, 1);
}

TEST_F(ServerTest, RefusesMalformedRequestsBeforeAnyHandler) {
  Start();
  // Builds the whole refusal from its status text, which is also the body. With no length in it,
  // the close has to mark the end.
  auto plain = [](const std::string& status) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
  };
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  // A request that cannot be parsed, or that contradicts itself, gets 400. The last three are well
  // formed but ask for something the server does not offer, so each has a status of its own: 501
  // for the coding, 417 for the expectation, 505 for the version.
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", "400 Bad Request"},
      {"blank in the target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request"},
      {"malformed escape", "GET /dicomWeb/a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request"},
      {"escape cut short", "GET /a%2 HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request"},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\nNoColon\r\n\r\n", "400 Bad Request"},
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400 Bad Request"},
      {"bad length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", "400 Bad Request"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       "501 Not Implemented"},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n",
       "417 Expectation Failed"},
      {"version 2", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", "505 HTTP Version Not Supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal ends its connection, so each case needs a new one.
    RawConnection conn = Connect();
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(conn.ReadUntilClose(), plain(c.status));
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, AnswersOptionsAsteriskItself) {
  Start();
  RawConnection c = Connect();
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply->Header("Content-Length"), "0");
  EXPECT_TRUE(reply->body.empty());
  EXPECT_EQ(calls_, 0);
  // Answering by itself must not cost the connection: an ordinary request still gets through to
  // the handler.
  ASSERT_TRUE(c.Send(Get("/next")));
  reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "path=/next");
}

TEST_F(ServerTest, CutsASlowRequestAtTheReadTimeout) {
  // Starts at -1 so that a handler that did not run can be told from a read that succeeded, which
  // stores 0.
  std::atomic<int> body_code{-1};
  handler_ = [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string body;
    Status read = co_await r.ReadBody(body);
    body_code = !read.ok() ? static_cast<int>(read.error().code()) : 0;
    w.WriteHeader(!read.ok() ? 408 : 200);
  };
  ServerOptions options;
  options.read_timeout_seconds = 1;
  Start(options);
  {
    // A header that never ends: no reply, the connection goes.
    RawConnection c = Connect();
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: "));
    // The handler could not have answered, because the head was never complete; the count at the
    // end confirms that it was not called.
    EXPECT_TRUE(c.WaitForClose(5s));
  }
  {
    // The body shares the header's deadline.
    RawConnection c = Connect();
    // Here the head is complete, so the handler runs, and it is ReadBody that fails once 3 of the
    // 10 bytes have come and the second is over.
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 408);
    // The handler stores the code before it returns, so the value is in place once the reply has
    // been read.
    EXPECT_EQ(body_code, static_cast<int>(Error::Code::kTimeout));
  }
  EXPECT_EQ(calls_, 1);
}

TEST_F(ServerTest, ClosesIdleConnections) {
  struct Case {
    int64_t read, idle;
  };
  // An idle time-out of its own, and the read time-out standing in for a zero one.
  for (Case c : {Case{0, 1}, Case{1, 0}}) {
    SCOPED_TRACE("read " + std::to_string(c.read) + " idle " + std::to_string(c.idle));
    ServerOptions options;
    options.read_timeout_seconds = c.read;
    options.idle_timeout_seconds = c.idle;
    // A server of its own for each case, since the time-outs are fixed when it is built.
    std::unique_ptr<Server> server = MakeServer(options);
    RawConnection conn = Connect(server->port());
    ASSERT_TRUE(conn.Send(Get("/")));
    // Reading the whole reply first makes sure that the wait that follows is idle time between
    // requests.
    ASSERT_TRUE(conn.ReadReply());
    EXPECT_TRUE(conn.WaitForClose(5s));
  }
}

TEST_F(ServerTest, WritesTheReplyAsTheHandlerBuiltIt) {
  // 3 MiB, so that the reply is not likely to fit into a single write to the socket.
  const std::string big(3 << 20, 'z');
  handler_ = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().Add("X-Multi", "a");
    w.header().Add("Content-Type", "application/dicom+json");
    w.header().Add("X-Multi", "b");
    w.WriteHeader(201);
    w.Write(std::string(big));
    co_return;
  };
  Start();
  auto reply = testing::RoundTrip(port(), Get("/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.1 201 Created");
  // An assertion that stops the test, since the lines below index into the list.
  ASSERT_GE(reply->headers.size(), 3u);
  // The two X-Multi lines stay apart, with Content-Type between them as the handler added it; they
  // are neither merged nor sorted.
  EXPECT_EQ(reply->headers[0], (std::pair<std::string, std::string>{"X-Multi", "a"}));
  EXPECT_EQ(reply->headers[1].first, "Content-Type");
  EXPECT_EQ(reply->headers[2], (std::pair<std::string, std::string>{"X-Multi", "b"}));
  EXPECT_TRUE(reply->HasHeader("Date"));
  EXPECT_EQ(reply->Header("Content-Length"), std::to_string(big.size()));
  // Not EXPECT_EQ, which would print both 3 MiB strings on a mismatch.
  EXPECT_TRUE(reply->body == big);
}

TEST_F(ServerTest, DropsAReplyThatMissesTheWriteTimeout) {
  handler_ = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    // Half a second past the one-second limit set below.
    co_await Sleep(1500ms);
    w.Write("late"sv);
  };
  ServerOptions options;
  options.write_timeout_seconds = 1;
  Start(options);
  RawConnection c = Connect();
  ASSERT_TRUE(c.Send(Get("/")));
  // Not even a status line arrives: a reply that is too late is dropped whole, and the connection
  // closes.
  EXPECT_EQ(c.ReadUntilClose(), "");
}

TEST_F(ServerTest, OmitsBodiesWhereNoneBelongs) {
  handler_ = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Sets a length without writing a body, as a handler may do for HEAD to say how large the
    // content would be.
    if (r.path == "/announced") w.header().Set("Content-Length", "1234");
    if (r.path == "/204") {
      // 7 is the true length of "ignored", so the reply drops it because of the status and not
      // because it is wrong.
      w.header().Set("Content-Length", "7");
      w.WriteHeader(204);
    }
    if (r.path == "/304") {
      w.header().Set("Content-Type", "application/dicom");
      w.WriteHeader(304);
    }
    if (r.path != "/announced") w.Write("ignored"sv);
    co_return;
  };
  Start();
  struct Case {
    std::string method, path;
    int status;
    std::string length;  // "" for none
    bool type;
  };
  const Case cases[] = {
      {"HEAD", "/written", 200, "7", true},
      {"HEAD", "/announced", 200, "1234", false},
      {"GET", "/204", 204, "", false},
      {"GET", "/304", 304, "", false},
  };
  // One connection for all cases: stray body bytes from one reply would spoil the reading of the
  // next.
  RawConnection c = Connect();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    ASSERT_TRUE(c.Send(k.method + " " + k.path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The reader has to be told about HEAD, or it would wait for the 7 or 1234 bytes that the head
    // announces.
    auto reply = c.ReadReply(k.method == "HEAD");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, k.status);
    EXPECT_EQ(reply->Header("Content-Length"), k.length);
    EXPECT_EQ(reply->HasHeader("Content-Type"), k.type);
  }
  // Had any body bytes gone out, this reply would not parse.
  ASSERT_TRUE(c.Send(Get("/last")));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ignored");
  EXPECT_TRUE(c.pending().empty());
}

TEST_F(ServerTest, CancelsTheRequestWhenTheViewerLeaves) {
  std::promise<void> entered;
  std::promise<bool> cancelled;
  handler_ = [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Null for the GET. For the POST the body is read first, so that the departure comes when no
    // request bytes are outstanding.
    if (r.body_reader != nullptr) {
      std::string body;
      co_await r.ReadBody(body);
    }
    // A fallback longer than the 5 seconds the test waits, so that an ending in time can only come
    // from the cancellation.
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    std::atomic<bool> fired{false};
    r.cancellation.assign([&](asio::cancellation_type) {
      fired = true;
      timer.cancel();
    });
    entered.set_value();
    // as_tuple delivers the cancelled wait as a value; an exception here would skip the report
    // below.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Tells a cancelled wait from one that simply ran out.
    cancelled.set_value(fired);
    w.Write("too late"sv);
  };
  Start();
  for (const std::string& request :
       {Get("/"), std::string("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi")}) {
    // A promise serves a single round, so both are renewed before the next request can reach them.
    entered = {};
    cancelled = {};
    RawConnection c = Connect();
    ASSERT_TRUE(c.Send(request));
    // Closing before the handler has installed its slot would leave nothing for the cancellation
    // to reach.
    entered.get_future().wait();
    c.Close();
    auto result = cancelled.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(result.get());
  }
}

TEST_F(ServerTest, PipelinedBytesAreNoDeparture) {
  std::atomic<int> cancellations{0};
  handler_ = [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    r.cancellation.assign([&](asio::cancellation_type) { ++cancellations; });
    // Long enough for the second request, sent after about 100 ms, to arrive while this one is
    // still running.
    co_await Sleep(300ms);
    w.Write("path=" + r.path);
  };
  Start();
  RawConnection c = Connect();
  ASSERT_TRUE(c.Send(Get("/first")));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Send(Get("/second")));
  for (const char* body : {"path=/first", "path=/second"}) {
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, body);
  }
  // Incoming bytes show that the peer is still there; the server must not take them for the end of
  // the connection.
  EXPECT_EQ(cancellations, 0);
}

TEST_F(ServerTest, AbortedRepliesCloseWithoutAWord) {
  handler_ = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Status and body are set before the throw, yet the client sees none of it: a reply is held
    // back until the handler has returned.
    w.WriteHeader(200);
    w.Write("partial"sv);
    if (r.path == "/abort") throw AbortHandler();
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine. Without it the throw would happen in the
    // call itself and not in the awaitable.
    co_return;
  };
  Start();
  StderrCapture stderr_capture;
  for (const char* path : {"/abort", "/throw"}) {
    RawConnection c = Connect();
    ASSERT_TRUE(c.Send(Get(path)));
    EXPECT_EQ(c.ReadUntilClose(), "") << path;
  }
  std::string text = stderr_capture.Text();
  // AbortHandler is a deliberate way to end a reply and stays out of the log; the other exception
  // leaves a line with the peer's address and its message.
  EXPECT_EQ(text.find("abort"), std::string::npos) << text;
  EXPECT_NE(text.find("http: panic serving 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find(": boom"), std::string::npos) << text;
}

TEST_F(ServerTest, WarnsAboutASuperfluousStatus) {
  handler_ = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.WriteHeader(201);
    w.WriteHeader(500);
    co_return;
  };
  Start();
  StderrCapture stderr_capture;
  auto reply = testing::RoundTrip(port(), Get("/"));
  ASSERT_TRUE(reply);
  // The first status stands; the second call merely leaves a warning.
  EXPECT_EQ(reply->status, 201);
  std::string text = stderr_capture.Text();
  // The search starts with the blank, so what precedes it on the line is left open, while the
  // newline fixes its end.
  EXPECT_NE(text.find(" http: superfluous response.WriteHeader call\n"), std::string::npos) << text;
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndStopsAccepting) {
  Start();
  RawConnection c = Connect();
  ASSERT_TRUE(c.Send(Get("/")));
  // Once the reply is read the connection is idle, which is the state Shutdown has to end by
  // itself.
  ASSERT_TRUE(c.ReadReply());
  Status stopped = server_->Shutdown(5s);
  EXPECT_FALSE(!stopped.ok()) << stopped.error().message();
  EXPECT_TRUE(c.WaitForClose(5s));
  // The listener is gone, though port() still gives the number it had.
  EXPECT_FALSE(RawConnection::Connect(port()).has_value());
}

TEST_F(ServerTest, ShutdownLetsBusyRequestsFinish) {
  std::atomic<bool> entered{false};
  handler_ = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    entered = true;
    co_await Sleep(300ms);
    w.Write("finished"sv);
  };
  Start();
  RawConnection c = Connect();
  ASSERT_TRUE(c.Send(Get("/")));
  // Up to 5 seconds for the handler to begin. Shutdown has to meet a request in progress, or the
  // test would only see an idle connection.
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  // Shutdown blocks until the connections are done, so it runs on another thread while this one
  // reads the reply.
  auto stopped = std::async(std::launch::async, [this] { return server_->Shutdown(5s); });
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "finished");
  // The request did not ask for this. The stop began while the handler slept, and the reply was
  // built after that.
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitForClose(5s));
  Status status = stopped.get();
  EXPECT_FALSE(!status.ok()) << status.error().message();
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadlineWithoutCuttingRequests) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  handler_ = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    entered = true;
    // Bounded, so that a failed assertion before the release does not leave the handler waiting
    // for good.
    co_await WaitFor(release, 10s);
    w.Write("finished"sv);
  };
  Start();
  RawConnection c = Connect();
  ASSERT_TRUE(c.Send(Get("/")));
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  // Shorter than the handler can take, since nothing has released it yet: the call has to return
  // with an error and leave the request running.
  Status status = server_->Shutdown(200ms);
  ASSERT_TRUE(!status.ok());
  EXPECT_EQ(status.error().message(), "context deadline exceeded");
  release = true;
  // The reply comes after Shutdown has given up, which shows that the deadline ends the waiting
  // and not the request.
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "finished");
  EXPECT_EQ(reply->Header("Connection"), "close");
}

// A request whose first bytes came before the graceful stop began is finished, not cut off in
// mid-header, on a fresh connection and on one kept alive between requests.
TEST_F(ServerTest, ShutdownLetsARequestInMidHeaderFinish) {
  for (bool kept_alive : {false, true}) {
    SCOPED_TRACE(kept_alive ? "kept alive" : "first request");
    // A server for each round, because the round ends by stopping it.
    std::unique_ptr<Server> server = MakeServer({});
    RawConnection c = Connect(server->port());
    if (kept_alive) {
      ASSERT_TRUE(c.Send(Get("/before")));
      ASSERT_TRUE(c.ReadReply());
    }
    // Cut inside the word "Host", so that the server holds a request that it can neither answer
    // nor take for absent.
    ASSERT_TRUE(c.Send("GET /during HTTP/1.1\r\nHo"));
    // Until the server's side has acknowledged the bytes, they might not have arrived.
    int unacknowledged = 1;
    for (int i = 0; i < 500 && unacknowledged != 0; ++i) {
      // SIOCOUTQ reports how many sent bytes the other side has not acknowledged; at zero the
      // server's kernel holds all of them.
      ASSERT_EQ(ioctl(c.fd(), SIOCOUTQ, &unacknowledged), 0);
      if (unacknowledged != 0) std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(unacknowledged, 0);
    auto stopped = std::async(std::launch::async, [&server] { return server->Shutdown(5s); });
    // Once the listener is gone the stop is under way; give it a few rounds of closing idle
    // connections before the header is completed.
    for (int i = 0; i < 500 && RawConnection::Connect(server->port(), false, 100ms); ++i) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(50ms);
    // Completes "Ho" to "Host: t" and ends the head; the request was half sent when the stop
    // began.
    ASSERT_TRUE(c.Send("st: t\r\n\r\n"));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "path=/during");
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitForClose(5s));
    Status status = stopped.get();
    EXPECT_TRUE(status.ok()) << status.error().message();
  }
}

TEST_F(ServerTest, ReportsListenErrors) {
  Start();
  const std::string in_use = "127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string address, error;
  };
  // The message repeats the address as it was given, even when it cannot be used. Port numbers
  // must be decimal and within 65535, and a service name such as "http" is not looked up.
  const Case cases[] = {
      {":-1", "listen tcp :-1: invalid port"},
      {":70000", "listen tcp :70000: invalid port"},
      {":http", "listen tcp :http: invalid port"},
      {in_use, "listen tcp " + in_use + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ServerOptions options;
    options.address = c.address;
    // Shares io_ with the fixture's server, which still holds the port that the last case asks
    // for.
    Server other(io_, options, handler_);
    Status status = other.Listen();
    ASSERT_TRUE(!status.ok());
    EXPECT_EQ(status.error().message(), c.error);
  }
}

// Each connection lives on one of the io_contexts, taken in turn, and stays there: every request
// on it runs on that context's thread.
TEST(ServerContexts, ConnectionsAreSpreadOverTheContextsAndStayOnTheirs) {
  asio::io_context first(1), second(1);
  // Without the guards run() would return at once, since neither context has work before the
  // server exists.
  auto work_first = asio::make_work_guard(first);
  auto work_second = asio::make_work_guard(second);
  std::thread run_first([&] { first.run(); });
  std::thread run_second([&] { second.run(); });
  // Taken now because a joined thread no longer has an id.
  const std::thread::id first_thread = run_first.get_id();
  const std::thread::id second_thread = run_second.get_id();
  std::mutex mu;
  std::vector<std::thread::id> seen;
  {
    // The block ends the server's life before the guards are released, while both loops can still
    // carry out its closing work.
    ServerOptions options;
    options.address = "127.0.0.1:0";
    Server server({&first, &second}, options,
                  [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                    std::lock_guard lock(mu);
                    seen.push_back(std::this_thread::get_id());
                    w.Write(std::string("ok"));
                    co_return;
                  });
    ASSERT_TRUE(server.Listen().ok());
    // Connections are opened one at a time, and a reply is awaited before the next request. The
    // entries in `seen` therefore come in a fixed order, three for each connection.
    for (int c = 0; c < 4; ++c) {
      auto connection = RawConnection::Connect(server.port());
      ASSERT_TRUE(connection.has_value());
      for (int r = 0; r < 3; ++r) {
        ASSERT_TRUE(connection->Send(Get("/")));
        ASSERT_TRUE(connection->ReadReply());
      }
    }
    EXPECT_TRUE(server.Shutdown(5s).ok());
  }
  // Lets both run() calls return when their work is done, so that the joins below can finish.
  work_first.reset();
  work_second.reset();
  run_first.join();
  run_second.join();
  ASSERT_EQ(seen.size(), 12u);
  for (int c = 0; c < 4; ++c) {
    // Even connections belong to the first context and odd ones to the second: for c = 1 and r = 2
    // the entry is seen[5], from the second thread.
    const std::thread::id expected = c % 2 == 0 ? first_thread : second_thread;
    for (int r = 0; r < 3; ++r) EXPECT_EQ(seen[c * 3 + r], expected) << c << " " << r;
  }
}

TEST_F(ServerTest, ServesIpv6Peers) {
  handler_ = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.Write(r.remote_addr);
    co_return;
  };
  ServerOptions options;
  options.address = "[::1]:0";
  // Built here and not by MakeServer, which counts a failed Listen as a test failure; a machine
  // without IPv6 loopback should skip instead.
  server_ = std::make_unique<Server>(io_, options, handler_);
  if (!server_->Listen().ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto c = RawConnection::Connect(port(), /*ipv6=*/true);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/")));
  auto reply = c->ReadReply();
  ASSERT_TRUE(reply);
  // The address is in brackets, and the port is the one at the client's end of the connection.
  EXPECT_EQ(reply->body, "[::1]:" + std::to_string(c->local_port()));
}

}  // namespace
}  // namespace relay::server
