#include "upstream/curl_engine.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <charconv>
#include <optional>
#include <utility>

#include "http/headers.h"
#include "upstream/call_errors.h"
#include "upstream/gzip_decoder.h"
#include "upstream/redirect_policy.h"

namespace relay::upstream {
namespace {

enum Abort { kNotAborted = 0, kCanceled = 1, kTimedOut = 2 };

// A redirect's own body is read and dropped up to this size so that the connection stays usable;
// past it the connection is given up instead.
constexpr size_t kMaxDrainedRedirectBody = 64 * 1024;
constexpr size_t kMaxIdleEasies = 16;
// Reply buffers from this size on are backed by huge pages where the kernel offers them on
// request: filling a 50 MB buffer otherwise costs one page fault per 4 KB, more than the copy.
constexpr size_t kHugePageBody = size_t{8} << 20;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

void AdviseHugePages(std::string& buffer) {
  if (buffer.capacity() < kHugePageBody) return;
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + buffer.capacity()) & ~(kHugePage - 1);
  // Advice only: where it is refused, the buffer simply keeps small pages.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

Error AbortError(int reason) {
  return reason == kTimedOut ? DeadlineExceededError() : CanceledError();
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 404 Not Found", "HTTP/2 200": the code, or 0.
int ParseStatusCode(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view rest = TrimBlanks(line.substr(space + 1));
  int code = 0;
  auto [end, ec] =
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), code);
  if (ec != std::errc() || end != rest.data() + 3) return 0;
  return code;
}

std::optional<uint64_t> ParseLength(std::string_view text) {
  text = TrimBlanks(text);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

class CallState final : public CancelHook, public std::enable_shared_from_this<CallState> {
 public:
  CallState(const asio::strand<asio::io_context::executor_type>& strand,
            std::weak_ptr<CurlEngine> engine)
      : deadline(strand), engine_(std::move(engine)) {}

  void Cancel() override {
    if (auto engine = engine_.lock()) engine->Cancel(weak_from_this());
  }

  asio::steady_timer deadline;
  int abort = kNotAborted;
  CurlEngine::Transfer* active = nullptr;  // the transfer in progress

 private:
  std::weak_ptr<CurlEngine> engine_;
};

CancelHook& CurlEngine::CancelHookOf(CallState& call) { return call; }

struct CurlEngine::SocketWatch {
  SocketWatch(const asio::strand<asio::io_context::executor_type>& strand, curl_socket_t s)
      : fd(s), descriptor(strand) {}
  ~SocketWatch() { Release(); }
  // Stops watching without closing: the socket belongs to curl.
  void Release() {
    removed = true;
    if (descriptor.is_open()) descriptor.release();
  }

  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

struct CurlEngine::Transfer {
  CURL* easy = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list{nullptr,
                                                                          &curl_slist_free_all};
  std::shared_ptr<CallState> call;
  // Only ever constructed in place: the handler type's move assignment is not usable in this
  // version of Asio.
  std::optional<Completion> done;
  char error_buffer[CURL_ERROR_SIZE] = {};

  uint64_t max_body_bytes = 0;
  bool head = false;
  bool asked_gzip = false;
  bool uploading = false;  // sends a non-empty body
  // Transfers whose reply is complete, for the engine to look at after curl returns.
  std::vector<CURL*>* settled = nullptr;

  // The reply as it arrives.
  int status = 0;
  HeaderList headers;
  bool last_header_kept = false;  // for folded continuation lines
  bool header_complete = false;
  bool redirect = false;
  bool decoding = false;
  std::unique_ptr<GzipDecoder> gzip;
  std::string body;
  size_t drained = 0;
  std::optional<uint64_t> expected_bytes;  // the reply's Content-Length, as it is on the wire
  uint64_t received_bytes = 0;
  bool noted_settled = false;
  std::string local_failure;  // set by our callbacks, which then stop the transfer
  Error::Code local_code = Error::Code::kGeneric;

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  bool HeaderComplete();
  void NoteReceived(size_t bytes);
  ExchangeResult TakeResult(CURLcode rc);
};

size_t CurlEngine::Transfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * count;
  if (t->header_complete) return len;  // trailers are not reply headers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an informational reply ended, or this is the first.
    t->status = ParseStatusCode(line);
    t->headers.clear();
    t->last_header_kept = false;
    return len;
  }
  if (line.empty()) {
    if (t->status >= 200 && !t->HeaderComplete()) return 0;
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (t->last_header_kept && !t->headers.empty()) {
      std::string& value = t->headers.back().second;
      std::string_view more = TrimBlanks(line);
      if (!value.empty() && !more.empty()) value.push_back(' ');
      value.append(more);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = http::CanonicalHeaderName(TrimBlanks(line.substr(0, colon)));
  // One value per name: the first line's.
  t->last_header_kept = std::none_of(t->headers.begin(), t->headers.end(), [&](const auto& h) {
    return http::EqualsIgnoreCase(h.first, name);
  });
  if (t->last_header_kept) {
    t->headers.emplace_back(std::move(name), std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return len;
}

bool CurlEngine::Transfer::HeaderComplete() {
  header_complete = true;
  const bool has_body = !head && status != 204 && status != 304;
  expected_bytes = has_body ? ParseLength(FindHeader(headers, "Content-Length")) : uint64_t{0};
  NoteReceived(0);
  if (IsFollowedRedirect(status) && !FindHeader(headers, "Location").empty()) {
    redirect = true;
    return true;
  }
  if (asked_gzip && http::EqualsIgnoreCase(FindHeader(headers, "Content-Encoding"), "gzip")) {
    decoding = true;
    gzip = std::make_unique<GzipDecoder>();
    std::erase_if(headers, [](const auto& h) {
      return http::EqualsIgnoreCase(h.first, "Content-Encoding") ||
             http::EqualsIgnoreCase(h.first, "Content-Length");
    });
    return true;
  }
  if (has_body && expected_bytes) {
    if (*expected_bytes > max_body_bytes) {
      local_failure = BodyLimitCause(max_body_bytes);
      local_code = Error::Code::kBodyTooLarge;
      return false;
    }
    body.reserve(static_cast<size_t>(*expected_bytes));
    AdviseHugePages(body);
  }
  return true;
}

// curl (7.88) does not end an HTTP/2 transfer whose reply is complete while its upload is still
// going, as when a server answers early and resets the stream; it spins instead. The engine ends
// such a transfer itself once the reply's length shows it has all of it.
void CurlEngine::Transfer::NoteReceived(size_t bytes) {
  received_bytes += bytes;
  if (uploading && !noted_settled && expected_bytes && received_bytes >= *expected_bytes) {
    noted_settled = true;
    settled->push_back(easy);
  }
}

size_t CurlEngine::Transfer::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * count;
  t->NoteReceived(len);
  if (t->redirect) {
    t->drained += len;
    if (t->drained > kMaxDrainedRedirectBody) return CURL_WRITEFUNC_ERROR;
    return len;
  }
  if (t->decoding) {
    bool over_limit = false;
    std::string cause =
        t->gzip->Feed(std::string_view(data, len), t->body, t->max_body_bytes, over_limit);
    if (over_limit) {
      t->local_failure = BodyLimitCause(t->max_body_bytes);
      t->local_code = Error::Code::kBodyTooLarge;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!cause.empty()) {
      t->local_failure = std::move(cause);
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (t->body.size() + len > t->max_body_bytes) {
    t->local_failure = BodyLimitCause(t->max_body_bytes);
    t->local_code = Error::Code::kBodyTooLarge;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, len);
  return len;
}

ExchangeResult CurlEngine::Transfer::TakeResult(CURLcode rc) {
  ExchangeResult r;
  r.header_complete = header_complete;
  r.redirect = redirect;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  if (redirect) {
    // What went wrong while dropping a redirect's body does not matter: its header is all we use.
    r.ok = true;
  } else if (!local_failure.empty()) {
    r.error = Error(std::move(local_failure), local_code);
  } else if (rc != CURLE_OK) {
    r.error = Error(error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc));
  } else if (std::string cause = decoding ? gzip->Finish() : std::string(); !cause.empty()) {
    r.error = Error(std::move(cause));
  } else {
    r.ok = true;
  }
  if (!r.ok) r.body.clear();
  return r;
}

std::shared_ptr<CurlEngine> CurlEngine::Create(asio::io_context& io, Options options) {
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)global_init;
  return std::shared_ptr<CurlEngine>(new CurlEngine(io, std::move(options)));
}

CurlEngine::CurlEngine(asio::io_context& io, Options options)
    : strand_(asio::make_strand(io)), timer_(strand_), options_(std::move(options)) {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 100L);
}

CurlEngine::~CurlEngine() {
  std::vector<CURL*> easies;
  for (auto& [easy, t] : transfers_) {
    curl_multi_remove_handle(multi_, easy);
    easies.push_back(easy);
  }
  transfers_.clear();
  for (CURL* easy : easies) curl_easy_cleanup(easy);
  // Closes the pooled connections; the socket callbacks still find their state.
  curl_multi_cleanup(multi_);
  for (CURL* easy : idle_easies_) curl_easy_cleanup(easy);
  for (auto& [fd, watch] : watches_) watch->Release();
  watches_.clear();
}

std::shared_ptr<CallState> CurlEngine::BeginCall(std::chrono::milliseconds timeout) {
  auto call = std::make_shared<CallState>(strand_, weak_from_this());
  if (timeout.count() > 0) {
    asio::defer(strand_, [weak = weak_from_this(), call, timeout] {
      call->deadline.expires_after(timeout);
      call->deadline.async_wait(
          [weak, weak_call = std::weak_ptr<CallState>(call)](boost::system::error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            auto c = weak_call.lock();
            if (self && c) self->AbortOnStrand(*c, kTimedOut);
          });
    });
  }
  return call;
}

void CurlEngine::Cancel(const std::weak_ptr<CallState>& call) {
  asio::post(strand_, [weak = weak_from_this(), call] {
    auto self = weak.lock();
    auto c = call.lock();
    if (self && c) self->AbortOnStrand(*c, kCanceled);
  });
}

void CurlEngine::EndCall(std::shared_ptr<CallState> call) {
  // The last reference goes on the strand, where the deadline timer lives.
  asio::defer(strand_, [call = std::move(call)] { call->deadline.cancel(); });
}

void CurlEngine::Start(Exchange exchange, std::shared_ptr<CallState> call, Completion done) {
  asio::defer(strand_, [weak = weak_from_this(), exchange = std::move(exchange),
                        call = std::move(call), done = std::move(done)]() mutable {
    if (auto self = weak.lock()) {
      self->StartOnStrand(std::move(exchange), std::move(call), std::move(done));
    }
  });
}

void CurlEngine::StartOnStrand(Exchange exchange, std::shared_ptr<CallState> call,
                               Completion done) {
  auto fail = [&](Error error) {
    ExchangeResult r;
    r.error = std::move(error);
    std::move(done)(std::move(r));
  };
  if (call->abort != kNotAborted) return fail(AbortError(call->abort));
  CURL* easy = TakeEasy();
  if (easy == nullptr) return fail(Error("failed to set up the transfer"));
  auto t = std::make_unique<Transfer>();
  t->easy = easy;
  t->call = std::move(call);
  t->max_body_bytes = exchange.max_body_bytes;
  t->head = exchange.method == "HEAD";
  t->asked_gzip = exchange.decode_gzip;
  t->uploading = !t->head && exchange.body != nullptr && !exchange.body->empty();
  t->settled = &settled_;
  if (!Configure(*t, exchange)) {
    ReturnEasy(easy);
    return fail(Error("failed to set up the transfer"));
  }
  if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
    ReturnEasy(easy);
    return fail(Error(curl_multi_strerror(mc)));
  }
  t->done.emplace(std::move(done));
  t->call->active = t.get();
  transfers_.emplace(easy, std::move(t));
}

bool CurlEngine::Configure(Transfer& t, const Exchange& ex) {
  CURL* e = t.easy;
  for (const std::string& line : ex.header_lines) {
    curl_slist* next = curl_slist_append(t.header_list.get(), line.c_str());
    if (next == nullptr) return false;
    if (t.header_list.get() == nullptr) t.header_list.reset(next);
  }
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK;
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_URL, ex.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_QUICK_EXIT, 1L);  // never wait for a resolver thread when a transfer ends early
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_PIPEWAIT, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 30L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  set(CURLOPT_MAXAGE_CONN, 90L);
  // Both set explicitly, so that curl's own reading of the environment never applies.
  set(CURLOPT_PROXY, ex.proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_USERAGENT, options_.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, t.header_list.get());
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(
      CURLOPT_OPENSOCKETFUNCTION,
      +[](void*, curlsocktype, curl_sockaddr* address) -> curl_socket_t {
        // Not inherited by child processes.
        int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        return fd < 0 ? CURL_SOCKET_BAD : fd;
      });
  set(CURLOPT_CLOSESOCKETFUNCTION, &CurlEngine::OnCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  // Certificates come from the store loaded at start-up, not from files read per connection.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &CurlEngine::OnSslContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  if (ex.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);  // and never a body: a reply to HEAD has none to wait for
  } else if (ex.body != nullptr) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
    set(CURLOPT_POSTFIELDS, ex.body->data());
    if (ex.method != "POST") set(CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (ex.method != "GET") set(CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  }
  return ok;
}

void CurlEngine::AbortOnStrand(CallState& call, int reason) {
  if (call.abort != kNotAborted) return;
  call.abort = reason;
  call.deadline.cancel();
  if (call.active != nullptr) CompleteAborted(call.active, reason);
}

void CurlEngine::CompleteAborted(Transfer* t, int reason) {
  ExchangeResult r = t->TakeResult(CURLE_OK);
  r.ok = false;
  // Only the final reply's header moves a failure into the body stage.
  r.header_complete = r.header_complete && !r.redirect;
  r.redirect = false;
  r.body.clear();
  r.error = AbortError(reason);
  Complete(t, std::move(r));
}

void CurlEngine::Complete(Transfer* t, ExchangeResult result) {
  CURL* easy = t->easy;
  curl_multi_remove_handle(multi_, easy);
  if (t->call->active == t) t->call->active = nullptr;
  Completion done = std::move(*t->done);
  transfers_.erase(easy);
  ReturnEasy(easy);
  std::move(done)(std::move(result));
}

void CurlEngine::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) continue;
    Transfer* t = it->second.get();
    Complete(t, t->TakeResult(rc));
  }
}

