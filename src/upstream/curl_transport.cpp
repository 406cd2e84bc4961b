#include "upstream/curl_transport.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "common/quote.h"
#include "http/headers.h"
#include "http/status_text.h"
#include "upstream/call_context.h"
#include "upstream/call_errors.h"
#include "upstream/curl_engine.h"
#include "upstream/h2_pool.h"
#include "upstream/parsed_url.h"
#include "upstream/redirect_policy.h"
#include "upstream/request_headers.h"

namespace relay::upstream {
namespace {

// "Get", "Post", "Delete": how errors name the call.
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// Methods that announce an empty body with a Content-Length of 0.
bool SendsEmptyLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

constexpr int kMaxRefusedRetries = 10;

// One hop over the HTTP/2 pool; nothing when every connection refused it unprocessed and the
// hop is left to the general client.
asio::awaitable<std::optional<HopResult>> OverHttp2(H2Pool& pool, H2Connection& connection,
                                                    const Hop& hop, CallContext& context) {
  HopResult result = co_await connection.Exchange(hop, context);
  // A refused stream was never processed: it goes out again on a fresh connection (a server
  // that ends connections after N requests refuses what came in after them). The call's
  // cancellation and deadline hold across the retries, also while a new connection is made.
  for (int attempt = 1; !result.ok() && result.error().refused && attempt < kMaxRefusedRetries;
       ++attempt) {
    std::shared_ptr<H2Connection> again =
        co_await pool.Get(hop.url->Hostname(), hop.url->EffectivePort());
    if (Status live = context.Check(); !live.ok()) co_return HopFailure{live.error()};
    if (!again) co_return std::nullopt;
    result = co_await again->Exchange(hop, context);
  }
  co_return result;
}

TrustStore LoadTrust(const std::string& ca_file) {
  Result<TrustStore> trust = TrustStore::Load(ca_file);
  if (!trust) throw std::runtime_error(trust.error().message());
  return std::move(trust.value());
}

}  // namespace

CurlTransport::CurlTransport(const std::vector<asio::io_context*>& contexts,
                             TransportOptions options)
    : user_agent_(options.user_agent),
      own_http2_client_(options.own_http2_client),
      trust_(LoadTrust(options.ca_file)),
      placement_(contexts.size()) {
  if (contexts.empty()) throw std::invalid_argument("CurlTransport needs an io_context");
  for (asio::io_context* io : contexts) {
    engines_.emplace_back(io, CurlEngine::Create(*io, {options.user_agent, trust_}));
    pools_.emplace_back(io, std::make_unique<H2Pool>(*io, trust_));
  }
}

CurlTransport::~CurlTransport() = default;

const ProxyConfig& CurlTransport::Proxies() {
  std::call_once(proxies_read_, [this] { proxies_.emplace(ProxyConfig::FromEnvironment()); });
  return *proxies_;
}

CallPlacement::Ticket CurlTransport::PlaceCall(const asio::execution_context& caller, bool spread) {
  for (size_t i = 0; i < engines_.size(); ++i) {
    if (engines_[i].first == &caller) return placement_.Place(i, spread);
  }
  // A caller on none of the contexts uses the first one's.
  return placement_.Place(0, false);
}

asio::awaitable<CallResult> CurlTransport::Do(Request request, asio::cancellation_slot cancel) {
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  if (!http::IsToken(method)) {
    co_return Failure{Stage::kCreate, Error("invalid method " + Quote(method))};
  }
  Result<ParsedUrl> parsed = ParseUrl(request.url);
  if (!parsed) co_return Failure{Stage::kCreate, parsed.error()};

  const std::string op = ErrorOp(method);
  auto exchange_failure = [&op](std::string_view shown_url, const Error& cause) {
    return Failure{Stage::kExchange, cause.Wrap(op + " " + Quote(shown_url))};
  };
  ParsedUrl current = std::move(parsed.value());
  if (std::string cause = CheckRequestHeaders(request.headers); !cause.empty()) {
    co_return exchange_failure(current.DisplayUrl(), Error(cause));
  }

  // Calls run on the caller's own io_context unless spread: no hand-over to another thread.
  // Either way the completion comes back where the caller waits.
  const CallPlacement::Ticket place =
      PlaceCall(asio::query(co_await asio::this_coro::executor, asio::execution::context),
                request.spread && request.body_source == nullptr);
  // Only the HTTP/2 pools take calls from other contexts: a hop that goes through libcurl uses
  // the caller's own engine.
  const std::shared_ptr<CurlEngine> engine = engines_[place.from()].second;
  H2Pool& pool = *pools_[place.runs_on()].second;
  // Holds the caller's cancellation and the deadline from the first hop to the last.
  CallContext call_context(cancel, request.timeout);
  // The engine's state for the call is made when a hop first goes through curl: calls to an
  // HTTP/2 store never need it.
  std::shared_ptr<CallState> call;
  struct CallEnd {
    CurlEngine& engine;
    std::shared_ptr<CallState>& call;
    ~CallEnd() {
      if (call) engine.EndCall(std::move(call));
    }
  } end_call{*engine, call};

  const ParsedUrl first = current;
  const bool caller_referer = !request.headers.Get("Referer").empty();
  const std::string no_body;
  http::Headers follow_up_headers;
  bool strip_sensitive = false;
  bool has_body = !request.body.empty() || request.body_source != nullptr;
  std::string hop_method = method;
  std::string referer;

  for (int n = 1;; ++n) {
    if (current.scheme != "https" && current.scheme != "http") {
      co_return exchange_failure(current.DisplayUrl(),
                                 Error("unsupported protocol scheme " + Quote(current.scheme)));
    }
    if (current.host.empty()) {
      co_return exchange_failure(current.DisplayUrl(), Error("no Host in request URL"));
    }
    const http::Headers& headers = n == 1 ? request.headers : follow_up_headers;
    Hop hop;
    hop.method = hop_method;
    hop.url = &current;
    hop.headers = &headers;
    if (has_body && request.body_source) {
      hop.body_source = request.body_source.get();
    } else if (has_body) {
      hop.body = &request.body;
    } else if (SendsEmptyLength(hop_method)) {
      hop.body = &no_body;
    }
    hop.user_agent = &user_agent_;
    hop.decode_gzip = AsksForGzip(headers, hop_method);
    hop.referer = referer;
    if (!request.direct) {
      hop.proxy = Proxies().ProxyFor(current.scheme, current.Hostname(), current.EffectivePort());
    }
    hop.max_body_bytes = request.max_body_bytes;
    if (request.stream) hop.stream = &*request.stream;

    std::shared_ptr<H2Connection> h2;
    if (own_http2_client_ && current.scheme == "https" && hop.proxy.empty()) {
      h2 = co_await pool.Get(current.Hostname(), current.EffectivePort());
    }
    if (Status live = call_context.Check(); !live.ok()) {
      co_return exchange_failure(current.DisplayUrl(), live.error());
    }
    // Separate statements: GCC 12 mishandles co_await inside a conditional expression.
    std::optional<HopResult> over_h2;
    if (h2) over_h2 = co_await OverHttp2(pool, *h2, hop, call_context);
    if (!over_h2) {
      if (!call) call = engine->BeginCall(call_context.Remaining());
      AttachedHook hook(call_context, CurlEngine::CancelHookOf(*call));
      if (!hook.attached()) co_return exchange_failure(current.DisplayUrl(), CanceledError());
      over_h2.emplace(co_await engine->AsyncExchange(std::move(hop), call, asio::use_awaitable));
    }
    HopResult& hop_result = *over_h2;
    if (!hop_result.ok()) {
      const HopFailure& failure = hop_result.error();
      if (failure.in_body) co_return Failure{Stage::kBody, failure.error};
      co_return exchange_failure(current.DisplayUrl(), failure.error);
    }
    HopReply& result = hop_result.value();
    if (!result.redirect) {
      Response response{result.status, http::StatusLine(result.status), std::move(result.headers),
                        std::move(result.body)};
      if (result.stream) response.stream = std::make_shared<BodyReader>(std::move(result.stream));
      co_return response;
    }

    const std::string location(result.headers.Get("Location"));
    Result<ParsedUrl> next = ResolveReference(current, location);
    if (!next) {
      co_return exchange_failure(current.DisplayUrl(),
                                 Error("failed to parse Location header " + Quote(location) + ": " +
                                       next.error().message()));
    }
    if (n >= kMaxRequests) {
      co_return exchange_failure(location, Error("stopped after 10 redirects"));
    }
    NextRequest step = AfterRedirect(result.status, hop_method);
    if (has_body && step.keeps_body && request.body_source) {
      // The body went as it came and cannot be sent again: the redirect is the reply.
      co_return Response{result.status, http::StatusLine(result.status), std::move(result.headers),
                         std::move(result.body)};
    }
    if (!IsSameOrigin(*next, first)) strip_sensitive = true;
    if (has_body && step.keeps_body && !BodyMayFollow(first, *next)) {
      co_return exchange_failure(
          current.DisplayUrl(),
          Error(BodyWouldLeaveOriginCause(result.status, Quote(next->DisplayUrl()))));
    }
    follow_up_headers = FollowUpHeaders(request.headers, strip_sensitive);
    referer = RefererFor(current, *next, caller_referer);
    has_body = has_body && step.keeps_body;
    hop_method = std::move(step.method);
    current = std::move(next.value());
  }
}

}  // namespace relay::upstream
