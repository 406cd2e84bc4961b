/*
 * Wraps small coroutine handlers in the logging steps, serves one request into a buffered reply
 * and reads the captured records back as structured fields. Both steps write their record only
 * after the inner handler has returned, so with the audit step inside the request log its record
 * comes first, and a handler that throws leaves none. The request id appears in the records when
 * the RequestId step runs outside both.
 */
#include "api/middleware/logging.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "api/middleware/request_id.h"
#include "api/test_helpers.h"
#include "server/buffered_response.h"

namespace relay::api::middleware {
namespace {

using testing::FieldKeys;
using testing::LogCapture;

// The values are chosen so that the records show which form is logged: the query holds an escaped
// blank, the address carries a port, and the second User-Agent line must not replace or join the
// first.
server::Request DicomRequest() {
  server::Request request;
  request.method = "GET";
  request.target = "/dicomWeb/studies/?PatientName=A%20B";
  request.raw_path = "/dicomWeb/studies/";
  request.path = "/dicomWeb/studies/";
  request.raw_query = "PatientName=A%20B";
  request.has_query = true;
  request.remote_addr = "192.0.2.10:51234";
  request.headers.Add("User-Agent", "viewer/1.0");
  request.headers.Add("User-Agent", "second/2.0");
  return request;
}

// Answers 201 with "hello".
asio::awaitable<void> Created(server::ResponseWriter& w, server::Request&) {
  w.WriteHeader(201);
  w.Write(std::string_view("hello"));
  co_return;
}

TEST(Logger, WritesTheRecordAfterTheHandlerInFieldOrder) {
  LogCapture logs;
  const server::Handler handler = Logger(logs.logger())(Created);
  server::Request request = DicomRequest();
  server::BufferedResponse w;
  testing::Serve(handler, w, request);

  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.body(), "hello");
  auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r["level"], "info");
  EXPECT_EQ(r["msg"], "API Request");
  // The keys are compared as a list, so moving a field fails the test just as a missing one does.
  EXPECT_EQ(FieldKeys(r), (std::vector<std::string>{"method", "path", "query", "status", "latency",
                                                    "ip", "user-agent", "bytes", "request_id"}));
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["path"], "/dicomWeb/studies/");
  EXPECT_EQ(r["query"], "PatientName=A%20B");
  EXPECT_EQ(r["status"], 201);
  // The elapsed time differs from run to run, so only its type and sign can be checked.
  EXPECT_TRUE(r["latency"].is_number_integer());
  EXPECT_GE(r["latency"].get<int64_t>(), 0);
  EXPECT_EQ(r["ip"], "192.0.2.10:51234");
  EXPECT_EQ(r["user-agent"], "viewer/1.0");
  EXPECT_EQ(r["bytes"], 5);
  EXPECT_EQ(r["request_id"], "");  // no RequestId step outside
}

TEST(Logger, EmptyFieldsAreStillWritten) {
  LogCapture logs;
  // This handler writes neither a status nor a body, so the record shows status 0 and not an
  // assumed 200.
  const server::Handler silent = [](server::ResponseWriter&,
                                    server::Request&) -> asio::awaitable<void> { co_return; };
  const server::Handler handler = Logger(logs.logger())(silent);
  server::Request request;
  request.method = "PROPFIND";
  request.path = "/";
  request.remote_addr = "203.0.113.7";
  server::BufferedResponse w;
  testing::Serve(handler, w, request);

  auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["query"], "");
  EXPECT_EQ(records[0]["user-agent"], "");
  EXPECT_EQ(records[0]["status"], 0);
  EXPECT_EQ(records[0]["bytes"], 0);
  EXPECT_EQ(records[0]["ip"], "203.0.113.7");
}

TEST(Logger, FailureEscapesWithoutARecord) {
  LogCapture logs;
  const server::Handler failing = [](server::ResponseWriter& w,
                                     server::Request&) -> asio::awaitable<void> {
    // The status goes out before the throw, which shows that even a reply already begun gets no
    // record when its handler fails.
    w.WriteHeader(200);
    throw std::runtime_error("boom");
    // Never reached, but a lambda needs a coroutine keyword in its body to be a coroutine; with
    // it, the exception is raised when the handler is awaited.
    co_return;
  };
  // Both steps write to the same capture, so the one check for empty text after the loop covers
  // them both.
  for (const server::Middleware& step : {Logger(logs.logger()), AuditLog(logs.logger())}) {
    const server::Handler handler = step(failing);
    server::Request request = DicomRequest();
    server::BufferedResponse w;
    EXPECT_THROW(testing::Serve(handler, w, request), std::runtime_error);
  }
  EXPECT_EQ(logs.Text(), "");
}

TEST(Logger, NothingBelowTheMinimumLevel) {
  // Both steps log at info, which is below this minimum. The reply must still pass through
  // unchanged although nothing is recorded.
  LogCapture logs(log::Level::kWarn);
  const server::Handler handler = Logger(logs.logger())(AuditLog(logs.logger())(Created));
  server::Request request = DicomRequest();
  server::BufferedResponse w;
  testing::Serve(handler, w, request);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(logs.Text(), "");
}

TEST(AuditLog, RecordInsideTheRequestLog) {
  LogCapture logs;
  // The audit step is the inner one and finishes first, so its record is records[0] and the
  // request log's is records[1].
  const server::Handler handler = Logger(logs.logger())(AuditLog(logs.logger())(Created));
  server::Request request = DicomRequest();
  // The lower-case method shows that the audit action is the request's own method text, neither
  // upper-cased nor mapped to another word.
  request.method = "delete";
  server::BufferedResponse w;
  testing::Serve(handler, w, request);

  auto records = logs.Records();
  ASSERT_EQ(records.size(), 2u);
  const auto& audit = records[0];
  EXPECT_EQ(audit["level"], "info");
  EXPECT_EQ(audit["msg"], "DICOM Access");
  EXPECT_EQ(FieldKeys(audit),
            (std::vector<std::string>{"userID", "action", "resource", "status", "request_id"}));
  EXPECT_EQ(audit["userID"], "TODO: userID");
  EXPECT_EQ(audit["action"], "delete");
  EXPECT_EQ(audit["resource"], "/dicomWeb/studies/");
  EXPECT_EQ(audit["status"], 201);
  EXPECT_EQ(records[1]["msg"], "API Request");
  EXPECT_EQ(records[1]["status"], 201);
  EXPECT_EQ(records[1]["bytes"], 5);
}

TEST(AuditLog, BothRecordsNameTheIdRequestIdChose) {
  LogCapture logs;
  // RequestId has to be outermost: it settles the id before the inner steps run, and they read it
  // when they write their records. Placed inside them, it would run later than the step it should
  // serve.
  const server::Handler handler =
      RequestId()(Logger(logs.logger())(AuditLog(logs.logger())(Created)));
  server::Request request = DicomRequest();
  request.headers.Add("X-Request-Id", "viewer-7f3a");
  server::BufferedResponse w;
  testing::Serve(handler, w, request);

  auto records = logs.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["request_id"], "viewer-7f3a");
  EXPECT_EQ(records[1]["request_id"], "viewer-7f3a");
  EXPECT_EQ(w.header().Get("X-Request-Id"), "viewer-7f3a");
}

}  // namespace
}  // namespace relay::api::middleware