void CurlEngine::SocketAction(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  CollectDone();
  if (settled_.empty()) return;
  for (CURL* easy : std::exchange(settled_, {})) {
    auto it = transfers_.find(easy);
    // Gone: curl ended it already (its handle may even serve another transfer by now).
    if (it == transfers_.end() || !it->second->noted_settled) continue;
    Transfer* t = it->second.get();
    Complete(t, t->TakeResult(CURLE_OK));
  }
}

void CurlEngine::Arm(const std::shared_ptr<SocketWatch>& watch) {
  auto wait = [this, &watch](asio::posix::stream_descriptor::wait_type type, bool& pending,
                             int event) {
    pending = true;
    watch->descriptor.async_wait(
        type, [weak = weak_from_this(), watch, event, &pending](boost::system::error_code ec) {
          auto self = weak.lock();
          if (!self) return;
          pending = false;
          if (watch->removed || ec == asio::error::operation_aborted) return;
          self->SocketAction(watch->fd, event | (ec ? CURL_CSELECT_ERR : 0));
          if (!watch->removed) self->Arm(watch);
        });
  };
  if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
    wait(asio::posix::stream_descriptor::wait_read, watch->reading, CURL_CSELECT_IN);
  }
  if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
    wait(asio::posix::stream_descriptor::wait_write, watch->writing, CURL_CSELECT_OUT);
  }
}

