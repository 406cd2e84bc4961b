/*
 * Carries a request through a libcurl engine and follows redirects itself. Do checks the method,
 * URL and headers, picks the engine of the caller's io_context, then loops: it builds an Exchange
 * for the current hop, awaits it, and either returns the outcome or works out the next hop's
 * method, body, headers and Referer. One CallState, begun with the request's timeout, spans all
 * hops and is what cancellation acts on. Failures carry a stage that tells a request never started
 * from one that broke during the exchange or in the body.
 */
#include "https/curl_transport.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "common/quote.h"
#include "http/headers.h"
#include "http/status_text.h"
#include "https/curl_engine.h"
#include "https/parsed_url.h"
#include "https/redirect_policy.h"
#include "https/request_headers.h"

namespace relay::https {
namespace {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!http::IsTokenChar(c)) return false;
  }
  return true;
}

// "Get", "Post", "Delete": how errors name the call.
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  // Starts at 1, so the first letter keeps its case: "DELETE" becomes "Delete", "get" stays "get".
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// Methods that announce an empty body with a Content-Length of 0.
bool SendsEmptyLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Ties the caller's cancellation slot to the call for as long as the call runs.
class CancelBinding {
 public:
  CancelBinding(asio::cancellation_slot slot, std::weak_ptr<CurlEngine> engine,
                std::weak_ptr<CallState> call)
      : slot_(slot) {
    // A default-constructed slot, which is what Do gets when the caller passes none, is not
    // connected and cannot take a handler.
    if (!slot_.is_connected()) return;
    slot_.assign(
        [engine = std::move(engine), call = std::move(call)](asio::cancellation_type type) {
          if (type == asio::cancellation_type::none) return;
          if (auto e = engine.lock()) e->Cancel(call);
        });
  }
  ~CancelBinding() {
    // The slot belongs to the caller and may outlive this call, so the handler is taken out again.
    if (slot_.is_connected()) slot_.clear();
  }
  CancelBinding(const CancelBinding&) = delete;
  CancelBinding& operator=(const CancelBinding&) = delete;

 private:
  asio::cancellation_slot slot_;
};

// Turns a failed load into an exception, so that trust_ can be set in the constructor's
// initializer list.
TrustStore LoadTrust(const std::string& ca_file) {
  Result<TrustStore> trust = TrustStore::Load(ca_file);
  if (!trust) throw std::runtime_error(trust.error().message());
  return std::move(trust.value());
}

}  // namespace

CurlTransport::CurlTransport(const std::vector<asio::io_context*>& contexts,
                             TransportOptions options)
    : trust_(LoadTrust(options.ca_file)) {
  // At least one engine must exist, because EngineFor falls back to the front one.
  if (contexts.empty()) throw std::invalid_argument("CurlTransport needs an io_context");
  for (asio::io_context* io : contexts) {
    engines_.emplace_back(io, CurlEngine::Create(*io, {options.user_agent, trust_}));
  }
}

CurlTransport::~CurlTransport() = default;

const ProxyConfig& CurlTransport::Proxies() {
  // Calls may arrive on several threads at once; call_once lets one read the environment while the
  // others wait. Later changes to the environment are not seen.
  std::call_once(proxies_read_, [this] { proxies_.emplace(ProxyConfig::FromEnvironment()); });
  return *proxies_;
}

const std::shared_ptr<CurlEngine>& CurlTransport::EngineFor(
    const asio::execution_context& context) const {
  // Contexts are matched by address. A caller on an unknown context gets the first engine, so its
  // exchange runs on another context than its own.
  for (const auto& [known, engine] : engines_) {
    if (known == &context) return engine;
  }
  return engines_.front().second;
}

