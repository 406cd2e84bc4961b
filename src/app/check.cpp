#include "app/check.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/check_report.h"
#include "app/credential_text.h"
#include "app/io_threads.h"
#include "app/texts.h"
#include "auth/google_client.h"
#include "common/duration_text.h"
#include "config/config.h"
#include "config/file_search.h"
#include "store/client.h"
#include "upstream/curl_transport.h"

namespace relay::app {
namespace {

using namespace std::chrono_literals;

// Bounds of the two network steps. The wait for each is a little longer, so that the step's own
// time-out, whose message names the cause, ends it first.
constexpr std::chrono::milliseconds kTokenBound = 30s;
constexpr std::chrono::milliseconds kStoreBound = 30s;
constexpr std::chrono::milliseconds kWaitMargin = 5s;
// In the order they run and are printed.
constexpr std::string_view kSteps[] = {texts::kStepConfiguration, texts::kStepStoreUrl,
                                       texts::kStepHttpsClient,   texts::kStepCredentials,
                                       texts::kStepToken,         texts::kStepStoreReply};
// One cheap search: at most one study.
constexpr std::string_view kSearchPath = "/studies?limit=1";

// The file config::Load read: it searches the same directories in the same order.
std::string ConfigFileInUse() {
  Result<std::string> cwd = config::WorkingDirectory();
  if (!cwd.ok()) return {};
  return config::FindConfigFile(config::SearchDirectories(*cwd)).value_or("");
}

template <typename T>
asio::awaitable<void> Deliver(asio::awaitable<T> work, std::shared_ptr<std::promise<T>> promise) {
  try {
    promise->set_value(co_await std::move(work));
  } catch (const std::exception& e) {
    promise->set_value(Error(e.what()));
  }
}

// Runs `work` on `io`, whose thread is the check's own, and waits on the calling thread at
// most `bound` for its result; nullopt when it did not come.
template <typename T>
std::optional<T> RunOn(asio::io_context& io, asio::awaitable<T> work,
                       std::chrono::milliseconds bound) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  asio::co_spawn(io, Deliver(std::move(work), std::move(promise)), asio::detached);
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// A step that did not end within its wait: the work in flight cannot be stopped from here, so
// the check ends the process rather than wait for it.
[[noreturn]] void GiveUp(CheckReport& report, std::chrono::milliseconds bound) {
  report.Failed(std::string(texts::kNoAnswerWithin).append(DurationText(bound)));
  (void)report.Finish();
  ::_exit(1);
}

// "<message> (<field>=<value>, ...)", as the service's warn record would say it.
std::string WarningText(const config::Warning& warning) {
  std::string text(warning.message);
  for (size_t i = 0; i < warning.fields.size(); ++i) {
    text.append(i == 0 ? " (" : ", ");
    text.append(warning.fields[i].first).append("=").append(warning.fields[i].second);
  }
  if (!warning.fields.empty()) text.append(")");
  return text;
}

std::string ReplyDetail(const store::Response& reply) {
  std::string detail = reply.status_text;
  if (reply.status / 100 != 2 && !reply.body.empty()) {
    detail.append(": ").append(ReplyExcerpt(reply.body));
  }
  return detail;
}

// From the HTTPS client on: the steps that need the I/O thread.
int CheckNetworkSteps(const config::Config& cfg, CheckReport& report) {
  IoThreads io_threads(1);  // declared first: outlives everything that queues work on it
  asio::io_context& io = *io_threads.contexts().front();
  std::unique_ptr<upstream::CurlTransport> transport;
  try {
    transport = std::make_unique<upstream::CurlTransport>(
        io_threads.contexts(), upstream::TransportOptions{.ca_file = cfg.google.ca_file});
  } catch (const std::exception& e) {
    report.Failed(e.what());
    return report.Finish();
  }
  report.Passed(cfg.google.ca_file.empty()
                    ? std::string(texts::kSystemRoots)
                    : std::string(texts::kSystemRootsAnd).append(cfg.google.ca_file));

  auth::GoogleClientOptions token_options;
  token_options.token_request_timeout = kTokenBound;
  // On this thread, not the I/O thread: a look at the metadata server waits (bounded) for it.
  auto google_auth =
      auth::NewGoogleClientFor(cfg.google.credentials_source, cfg.google.credentials_path,
                               *transport, std::move(token_options));
  if (!google_auth.ok()) {
    report.Failed(
        CredentialSourceText(cfg.google).append(": ").append(google_auth.error().message()));
    return report.Finish();
  }
  report.Passed(CredentialText((*google_auth)->Describe(), cfg.google));
  const store::Client client =
      store::NewClient(**google_auth, cfg.google, *transport,
                       cfg.server.max_response_body_bytes > 0
                           ? static_cast<uint64_t>(cfg.server.max_response_body_bytes)
                           : 0);

  io_threads.Start();
  // Destroyed first: the thread stops before the clients and the transport go.
  struct StopThreads {
    IoThreads& threads;
    ~StopThreads() { threads.Stop(); }
  } stop_threads{io_threads};

  std::optional<Result<std::string>> token =
      RunOn(io, (*google_auth)->GetAccessToken(), kTokenBound + kWaitMargin);
  if (!token) GiveUp(report, kTokenBound + kWaitMargin);
  if (!token->ok()) {
    report.Failed(token->error().message());
    return report.Finish();
  }
  report.Passed(texts::kTokenObtained);

  // The same call as a viewer's search through the service, the cached token included.
  std::optional<Result<store::Response>> reply = RunOn(
      io,
      client.ForwardRequest({}, std::chrono::steady_clock::now() + kStoreBound, "GET", kSearchPath,
                            http::Headers{{"Accept", "application/dicom+json"}}, {}),
      kStoreBound + kWaitMargin);
  if (!reply) GiveUp(report, kStoreBound + kWaitMargin);
  if (!reply->ok()) {
    report.Failed(reply->error().message());
  } else if ((*reply)->status / 100 != 2) {
    report.Failed(ReplyDetail(**reply));
  } else {
    report.Passed(ReplyDetail(**reply));
  }
  return report.Finish();
}

}  // namespace

int RunCheck() {
  CheckReport report(kSteps);
  Result<config::Config> cfg = config::Load();
  if (!cfg.ok()) {
    report.Failed(cfg.error().message());
    return report.Finish();
  }
  report.Passed(ConfigFileInUse());
  for (const config::Warning& warning : cfg->warnings) report.Warning(WarningText(warning));
  report.Passed(store::DicomWebBase(cfg->google));
  return CheckNetworkSteps(*cfg, report);
}

}  // namespace relay::app
