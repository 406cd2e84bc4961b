// Serving and stopping: the records of a normal life, graceful shutdown with idle and busy
// connections, the shutdown deadline.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

// Returns the "msg" of each record in order. A record without that key gives an empty string, so
// it still shows up when a test compares the whole list.
std::vector<std::string> Messages(const Relay& relay) {
  std::vector<std::string> out;
  for (auto& r : relay.Records()) out.push_back(r.value("msg", ""));
  return out;
}

// A store that answers `body` after `delay`.
Responder AnswerAfter(std::chrono::milliseconds delay, std::string body) {
  // The captures are copies because the responder runs long after this call has returned.
  return [delay, body](const RecordedRequest&) {
    Reply r = Reply::Text(200, body);
    r.delay = delay;
    return r;
  };
}

struct Env {
  std::string dir = MakeTempDir("relay-life-");
  uint16_t port = 0;  // the service's, once started
  Relay Start(const std::string& config_yaml) {
    Relay relay = Relay::Start({.config_yaml = config_yaml});
    port = relay.port();
    return relay;
  }
  // The service with its store at `store` and tokens from a stand-in that always grants one.
  Relay StartInFrontOf(const TlsServer& store) {
    // The token URL goes into the key file, and the key file's path goes into the config, so both
    // steps come before the start.
    token_service.SetResponder([](const RecordedRequest&) {
      return Reply::Text(200, R"({"access_token":"tok","expires_in":3600})");
    });
    std::string sa = WriteServiceAccount(dir, token_service.Url("/token"));
    // Config ends inside the google mapping. The lines appended here are indented by two spaces
    // and so become further keys of that mapping.
    return Start(Config(sa) + "  api_endpoint: " + store.Origin() +
                 "\n  ca_file: " + TestCa::Shared().ca_cert() + "\n");
  }
  TlsServer token_service;

  // A connection whose DICOMweb request has reached the store and waits for its reply.
  std::optional<RawConnection> RequestInFlight(const TlsServer& store) const {
    auto conn = RawConnection::Connect(port, false, 30s);
    // Returns only once the store has seen the request. A signal sent afterwards therefore finds
    // the relay busy, not still reading the request.
    if (!conn || !conn->Send("GET /dicomWeb/studies HTTP/1.1\r\nHost: x\r\n\r\n") ||
        !store.WaitForRequests(1, 10s)) {
      return std::nullopt;
    }
    return conn;
  }

  // Port 0 lets the system pick a free port, which is why Start reads it back from the relay. The
  // extra text lands directly after the server block's port, so lines indented by two spaces
  // extend that block.
  std::string Config(const std::string& sa, const std::string& extra = "") const {
    return "server:\n  port: 0\n" + extra +
           "allowed_origins: ['*']\n"
           "google:\n  project_id: p\n  location: l\n  dataset: d\n  dicom_store: s\n"
           "  credentials_path: " +
           sa + "\n";
  }
};

TEST(Lifecycle, SigtermWhenIdleExitsZeroAndClosesKeptAliveConnections) {
  Env s;
  std::string sa = WriteServiceAccount(s.dir, "https://127.0.0.1:1/token");
  Relay relay = s.Start(s.Config(sa));
  ASSERT_TRUE(relay.listening()) << relay.Stderr();

  auto conn = RawConnection::Connect(s.port);
  ASSERT_TRUE(conn);
  // Without a "Connection: close" header, HTTP/1.1 leaves the connection open after the reply.
  // That gives the stop an idle connection to close.
  ASSERT_TRUE(conn->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = conn->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  ASSERT_EQ(relay.Stop(SIGTERM, 15s), 0);
  EXPECT_TRUE(conn->WaitForClose(2s));
  // The whole list is compared, so an additional record or a different order fails the test as
  // surely as a missing one.
  std::vector<std::string> want = {"Starting server", "API Request", "Shutting down server...",
                                   "Server exiting"};
  EXPECT_EQ(Messages(relay), want) << relay.Stdout();
}

TEST(Lifecycle, BusyRequestOverTheDeadlineEndsWithServerFailed) {
  Env s;
  TlsServer store;
  // Twenty seconds is longer than the shutdown deadline, so the request is still unanswered when
  // the deadline passes.
  store.SetResponder(AnswerAfter(20s, "late"));
  Relay relay = s.StartInFrontOf(store);
  ASSERT_TRUE(relay.listening()) << relay.Stderr();
  auto conn = s.RequestInFlight(store);
  ASSERT_TRUE(conn);

  // The clock starts before the first signal. If the second signal, half a second later, ended the
  // process, the time taken would be about 0.5 s and miss the 9 s lower bound.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay.process().Signal(SIGINT));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(relay.process().Signal(SIGINT));  // a second signal does not end it earlier
  auto status = relay.process().Wait(20s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(status, 1) << relay.Stdout();
  EXPECT_GE(took, 9s);
  auto records = relay.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["msg"], "Server failed");
  EXPECT_EQ(records.back()["error"], "context deadline exceeded");
  // A stop that ran out of time must not also report a normal exit.
  for (auto& r : records) EXPECT_NE(r.value("msg", ""), "Server exiting");
}

TEST(Lifecycle, BusyRequestWithinTheDeadlineFinishesThenExitsZero) {
  Env s;
  TlsServer store;
  // The delay is long enough for the signal to arrive while the request waits, and short enough to
  // finish within the deadline.
  store.SetResponder(AnswerAfter(1500ms, "done"));
  Relay relay = s.StartInFrontOf(store);
  ASSERT_TRUE(relay.listening()) << relay.Stderr();
  auto conn = s.RequestInFlight(store);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(relay.process().Signal(SIGTERM));
  // The reply is read before waiting for the exit, which shows that the request was finished and
  // not cut off.
  auto reply = conn->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done");
  EXPECT_TRUE(conn->WaitForClose(5s));  // not kept alive during shutdown
  EXPECT_EQ(relay.process().Wait(15s), 0) << relay.Stdout();
  auto msgs = Messages(relay);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "Server exiting");
}

}  // namespace
}  // namespace relay::testing