asio::awaitable<Outcome> CurlTransport::Do(Request request, asio::cancellation_slot cancel) {
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  if (!IsToken(method)) {
    co_return Failure{Stage::kCreate, Error("invalid method " + Quote(method))};
  }
  Result<ParsedUrl> parsed = ParseUrl(request.url);
  if (!parsed) co_return Failure{Stage::kCreate, parsed.error()};

  const std::string op = ErrorOp(method);
  // Names the original method even after a redirect has changed it, since op is fixed before the
  // loop.
  auto exchange_failure = [&op](std::string_view shown_url, const Error& cause) {
    return Failure{Stage::kExchange, cause.Wrap(op + " " + Quote(shown_url))};
  };
  ParsedUrl current = std::move(parsed.value());
  if (std::string cause = CheckRequestHeaders(request.headers); !cause.empty()) {
    co_return exchange_failure(current.DisplayUrl(), Error(cause));
  }

  // Calls run on the caller's own io_context: no hand-over to another thread, and the
  // completion comes back where the caller waits.
  const std::shared_ptr<CurlEngine> engine =
      EngineFor(asio::query(co_await asio::this_coro::executor, asio::execution::context));
  // Begun once, outside the loop, so a redirect does not start a new call with a fresh timeout.
  std::shared_ptr<CallState> call = engine->BeginCall(request.timeout);
  CancelBinding binding(cancel, engine, call);
  // Ends the call on every way out, an exception or a destroyed coroutine included. Declared after
  // the binding, it is destroyed first, so the cancellation handler is still in place while the
  // call ends.
  struct CallEnd {
    CurlEngine& engine;
    std::shared_ptr<CallState>& call;
    ~CallEnd() { engine.EndCall(std::move(call)); }
  } end_call{*engine, call};

  const std::string first_host = current.Hostname();
  const bool caller_referer = !FindHeader(request.headers, "Referer").empty();
  const std::string no_body;
  HeaderList follow_up_headers;
  bool strip_sensitive = false;
  bool has_body = !request.body.empty();
  std::string hop_method = method;
  std::string referer;

  for (int n = 1;; ++n) {
    // Tested on every hop, as a Location may lead to another scheme or lack a host.
    if (current.scheme != "https" && current.scheme != "http") {
      co_return exchange_failure(current.DisplayUrl(),
                                 Error("unsupported protocol scheme " + Quote(current.scheme)));
    }
    if (current.host.empty()) {
      co_return exchange_failure(current.DisplayUrl(), Error("no Host in request URL"));
    }
    const HeaderList& headers = n == 1 ? request.headers : follow_up_headers;
    Exchange exchange;
    exchange.method = hop_method;
    exchange.url = current.WireUrl();
    if (has_body) {
      // The exchange holds only a pointer. Both request.body and no_body live in the coroutine
      // frame, so they outlast the await below.
      exchange.body = &request.body;
    } else if (SendsEmptyLength(hop_method)) {
      exchange.body = &no_body;
    }
    // One answer feeds both the header lines and the decoding, so what is asked for and what is
    // unpacked agree.
    exchange.decode_gzip = AsksForGzip(headers, hop_method);
    exchange.header_lines = CurlHeaderLines(headers, exchange.decode_gzip, referer);
    exchange.proxy =
        Proxies().ProxyFor(current.scheme, current.Hostname(), current.EffectivePort());
    exchange.max_body_bytes = request.max_body_bytes;

    ExchangeResult result =
        co_await engine->AsyncExchange(std::move(exchange), call, asio::use_awaitable);
    if (!result.ok) {
      // Once the headers of a final response are in, a failure counts as a body failure. A break
      // while reading a redirect's response is still an exchange failure, as the caller has no
      // answer yet.
      if (result.header_complete && !result.redirect) co_return Failure{Stage::kBody, result.error};
      co_return exchange_failure(current.DisplayUrl(), result.error);
    }
    // Any status that is not a redirect to follow counts as success here, 404 or 500 included.
    if (!result.redirect) {
      co_return Response{result.status, http::StatusLine(result.status), std::move(result.headers),
                         std::move(result.body)};
    }

    const std::string location(FindHeader(result.headers, "Location"));
    // Resolved against the current hop, not the first URL, so a relative Location follows the
    // chain.
    Result<ParsedUrl> next = ResolveReference(current, location);
    if (!next) {
      co_return exchange_failure(current.DisplayUrl(),
                                 Error("failed to parse Location header " + Quote(location) + ": " +
                                       next.error().message()));
    }
    // n counts the requests already sent, so the limit is met before another goes out.
    if (n >= kMaxRequests) {
      co_return exchange_failure(location, Error("stopped after 10 redirects"));
    }
    NextRequest step = AfterRedirect(result.status, hop_method);
    // Sticky: going from host A to an unrelated host B and back to A leaves the sensitive headers
    // off, because the flag is never cleared.
    if (!strip_sensitive && !IsDomainOrSubdomain(next->Hostname(), first_host)) {
      strip_sensitive = true;
    }
    // Built from the caller's headers each time, so nothing from an earlier hop accumulates.
    follow_up_headers = FollowUpHeaders(request.headers, strip_sensitive);
    referer = RefererFor(current, *next, caller_referer);
    // A body dropped by one redirect stays dropped, even if a later step would keep it.
    has_body = has_body && step.keeps_body;
    hop_method = std::move(step.method);
    // Comes last, since the Referer above needs both the old URL and the new one.
    current = std::move(next.value());
  }
}

}  // namespace relay::https
