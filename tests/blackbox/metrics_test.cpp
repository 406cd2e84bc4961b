// The metrics listener and the readiness probe of the real binary: GET /metrics read by the
// Prometheus project's own text parser before and after a known mix of requests, /ready while
// serving, while the token service is down, and while a graceful stop drains.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/h2_peer.h"
#include "support/prometheus_text.h"
#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;

constexpr char kRequests[] = "dicomweb_relay_http_requests_total";
// The histogram's base name. Its samples are read by appending _bucket, _sum or _count.
constexpr char kDuration[] = "dicomweb_relay_http_request_duration_seconds";
constexpr char kReadyBody[] = "{\"status\":\"ready\"}\n";

// A store that answers by path: a 5,000-byte search, a 404, and a search that takes 1.1 s.
Reply StoreReply(const RecordedRequest& request) {
  // The path is checked before the method, so a path containing /missing gives 404 even for a
  // POST.
  if (request.target.find("/missing") != std::string::npos) return Reply::Text(404, "no");
  if (request.method == "POST") return Reply::Text(200, "stored");
  // The size matters to the streaming test: 5,000 bytes is over its 1,024-byte threshold, while
  // the other replies are only a few bytes long.
  Reply reply = Reply::Text(200, std::string(5000, 'j'));
  if (request.target.find("/slow") != std::string::npos) reply.delay = 1100ms;
  return reply;
}

// The TCP ports the process listens on, from its descriptors and the kernel's socket tables;
// only those of `candidates` (the process also holds the listening sockets of the test's
// stand-ins, inherited from the test).
std::set<uint16_t> ListeningPorts(pid_t pid, const std::set<uint16_t>& candidates) {
  // A descriptor tells only the socket's inode, and the kernel's tables tell the port for an
  // inode. The inodes are gathered first and then matched against the tables.
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[256];
      const std::string link = fd_dir + "/" + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      // Entries that are not links, such as "." and "..", fail here and are skipped. So is a
      // descriptor that closed after it was listed.
      if (n <= 0) continue;
      // readlink does not terminate the text with a zero byte, so the string is built from the
      // returned length.
      const std::string text(target, static_cast<size_t>(n));
      // The link reads like "socket:[12345]", which is 14 characters. Skipping 8 and taking 14 - 9
      // = 5 leaves "12345".
      if (text.starts_with("socket:[")) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
  }
  std::set<uint16_t> listening;
  // Both tables are read because an IPv6 socket, including one that also accepts IPv4, is listed
  // only in tcp6.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    // These tables cover the process's whole network namespace, not just its own sockets, hence
    // the inode check below.
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The columns are split by whitespace and must be read in this order to reach the inode,
      // which is the tenth.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // The state is in hexadecimal, and 0A is the kernel's value for a listening socket.
      if (state != "0A" || inodes.count(inode) == 0) continue;
      // The local address is hexadecimal too, with the port after the last colon: "0100007F:1F90"
      // gives 1F90, which is 8080.
      const auto port =
          static_cast<uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
      if (candidates.count(port) != 0) listening.insert(port);
    }
  }
  return listening;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is read on every token request, so a test can take the token service down or bring
    // it back while the relay runs.
    token_service_.SetResponder([this](const RecordedRequest&) {
      if (!token_up_) return Reply::Text(503, "down");
      return TokenGrant("tok");
    });
    store_.SetResponder(StoreReply);
    sa_ = WriteServiceAccount(dir_, token_service_.Url("/token"));
  }

  void TearDown() override {
    if (relay_) relay_->ShowOutputOnFailure();
  }

  void Start(const std::string& server_lines) {
    relay_.emplace(Relay::Start({.config_yaml = RelayConfigYaml({.store_origin = store_.Origin(),
                                                                 .credentials_path = sa_,
                                                                 .server_lines = server_lines})}));
    ASSERT_TRUE(relay_->listening()) << relay_->Stdout() << relay_->Stderr();
  }
  // The metrics port is reserved up front rather than chosen by the relay, so the test knows where
  // to scrape.
  void StartWithMetrics() {
    Start("  metrics_port: " + std::to_string(metrics_port_.port()) + "\n");
  }

  // A function that returns a value cannot use ASSERT, so a failed scrape is recorded with EXPECT
  // and an empty page is returned.
  ParsedMetrics ScrapeOrFail() {
    std::string error;
    std::optional<ParsedMetrics> page = Scrape(metrics_port_.port(), &error);
    EXPECT_TRUE(page) << error;
    return page.value_or(ParsedMetrics{});
  }

  RawReply Send(const std::string& method, const std::string& path, const std::string& body = "") {
    // "Connection: close" keeps these requests from leaving idle connections behind, which would
    // blur the later checks on open connections.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n";
    // Content-Length is sent only with a body. Without it the relay would not know that bytes
    // follow the head.
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::optional<RawReply> reply = RoundTrip(relay_->port(), request);
    EXPECT_TRUE(reply) << method << " " << path;
    return reply.value_or(RawReply{});
  }

  std::string dir_ = MakeTempDir("relay-metrics-");
  // Declared before the token service, whose responder reads it, so it is destroyed after that
  // service.
  std::atomic<bool> token_up_{true};
  TlsServer token_service_;
  TlsServer store_;
  std::string sa_;
  ReservedPort metrics_port_;
  std::optional<Relay> relay_;
};

