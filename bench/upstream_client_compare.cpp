// CPU time per upstream call on one thread, against a local nginx speaking TLS + HTTP/2:
// the transport with libcurl's HTTP/2 client, the transport as the service uses it (its own
// HTTP/2 client), and that client alone (H2Connection).
//
//   build/release/bench/upstream_client_compare [CALLS] [CONCURRENCY]
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/limits.h"
#include "support/nginx.h"
#include "support/test_ca.h"
#include "upstream/curl_transport.h"
#include "upstream/h2_connection.h"
#include "upstream/parsed_url.h"
#include "upstream/trust_store.h"

using namespace relay;

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `calls` calls, `concurrency` at a time, on `io` and prints their rate and CPU cost.
// `call` makes one call and says whether it succeeded; `finish` lets `io` run out of work.
template <typename Call, typename Finish>
void Measure(const std::string& label, asio::io_context& io, int calls, int concurrency, Call call,
             Finish finish) {
  const double cpu = CpuSeconds();
  const auto wall = std::chrono::steady_clock::now();
  int started = 0, done = 0, failed = 0;
  for (int w = 0; w < concurrency; ++w) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (started < calls) {
            ++started;
            if (!co_await call()) ++failed;
            ++done;
          }
          if (done == calls) finish();
        },
        asio::detached);
  }
  io.run();
  const double cpu_used = CpuSeconds() - cpu;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  std::printf("%-36s %6d calls  %8.0f calls/s  %6.1f us CPU per call  %d failed\n", label.c_str(),
              done, done / seconds, cpu_used * 1e6 / done, failed);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int concurrency = argc > 2 ? std::atoi(argv[2]) : 64;
  testing::Nginx nginx(testing::NginxOptions{"keepalive_requests 1000000;", true});
  nginx.WriteFile("small.json", std::string(5 * 1024, 'a'));
  nginx.WriteFile("medium.json", std::string(200 * 1024, 'b'));
  std::string base = nginx.Url("/");
  const size_t colon = base.rfind(':');
  const std::string port = base.substr(colon + 1, base.find('/', colon) - colon - 1);
  const std::string authority = "127.0.0.1:" + port;

  for (const char* file : {"small.json", "medium.json"}) {
    const std::string path = std::string("/") + file;
    // The transport through libcurl alone, then as the service uses it (its own HTTP/2 client).
    for (bool own : {false, true}) {
      upstream::TransportOptions options;
      options.ca_file = testing::TestCa::Shared().ca_cert();
      options.own_http2_client = own;
      std::string label = std::string(own ? "transport, own h2 " : "transport, libcurl ") + file;
      asio::io_context measure_io(1);
      upstream::CurlTransport transport({&measure_io}, options);
      Measure(
          label, measure_io, calls, concurrency,
          [&]() -> asio::awaitable<bool> {
            upstream::Request r;
            r.url = "https://" + authority + path;
            r.headers = {{"Accept", "application/dicom+json"}, {"Accept-Encoding", "identity"}};
            upstream::CallResult out = co_await transport.Do(std::move(r));
            co_return out.ok() && out.value().status == 200;
          },
          // Idle connections keep the context busy; the transport goes once it stopped.
          [&] { measure_io.stop(); });
    }
    // nghttp2 directly: one connection.
    {
      asio::ssl::context tls(asio::ssl::context::tls_client);
      auto trust = upstream::TrustStore::Load(testing::TestCa::Shared().ca_cert());
      if (!trust.ok() || !trust->InstallInto(tls.native_handle())) return 1;
      std::shared_ptr<upstream::H2Connection> connection;
      std::string label = std::string("nghttp2 ") + file;
      asio::io_context io(1);
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto c =
                co_await upstream::H2Connection::Connect(io.get_executor(), tls, "127.0.0.1", port);
            if (c.ok()) connection = c.value();
          },
          asio::detached);
      io.run_for(std::chrono::seconds(2));
      io.restart();
      if (!connection) return 1;
      const upstream::ParsedUrl hop_url = upstream::ParseUrl("https://" + authority + path).value();
      const http::Headers hop_headers = {{"Accept", "application/dicom+json"},
                                         {"User-Agent", "dicomweb-relay/" RELAY_VERSION}};
      Measure(
          label, io, calls, concurrency,
          [&]() -> asio::awaitable<bool> {
            upstream::Hop r;
            r.method = "GET";
            r.url = &hop_url;
            r.headers = &hop_headers;
            r.max_body_bytes = http::kDefaultMaxBodyBytes;
            upstream::HopResult reply = co_await connection->Exchange(r);
            co_return (reply.ok() && reply.value().status == 200);
          },
          [&] { connection->Close(); });
    }
  }
  return 0;
}