void CurlEngine::Unwatch(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  it->second->Release();
  watches_.erase(it);
}

int CurlEngine::OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* engine = static_cast<CurlEngine*>(self);
  if (what == CURL_POLL_REMOVE) {
    engine->Unwatch(fd);
    return 0;
  }
  std::shared_ptr<SocketWatch>& watch = engine->watches_[fd];
  if (!watch) {
    watch = std::make_shared<SocketWatch>(engine->strand_, fd);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) {
      // Let curl see the socket as failed, from outside this callback.
      engine->watches_.erase(fd);
      asio::post(engine->strand_, [weak = engine->weak_from_this(), fd] {
        if (auto e = weak.lock()) e->SocketAction(fd, CURL_CSELECT_ERR);
      });
      return 0;
    }
  }
  watch->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  engine->Arm(watch);
  return 0;
}

// curl moves its timeout on nearly every call, and a re-armed wait costs a cancelled handler and
// a timer-descriptor update. A wait that ends too early is harmless (curl only re-computes and
// names the time left), so the pending wait is kept unless curl now wants an earlier one, and
// "now" is a deferred call on the strand rather than a timer.
int CurlEngine::OnTimer(CURLM*, long timeout_ms, void* self) {
  auto* engine = static_cast<CurlEngine*>(self);
  if (timeout_ms < 0) return 0;
  if (timeout_ms == 0) {
    if (!engine->run_now_pending_) {
      engine->run_now_pending_ = true;
      asio::defer(engine->strand_, [weak = engine->weak_from_this()] {
        if (auto e = weak.lock()) {
          e->run_now_pending_ = false;
          e->SocketAction(CURL_SOCKET_TIMEOUT, 0);
        }
      });
    }
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (engine->timer_deadline_ <= deadline) return 0;
  engine->timer_deadline_ = deadline;
  engine->timer_.expires_at(deadline);
  engine->timer_.async_wait([weak = engine->weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // replaced by an earlier one, or the engine is going away
    if (auto e = weak.lock()) {
      e->timer_deadline_ = std::chrono::steady_clock::time_point::max();
      e->SocketAction(CURL_SOCKET_TIMEOUT, 0);
    }
  });
  return 0;
}

int CurlEngine::OnCloseSocket(void* self, curl_socket_t fd) {
  // The watch goes before the descriptor number can be reused.
  static_cast<CurlEngine*>(self)->Unwatch(fd);
  return ::close(fd);
}

CURLcode CurlEngine::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  return static_cast<CurlEngine*>(self)->options_.trust.InstallInto(ssl_ctx)
             ? CURLE_OK
             : CURLE_SSL_CERTPROBLEM;
}

CURL* CurlEngine::TakeEasy() {
  if (idle_easies_.empty()) return curl_easy_init();
  CURL* easy = idle_easies_.back();
  idle_easies_.pop_back();
  curl_easy_reset(easy);
  return easy;
}

void CurlEngine::ReturnEasy(CURL* easy) {
  if (idle_easies_.size() < kMaxIdleEasies) {
    idle_easies_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

}  // namespace relay::upstream
