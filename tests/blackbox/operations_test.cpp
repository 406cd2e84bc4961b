// How the service is run in production, through the real binary: request IDs, the token kept
// fresh ahead of its expiry, the listening address, trusted proxies, the drain time and the
// plain trace line.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

const std::regex kMadeId("^[0-9a-f]{32}$");

// The relay in front of a store stand-in, tokens from a token stand-in.
class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    sa_ = WriteServiceAccount(dir_, token_service_.Url("/token"));
    token_service_.SetResponder([](const RecordedRequest&) { return TokenGrant("tok-1"); });
  }

  void StartRelay(const std::string& server_lines = "", const std::string& google_lines = "",
                  const std::string& top_lines = "") {
    relay_.emplace(Relay::Start({.config_yaml = RelayConfigYaml({.store_origin = store_.Origin(),
                                                                 .credentials_path = sa_,
                                                                 .server_lines = server_lines,
                                                                 .google_lines = google_lines,
                                                                 .top_lines = top_lines})}));
    ASSERT_TRUE(relay_->listening()) << relay_->Stderr();
  }

  void TearDown() override {
    if (relay_) {
      relay_->Stop();
      relay_->ShowOutputOnFailure();
    }
  }

  std::optional<RawReply> Get(const std::string& target, const std::string& extra_lines = "") {
    return RoundTrip(relay_->port(),
                     "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra_lines + "\r\n");
  }

  // The access record of `path`, waited for (bounded).
  nlohmann::json Record(std::string_view msg, std::string_view key, std::string_view value) {
    for (int i = 0; i < 100; ++i) {
      for (auto& r : relay_->Records(msg)) {
        if (r.value(std::string(key), "") == value) return r;
      }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  std::string dir_ = MakeTempDir("relay-ops-");
  TlsServer token_service_;
  TlsServer store_;
  std::string sa_;
  std::optional<Relay> relay_;
};

TEST_F(Operations, RequestIdsAreKeptOrMadeAndReachTheViewerTheStoreAndBothRecords) {
  // The store's own ID never replaces the service's.
  store_.SetResponder(
      [](const RecordedRequest&) { return Reply::Text(200, "[]").With("X-Request-Id", "store"); });
  StartRelay();
  const std::string traceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const std::string long_id(128, 'L');
  struct Case {
    const char* why;
    std::string lines;  // the viewer's header lines
    std::string kept;   // empty: a new ID is expected
  } cases[] = {
      {"kept", "X-Request-Id: viewer-42\r\n", "viewer-42"},
      {"kept at 128 characters", "X-Request-Id: " + long_id + "\r\n", long_id},
      {"none: made", "", ""},
      {"blank inside: replaced", "X-Request-Id: has blank\r\n", ""},
      {"too long: replaced", "X-Request-Id: " + long_id + "X\r\n", ""},
      {"non-ASCII: replaced", "X-Request-Id: caf\xc3\xa9\r\n", ""},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = "/dicomWeb/studies/" + std::to_string(++n);
    auto reply = Get(path, c.lines + "traceparent: " + traceparent + "\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const std::string id = reply->Header("X-Request-Id");
    EXPECT_EQ(reply->HeaderValues("X-Request-Id").size(), 1u);
    if (c.kept.empty()) {
      EXPECT_TRUE(std::regex_match(id, kMadeId)) << id;
    } else {
      EXPECT_EQ(id, c.kept);
    }
    ASSERT_EQ(store_.RequestCount(), n);
    const RecordedRequest got = store_.Requests().back();
    EXPECT_EQ(got.Header("X-Request-Id"), id);
    EXPECT_EQ(got.Count("X-Request-Id"), 1u);
    EXPECT_EQ(got.Header("traceparent"), traceparent);
    const nlohmann::json access = Record("API Request", "path", path);
    const nlohmann::json audit = Record("DICOM Access", "resource", path);
    ASSERT_FALSE(access.is_null());
    ASSERT_FALSE(audit.is_null());
    EXPECT_EQ(access["request_id"], id);
    EXPECT_EQ(audit["request_id"], id);
  }
  // Every made ID is a new one.
  std::vector<std::string> made;
  for (auto& r : relay_->Records("API Request")) made.push_back(r.value("request_id", ""));
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());

  // Answers that never reach the store carry one too, and the record names it.
  auto health = Get("/health", "X-Request-Id: probe-1\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Header("X-Request-Id"), "probe-1");
  EXPECT_FALSE(Record("API Request", "request_id", "probe-1").is_null());
}

TEST_F(Operations, WithoutPrefetchTheFirstTokenWaitsForTheFirstRequest) {
  StartRelay();
  auto health = Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(token_service_.RequestCount(), 0u);
  auto reply = Get("/dicomWeb/studies");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(token_service_.RequestCount(), 1u);
}

// One ordered account of what the peers saw, written by the stand-ins and the viewer loop.
class Timeline {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Has(const std::string& event) const {
    std::lock_guard lock(mu_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(Operations, ATokenIsReplacedBeforeItExpiresWithNoRequestWaitingForIt) {
  // Each token lives 20 s (fresh for 10 s beyond the service's margin, so it is refreshed
  // after 4 to 5 s); the token service takes 2 s to answer.
  Timeline timeline;
  int issued = 0;
  token_service_.SetResponder([&](const RecordedRequest&) {
    const std::string token = "tok-" + std::to_string(++issued);
    timeline.Add("token asked " + token);
    std::this_thread::sleep_for(2s);
    timeline.Add("token granted " + token);
    Reply r = Reply::Text(
        200, R"({"access_token":")" + token + R"(","expires_in":20,"token_type":"Bearer"})");
    r.headers.clear();
    return r.With("Content-Type", "application/json");
  });
  store_.SetResponder([&](const RecordedRequest& req) {
    timeline.Add("store " + std::string(req.Header("Authorization")));
    return Reply::Text(200, "[]");
  });
  StartRelay("", "  prefetch_token: true\n");

  // Start-up does not wait for the first token; the first request comes after it.
  for (int i = 0; i < 300 && !timeline.Has("token granted tok-1"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(timeline.Has("token granted tok-1"));

  // Viewer requests one after another, until two have been served after the refresh.
  int after_refresh = 0;
  for (int i = 0; i < 1000 && after_refresh < 2; ++i) {
    timeline.Add("viewer sent");
    auto reply = Get("/dicomWeb/studies");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    timeline.Add("viewer done");
    if (timeline.Has("token granted tok-2")) ++after_refresh;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(after_refresh, 2);

  const std::vector<std::string> events = timeline.Events();
  const auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  const auto asked = at("token asked tok-2");
  const auto granted = at("token granted tok-2");
  ASSERT_LT(asked, granted);
  // While the token service worked on the refresh, requests went on being served with the
  // token held: a request waiting for the refresh would have kept the next from being sent.
  int served_meanwhile = 0;
  for (auto i = asked; i < granted; ++i) {
    if (events[i] == "viewer done") ++served_meanwhile;
    if (events[i].starts_with("store ")) {
      EXPECT_EQ(events[i], "store Bearer tok-1");
    }
  }
  EXPECT_GE(served_meanwhile, 3);
  // Only the prefetch and the refresh asked; the first request found the token ready.
  EXPECT_EQ(token_service_.RequestCount(), 2u);
  EXPECT_LT(at("token granted tok-1"), at("viewer sent"));
  EXPECT_EQ(events.back(), "viewer done");
  EXPECT_EQ(events[events.size() - 2], "store Bearer tok-2");
}

TEST_F(Operations, WithoutRequestUrlsStandardOutputIsJsonOnly) {
  StartRelay("", "", "log_request_urls: false\n");
  auto reply = Get("/dicomWeb/studies?limit=1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(store_.RequestCount(), 1u);
  ASSERT_FALSE(Record("API Request", "path", "/dicomWeb/studies").is_null());
  relay_->Stop();
  EXPECT_TRUE(relay_->PlainLines().empty()) << relay_->Stdout();
  EXPECT_FALSE(relay_->Records("DICOM Access").empty());
}

TEST_F(Operations, TrustedProxiesDecideTheRecordedAddress) {
  struct Case {
    const char* why;
    std::string trusted;  // the YAML list; empty: the key is absent
    bool over_ipv6;
    std::string headers;
    std::string expected_ip;  // "peer": the connection's own address
  } cases[] = {
      {"absent: every peer believed", "", false, "X-Forwarded-For: 198.51.100.1, 10.0.0.9\r\n",
       "198.51.100.1"},
      {"empty list trusts none", "[]", false, "X-Real-IP: 198.51.100.2\r\n", "peer"},
      {"peer not trusted", "[10.0.0.0/8]", false, "X-Real-IP: 198.51.100.2\r\n", "peer"},
      {"right-most untrusted hop", "[127.0.0.1]", false,
       "X-Forwarded-For: 198.51.100.1, 10.0.0.9\r\n", "10.0.0.9"},
      {"trusted chain walked", "[127.0.0.0/8, 10.0.0.0/8]", false,
       "X-Forwarded-For: 203.0.113.5, 198.51.100.1, 10.0.0.9\r\n", "198.51.100.1"},
      {"ipv6 proxy", "[\"::1/128\", \"2001:db8::/32\"]", true,
       "X-Forwarded-For: 2001:db8:ffff::1, 2001:db8::7, 2001:db8::8\r\n", "2001:db8:ffff::1"},
      {"ipv4 range does not trust an ipv6 peer", "[127.0.0.0/8]", true,
       "X-Real-IP: 198.51.100.2\r\n", "peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StartRelay(c.trusted.empty() ? "" : "  trusted_proxies: " + c.trusted + "\n");
    auto conn = c.over_ipv6 ? RawConnection::ConnectTo("::1", relay_->port())
                            : RawConnection::ConnectTo("127.0.0.1", relay_->port());
    if (!conn && c.over_ipv6) {
      relay_->Stop();
      relay_.reset();
      GTEST_SKIP() << "no IPv6 loopback";
    }
    ASSERT_TRUE(conn);
    const std::string path = "/probe-" + std::to_string(conn->local_port());
    ASSERT_TRUE(conn->Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n"));
    ASSERT_TRUE(conn->ReadReply());
    const nlohmann::json record = Record("API Request", "path", path);
    ASSERT_FALSE(record.is_null());
    const std::string peer = c.over_ipv6 ? "[::1]:" + std::to_string(conn->local_port())
                                         : "127.0.0.1:" + std::to_string(conn->local_port());
    EXPECT_EQ(record["ip"], c.expected_ip == "peer" ? peer : c.expected_ip);
    relay_->Stop();
    relay_->ShowOutputOnFailure();
    relay_.reset();
  }
}

TEST_F(Operations, BoundToOneAddressTheOthersRefuse) {
  struct Case {
    std::string address;
    std::string reachable;
    std::string refused;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.2"},
      {"127.0.0.2", "127.0.0.2", "127.0.0.1"},
      {"\"::1\"", "::1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    StartRelay("  address: " + c.address + "\n");
    EXPECT_TRUE(RawConnection::ConnectTo(c.reachable, relay_->port()).has_value());
    EXPECT_FALSE(RawConnection::ConnectTo(c.refused, relay_->port()).has_value());
    relay_->Stop();
    relay_.reset();
  }
}

TEST_F(Operations, BadAddressesStopTheStartWithAClearError) {
  struct Case {
    const char* line;
    const char* failure;
  } cases[] = {
      {"  address: localhost\n",
       "'server.address' must be an IPv4 or IPv6 address, got \"localhost\""},
      {"  trusted_proxies: [10.1.0.0/8]\n",
       "'server.trusted_proxies': \"10.1.0.0/8\" has bits set beyond its /8 prefix"},
  };
  for (const Case& c : cases) {
    Relay relay = Relay::Start({.config_yaml = std::string("server:\n  port: 0\n") + c.line,
                                .wait_until_listening = false});
    EXPECT_EQ(relay.process().Wait(10s), 1);
    // One plain line after the time stamp.
    EXPECT_TRUE(relay.Stderr().ends_with(
        std::string(" Failed to load configuration: failed to unmarshal config: 1 error(s) "
                    "decoding:\n\n* ") +
        c.failure + "\n"))
        << relay.Stderr();
    EXPECT_EQ(relay.Stdout(), "");
  }
}

// A store reply that comes `delay` after the request reached the store.
Responder AnswerAfter(std::chrono::milliseconds delay) {
  return [delay](const RecordedRequest&) {
    Reply r = Reply::Text(200, "late");
    r.delay = delay;
    return r;
  };
}

TEST_F(Operations, TheDrainTimeIsTheConfiguredOne) {
  struct Case {
    const char* why;
    std::string lines;
    std::chrono::milliseconds reply_after;
    int exit_status;
  } cases[] = {
      // The reply would come 4 s into a 2 s drain: the stop gives up on it.
      {"shorter than the reply", "  shutdown_timeout_seconds: 2\n", 4s, 1},
      // 12 s is past the default of 10, within the configured 30.
      {"longer than the default", "  shutdown_timeout_seconds: 30\n", 12s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TlsServer store;
    store.SetResponder(AnswerAfter(c.reply_after));
    relay_.emplace(Relay::Start(
        {.config_yaml = RelayConfigYaml(
             {.store_origin = store.Origin(), .credentials_path = sa_, .server_lines = c.lines})}));
    ASSERT_TRUE(relay_->listening());
    auto conn = RawConnection::Connect(relay_->port(), false, 30s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("GET /dicomWeb/studies HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(store.WaitForRequests(1, 10s));
    ASSERT_TRUE(relay_->process().Signal(SIGTERM));
    EXPECT_EQ(relay_->process().Wait(40s), c.exit_status) << relay_->Stdout();
    auto records = relay_->Records();
    ASSERT_FALSE(records.empty());
    if (c.exit_status == 0) {
      EXPECT_EQ(records.back()["msg"], "Server exiting");
      auto reply = conn->ReadReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, "late");
    } else {
      EXPECT_EQ(records.back()["msg"], "Server failed");
      EXPECT_EQ(records.back()["error"], "context deadline exceeded");
    }
    relay_->ShowOutputOnFailure();
    relay_.reset();
  }
}

}  // namespace
}  // namespace relay::testing