TEST_F(Metrics, AKnownMixOfRequestsIsCountedByRouteMethodAndCode) {
  StartWithMetrics();
  // The baseline is taken before any request. It also shows that the metric families are present
  // on a relay that has served nothing.
  const ParsedMetrics before = ScrapeOrFail();
  EXPECT_EQ(before.types.at(kDuration), "histogram");
  EXPECT_EQ(before.types.at("dicomweb_relay_store_request_duration_seconds"), "histogram");
  EXPECT_EQ(before.types.at("dicomweb_relay_http_requests_in_flight"), "gauge");
  EXPECT_EQ(before.types.at("dicomweb_relay_http_connections_open"), "gauge");
  EXPECT_EQ(before.types.at("dicomweb_relay_token_expiry_seconds"), "gauge");
  // These are plausibility floors, not exact values: over a megabyte resident, more than two
  // descriptors, and a start time in Unix seconds.
  EXPECT_GT(before.Count("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(before.Count("process_open_fds"), 2);
  EXPECT_GT(before.Count("process_start_time_seconds"), 1.6e9);
  EXPECT_GE(before.Count("process_cpu_seconds_total"), 0);
  // Starting the relay fetches no token; the first DICOMweb request does.
  EXPECT_EQ(before.Count("dicomweb_relay_token_fetches_total"), 0);
  EXPECT_EQ(before.Count("dicomweb_relay_token_expiry_seconds"), 0);  // none held yet

  struct Call {
    std::string method, path, body;
    int status;
    // The code label is left out here and filled in from the expected status when the call is
    // made.
    Labels labels;
  };
  // The less obvious rows: a method the relay does not know is labelled "other", so clients cannot
  // create new series at will, and /ready and /health/ count under the health route.
  const std::vector<Call> calls = {
      {"GET", "/dicomWeb/studies", "", 200, {{"route", "dicomweb"}, {"method", "GET"}}},
      {"GET", "/dicomWeb/studies?limit=1", "", 200, {{"route", "dicomweb"}, {"method", "GET"}}},
      {"GET", "/dicomWeb/slow", "", 200, {{"route", "dicomweb"}, {"method", "GET"}}},
      {"GET", "/dicomWeb/missing", "", 404, {{"route", "dicomweb"}, {"method", "GET"}}},
      {"POST",
       "/dicomWeb/studies",
       std::string(100, 'b'),
       200,
       {{"route", "dicomweb"}, {"method", "POST"}}},
      {"BREW", "/dicomWeb/studies", "", 405, {{"route", "dicomweb"}, {"method", "other"}}},
      {"GET", "/health", "", 200, {{"route", "health"}, {"method", "GET"}}},
      {"GET", "/health/", "", 200, {{"route", "health"}, {"method", "GET"}}},
      {"GET", "/ready", "", 200, {{"route", "health"}, {"method", "GET"}}},
      {"POST", "/auth/login", "", 200, {{"route", "auth"}, {"method", "POST"}}},
      {"GET", "/no/such/path", "", 404, {{"route", "other"}, {"method", "GET"}}},
  };
  // A key looks like "dicomweb GET 200", which reaches 3 here: two plain searches and the slow
  // one.
  std::map<std::string, double> want_requests;  // by the series' text
  std::map<std::string, double> sent_by_route;
  for (const Call& call : calls) {
    RawReply reply = Send(call.method, call.path, call.body);
    EXPECT_EQ(reply.status, call.status) << call.method << " " << call.path << ": " << reply.body;
    Labels labels = call.labels;
    labels["code"] = std::to_string(call.status);
    want_requests[labels["route"] + " " + labels["method"] + " " + labels["code"]] += 1;
    // Only body bytes are added up, because the sent-bytes counter leaves out the reply heads.
    sent_by_route[labels["route"]] += static_cast<double>(reply.body.size());
  }
  ASSERT_TRUE(relay_->WaitForRecord("API Request", 5s));

  const ParsedMetrics after = ScrapeOrFail();
  // The parser files a counter's type under its name without the _total ending. The presence check
  // makes a missing family a readable failure instead of an exception from at().
  EXPECT_EQ(after.types.count("dicomweb_relay_http_requests")
                ? after.types.at("dicomweb_relay_http_requests")
                : "",
            "counter");
  for (const auto& [series, want] : want_requests) {
    // Splits the key back into its three labels, which works because none of them contains a
    // space.
    std::istringstream parts(series);
    Labels labels;
    parts >> labels["route"] >> labels["method"] >> labels["code"];
    // Comparing the difference between the two scrapes leaves only what the calls above added.
    EXPECT_EQ(after.Count(kRequests, labels) - before.Count(kRequests, labels), want) << series;
  }
  // Eleven requests: six DICOMweb, three probes, one sign-in, one elsewhere.
  const std::map<std::string, double> per_route = {
      {"dicomweb", 6}, {"health", 3}, {"auth", 1}, {"other", 1}};
  for (const auto& [route, want] : per_route) {
    const Labels labels = {{"route", route}};
    const double count = after.Count(std::string(kDuration) + "_count", labels) -
                         before.Count(std::string(kDuration) + "_count", labels);
    EXPECT_EQ(count, want) << route;
    const Labels inf = {{"route", route}, {"le", "+Inf"}};
    // The +Inf bucket takes every observation, so it must equal the histogram's count.
    EXPECT_EQ(after.Count(std::string(kDuration) + "_bucket", inf),
              after.Count(std::string(kDuration) + "_count", labels))
        << route;
    EXPECT_EQ(after.Count("dicomweb_relay_http_sent_bytes_total", labels) -
                  before.Count("dicomweb_relay_http_sent_bytes_total", labels),
              sent_by_route[route])
        << route;
  }
  // Buckets are cumulative, and the 1.1 s search is above the 1 s bound.
  double previous = 0;
  // A sample of bounds in rising order. Each bucket includes all those below it, so the counts may
  // stay level but never fall.
  for (const char* le : {"0.001", "0.01", "0.1", "0.5", "1", "2.5", "10", "300", "+Inf"}) {
    const double bucket =
        after.Count(std::string(kDuration) + "_bucket", {{"route", "dicomweb"}, {"le", le}});
    EXPECT_GE(bucket, previous) << le;
    previous = bucket;
  }
  // Six DICOMweb requests were made and the slow one took over a second, which leaves at most
  // five. It is an upper limit because a loaded machine may slow down others as well.
  EXPECT_LE(after.Count(std::string(kDuration) + "_bucket", {{"route", "dicomweb"}, {"le", "1"}}),
            5);
  // The slow search alone contributes at least 1.1 s to the sum.
  EXPECT_GE(after.Count(std::string(kDuration) + "_sum", {{"route", "dicomweb"}}), 1.1);

  // Only the POST carried a body, of 100 bytes.
  EXPECT_EQ(after.Count("dicomweb_relay_http_received_bytes_total", {{"route", "dicomweb"}}), 100);
  // Five calls of the store (the 405 is answered here), one token request for all of them.
  EXPECT_EQ(after.Count("dicomweb_relay_store_request_duration_seconds_count"), 5);
  // Of the five store calls the slow one is above the bound, so at most four remain.
  EXPECT_LE(after.Count("dicomweb_relay_store_request_duration_seconds_bucket", {{"le", "1"}}), 4);
  for (const char* stage : {"token", "create", "exchange", "body"}) {
    EXPECT_EQ(after.Count("dicomweb_relay_store_request_failures_total", {{"stage", stage}}), 0)
        << stage;
  }
  EXPECT_EQ(after.Count("dicomweb_relay_token_fetches_total"), 1);
  EXPECT_EQ(after.Count("dicomweb_relay_token_fetch_failures_total"), 0);
  // The gauge holds the time left on the token, which shrinks as the test runs, so a range is
  // checked and not one value.
  EXPECT_GT(after.Count("dicomweb_relay_token_expiry_seconds"), 3000);
  EXPECT_LE(after.Count("dicomweb_relay_token_expiry_seconds"), 3600);
  // All eleven replies were held, including those the relay answered itself. The scrapes are not
  // part of this count.
  EXPECT_EQ(after.Count("dicomweb_relay_http_replies_total", {{"body", "held"}}) -
                before.Count("dicomweb_relay_http_replies_total", {{"body", "held"}}),
            11);
  EXPECT_EQ(after.Count("dicomweb_relay_http_requests_in_flight"), 0);

  // A kept-alive connection is counted while it is open.
  auto kept = RawConnection::Connect(relay_->port());
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->Send("GET /health HTTP/1.1\r\nHost: relay\r\n\r\n"));
  // Reading the reply ensures that the relay has accepted the connection and recognised its
  // protocol before the scrape.
  ASSERT_TRUE(kept->ReadReply());
  EXPECT_GE(
      ScrapeOrFail().Count("dicomweb_relay_http_connections_open", {{"protocol", "http/1.1"}}), 1);
  // So is an HTTP/2 one, under its own protocol, and one that has not yet said which it speaks.
  auto multiplexed = H2Peer::Connect(relay_->port());
  ASSERT_TRUE(multiplexed);
  ASSERT_TRUE(multiplexed->Start());
  // Client streams in HTTP/2 have odd numbers, and 1 is the first.
  ASSERT_TRUE(multiplexed->Request(1, "GET", "/health"));
  ASSERT_TRUE(multiplexed->ReadStream(1));
  EXPECT_EQ(multiplexed->replies()[1].status, 200);
  // Nothing is sent on this connection, so the relay cannot yet tell HTTP/1.1 from HTTP/2 and
  // counts it as pending.
  auto silent = RawConnection::Connect(relay_->port());
  ASSERT_TRUE(silent);
  const auto open = [](const ParsedMetrics& scrape, const char* protocol) {
    return scrape.Count("dicomweb_relay_http_connections_open", {{"protocol", protocol}});
  };
  ParsedMetrics connections = ScrapeOrFail();
  // Tries up to 50 times, 20 ms apart, so for about a second, and stops as soon as the connection
  // shows up.
  for (int i = 0; i < 50 && open(connections, "pending") < 1; ++i) {
    std::this_thread::sleep_for(20ms);  // the silent connection may not be accepted yet
    connections = ScrapeOrFail();
  }
  EXPECT_GE(open(connections, "h2"), 1);
  EXPECT_GE(open(connections, "pending"), 1);
  multiplexed.reset();

  // The listener serves GET /metrics and nothing else; the main port has no /metrics.
  auto other = RoundTrip(metrics_port_.port(), "GET /dicomWeb/studies HTTP/1.1\r\nHost: m\r\n\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(Send("GET", "/metrics").status, 404);
}

TEST_F(Metrics, RepliesAndUploadsOverTheThresholdAreCountedAsStreamed) {
  // The threshold line follows the metrics port inside the server block, hence the same two-space
  // indent.
  Start("  metrics_port: " + std::to_string(metrics_port_.port()) +
        "\n  stream_threshold_bytes: 1024\n");
  RawReply big = Send("GET", "/dicomWeb/studies");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 5000u);
  RawReply small = Send("GET", "/dicomWeb/missing");
  EXPECT_EQ(small.status, 404);
  RawReply upload = Send("POST", "/dicomWeb/studies", std::string(3000, 'u'));
  EXPECT_EQ(upload.status, 200);
  // The requests are sent one after another, so once three have arrived the last one recorded is
  // the upload.
  ASSERT_TRUE(store_.WaitForRequests(3, 10s));
  EXPECT_EQ(store_.Requests().back().body.size(), 3000u);

  // No baseline is needed, because this relay has served only the three requests above.
  const ParsedMetrics page = ScrapeOrFail();
  // Only the 5,000-byte reply is over the threshold. The upload was also over it, but its reply is
  // short, so it counts as held.
  EXPECT_EQ(page.Count("dicomweb_relay_http_replies_total", {{"body", "streamed"}}), 1);
  EXPECT_EQ(page.Count("dicomweb_relay_http_replies_total", {{"body", "held"}}), 2);
  // Streamed and held bodies add to the same counter: 5,000 bytes, then 2 for "no" and 6 for
  // "stored".
  EXPECT_EQ(page.Count("dicomweb_relay_http_sent_bytes_total", {{"route", "dicomweb"}}),
            static_cast<double>(big.body.size() + small.body.size() + upload.body.size()));
  EXPECT_EQ(page.Count("dicomweb_relay_http_received_bytes_total", {{"route", "dicomweb"}}), 3000);
  EXPECT_EQ(page.Count("dicomweb_relay_store_request_duration_seconds_count"), 3);
}

TEST_F(Metrics, WithoutTheLazyTokenFetchAFailingTokenServiceIsCountedAndStaysReady) {
  // The token service is down before the relay starts, so the very first fetch fails.
  token_up_ = false;
  StartWithMetrics();
  EXPECT_EQ(Send("GET", "/dicomWeb/studies").status, 500);
  // Readiness does not depend on the token service here: the probe still succeeds right after a
  // request has failed for want of a token.
  RawReply ready = Send("GET", "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, kReadyBody);
  EXPECT_EQ(ready.Header("Content-Type"), "application/json");

  const ParsedMetrics down = ScrapeOrFail();
  // The fetch counter counts attempts, so a failed fetch raises both it and the failure counter.
  EXPECT_EQ(down.Count("dicomweb_relay_token_fetches_total"), 1);
  EXPECT_EQ(down.Count("dicomweb_relay_token_fetch_failures_total"), 1);
  EXPECT_EQ(down.Count("dicomweb_relay_store_request_failures_total", {{"stage", "token"}}), 1);
  EXPECT_EQ(down.Count("dicomweb_relay_token_expiry_seconds"), 0);

  token_up_ = true;
  // The failure is not remembered. The next request fetches again and succeeds, which makes two
  // fetches and still one failure.
  EXPECT_EQ(Send("GET", "/dicomWeb/studies").status, 200);
  const ParsedMetrics back = ScrapeOrFail();
  EXPECT_EQ(back.Count("dicomweb_relay_token_fetches_total"), 2);
  EXPECT_EQ(back.Count("dicomweb_relay_token_fetch_failures_total"), 1);
  EXPECT_GT(back.Count("dicomweb_relay_token_expiry_seconds"), 3000);
}

TEST_F(Metrics, ReadyTurnsNotReadyWhileAGracefulStopDrains) {
  // Replaces the path-based responder from SetUp, so every store reply in this test is slow.
  store_.SetResponder([](const RecordedRequest&) {
    Reply reply = Reply::Text(200, "late");
    reply.delay = 5s;  // well past the probe and the scrape below, within the 10 s drain
    return reply;
  });
  StartWithMetrics();
  // A prober's kept-alive connection: ready while serving.
  auto probe = RawConnection::Connect(relay_->port());
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->Send("GET /ready HTTP/1.1\r\nHost: relay\r\n\r\n"));
  std::optional<RawReply> ready = probe->ReadReply();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, kReadyBody);

  // A DICOMweb request in flight keeps the stop draining; the next probe has begun (its head
  // not yet complete), so it is answered during the drain.
  auto busy = RawConnection::Connect(relay_->port(), false, 30s);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send("GET /dicomWeb/studies HTTP/1.1\r\nHost: relay\r\n\r\n"));
  // The signal must not be sent before the store has the request, or the stop might find nothing
  // to wait for.
  ASSERT_TRUE(store_.WaitForRequests(1, 10s));
  // The blank line that ends the head is held back, so the relay has a started request but cannot
  // answer it yet.
  ASSERT_TRUE(probe->Send("GET /ready HTTP/1.1\r\nHost: relay\r\n"));

  ASSERT_TRUE(relay_->process().Signal(SIGTERM));
  // Waiting for this record ensures that the stop has begun before the probe's head is completed.
  // Otherwise the probe could still be answered as ready.
  ASSERT_TRUE(relay_->WaitForRecord("Shutting down server...", 10s));
  ASSERT_TRUE(probe->Send("\r\n"));
  std::optional<RawReply> draining = probe->ReadReply();
  ASSERT_TRUE(draining);
  EXPECT_EQ(draining->status, 503);
  EXPECT_EQ(draining->body, "{\"status\":\"not ready\",\"reason\":\"shutting down\"}\n");
  EXPECT_EQ(draining->Header("Content-Type"), "application/json");
  // The probe's connection is not kept for another request once the relay is stopping.
  EXPECT_EQ(draining->Header("Connection"), "close");
  // The metrics are still served while the request in flight finishes.
  EXPECT_EQ(ScrapeOrFail().Count("dicomweb_relay_http_requests_in_flight"), 1);

  std::optional<RawReply> finished = busy->ReadReply();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 200);
  // An exit status of 0 shows that the stop ended by finishing its work, not by running into the
  // deadline.
  EXPECT_EQ(relay_->process().Wait(15s), 0) << relay_->Stdout();
}

TEST_F(Metrics, AbsentOrZeroPortOpensNoSecondListener) {
  StartWithMetrics();
  const std::set<uint16_t> both = {relay_->port(), metrics_port_.port()};
  // This proves that the helper can see a metrics listener when there is one, which gives its
  // absence below a meaning.
  EXPECT_EQ(ListeningPorts(relay_->process().pid(), both), both);
  relay_.reset();
  for (const std::string lines : {"", "  metrics_port: 0\n"}) {
    Start(lines);
    const std::set<uint16_t> main = {relay_->port()};
    // The reserved metrics port stays among the candidates, so a listener opened there by mistake
    // would appear in the result.
    EXPECT_EQ(ListeningPorts(relay_->process().pid(), {relay_->port(), metrics_port_.port()}), main)
        << lines;
    EXPECT_EQ(Send("GET", "/metrics").status, 404);
    relay_.reset();
  }
  // Readiness is served on the main port and works without a metrics listener.
  Start("");
  EXPECT_EQ(Send("GET", "/ready").status, 200);
}

}  // namespace
}  // namespace relay::testing
