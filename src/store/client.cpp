#include "store/client.h"

#include <algorithm>
#include <optional>

#include "http/limits.h"
#include "http/url.h"
#include "logger/logger.h"

namespace relay::store {
namespace {

constexpr std::string_view kDefaultEndpoint = "https://healthcare.googleapis.com";

std::string_view StagePrefix(upstream::Stage stage) {
  switch (stage) {
    case upstream::Stage::kCreate:
      return "failed to create request";
    case upstream::Stage::kExchange:
      return "failed to execute request";
    case upstream::Stage::kBody:
      return "failed to read response body";
  }
  return "failed to execute request";
}

// A store call without a time-out of its own ends after an hour, the store's own limit for
// a retrieve.
constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::hours(1);

std::chrono::milliseconds RequestTimeout(int64_t seconds) {
  if (seconds <= 0) return kDefaultRequestTimeout;
  // Far beyond any real setting; keeps the conversion to milliseconds from overflowing.
  constexpr int64_t kMaxSeconds = int64_t{1} << 40;
  return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

// The whole-call limit: the time-out, shortened to what is left until `deadline`; at least one
// millisecond, since zero would mean none.
std::chrono::milliseconds CallTimeout(std::chrono::milliseconds timeout,
                                      std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline != std::chrono::steady_clock::time_point::max() && deadline - now < timeout) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    return std::max(left, std::chrono::milliseconds(1));
  }
  return timeout;
}

// Appends `text` with the bytes that cannot stand in a request line (control bytes, blanks,
// non-ASCII) percent-escaped.
void AppendLineSafe(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

// The URL as the log shows it: the base, then `path` in the escaped form the HTTPS client
// sends (a path that is not a valid escaped form is escaped whole), so that a line break or a
// NUL in a viewer's path never reaches the log raw.
void AppendLoggedUrl(std::string& out, std::string_view base, std::string_view path) {
  AppendLineSafe(out, base);
  const size_t q = path.find('?');
  const std::string_view path_part = path.substr(0, q);
  if (http::IsValidEscapedPath(path_part)) {
    out.append(path_part);
  } else if (std::optional<std::string> decoded = http::PathUnescape(path_part)) {
    out.append(http::EscapePath(*decoded));
  } else {
    AppendLineSafe(out, path_part);
  }
  if (q != std::string_view::npos) AppendLineSafe(out, path.substr(q));
}

}  // namespace

std::string DicomWebBase(const config::GoogleConfig& google) {
  std::string_view endpoint = google.api_endpoint;
  if (endpoint.empty()) endpoint = kDefaultEndpoint;
  // "https://host/" + "/v1/..." would send a path beginning with two slashes.
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  std::string url(endpoint);
  // The identifiers go in verbatim: they come from the operator's configuration.
  url.append("/v1/projects/").append(google.project_id);
  url.append("/locations/").append(google.location);
  url.append("/datasets/").append(google.dataset);
  url.append("/dicomStores/").append(google.dicom_store);
  url.append("/dicomWeb");
  return url;
}

Client::Client(auth::TokenProvider& google_auth, const config::GoogleConfig& google_config,
               upstream::Transport& transport, const ReplyOptions& reply_options,
               bool log_request_urls, const CallMetrics* call_metrics)
    : google_auth_(google_auth),
      transport_(transport),
      base_url_(DicomWebBase(google_config)),
      max_response_body_bytes_(reply_options.max_body_bytes),
      request_timeout_(RequestTimeout(google_config.request_timeout_seconds)),
      log_request_urls_(log_request_urls),
      call_metrics_(call_metrics) {
  if (reply_options.stream_threshold_bytes > 0) {
    stream_ = upstream::StreamOptions{reply_options.stream_threshold_bytes,
                                      std::max<size_t>(reply_options.stream_buffer_bytes, 1)};
    // Held replies never exceed the threshold, so a streamed body may be left unbounded.
    if (max_response_body_bytes_ == 0) max_response_body_bytes_ = UINT64_MAX;
  } else if (max_response_body_bytes_ == 0) {
    max_response_body_bytes_ = http::kDefaultMaxBodyBytes;
  }
}

std::string Client::Url(std::string_view path) const {
  std::string url;
  url.reserve(base_url_.size() + 1 + path.size());
  url.append(base_url_);
  if (!path.empty() && path.front() != '/') url.push_back('/');
  url.append(path);
  return url;
}

asio::awaitable<Result<Response>> Client::ForwardRequest(
    asio::cancellation_slot ctx, std::chrono::steady_clock::time_point deadline,
    std::string_view method, std::string_view path, http::Headers headers, Body body,
    Placement placement) const {
  CallRecord record(call_metrics_);
  Result<std::string> token = co_await google_auth_.GetAccessToken();
  if (!token.ok()) {
    record.Fail(CallMetrics::Failure::kToken);
    co_return token.error().Wrap("failed to get access token");
  }

  upstream::Request request;
  request.url = Url(path);

  if (log_request_urls_) {
    std::string trace;
    trace.reserve(16 + request.url.size() + 1);
    trace.append("Requesting URL: ");
    AppendLoggedUrl(trace, std::string_view(request.url).substr(0, base_url_.size()),
                    std::string_view(request.url).substr(base_url_.size()));
    trace.push_back('\n');
    log::WriteStdoutLine(trace);
  }

  if (!method.empty()) request.method.assign(method);
  request.body = std::move(body.bytes);
  request.body_source = std::move(body.source);
  request.max_body_bytes = max_response_body_bytes_;
  request.stream = stream_;
  request.spread = placement == Placement::kSpread;
  request.timeout = CallTimeout(request_timeout_, deadline);
  // The transport derives Host and Content-Length itself anyway.
  headers.Remove("Host");
  headers.Remove("Content-Length");
  std::string authorization;
  authorization.reserve(7 + token->size());
  authorization.append("Bearer ").append(*token);
  headers.reserve(headers.size() + 1);
  headers.Set(http::HeaderField{"Authorization", std::move(authorization)});
  request.headers = std::move(headers);

  upstream::CallResult outcome = co_await transport_.Do(std::move(request), ctx);
  if (!outcome.ok()) {
    record.Fail(CallMetrics::FailureAt(outcome.error().stage));
    co_return outcome.error().error.Wrap(StagePrefix(outcome.error().stage));
  }
  co_return std::move(outcome.value());
}

Client NewClient(auth::TokenProvider& google_auth, const config::GoogleConfig& google_config,
                 upstream::Transport& transport, uint64_t max_response_body_bytes) {
  return Client(google_auth, google_config, transport,
                ReplyOptions{.max_body_bytes = max_response_body_bytes});
}

Client NewClient(auth::TokenProvider& google_auth, const config::GoogleConfig& google_config,
                 upstream::Transport& transport, const ReplyOptions& reply_options,
                 bool log_request_urls, const CallMetrics* call_metrics) {
  return Client(google_auth, google_config, transport, reply_options, log_request_urls,
                call_metrics);
}

}  // namespace relay::store
