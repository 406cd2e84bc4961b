#include "upstream/curl_engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>
#include <utility>

#include "http/headers.h"
#include "upstream/call_errors.h"
#include "upstream/hop_limits.h"
#include "upstream/redirect_policy.h"
#include "upstream/reply_assembler.h"
#include "upstream/threshold_sink.h"

namespace relay::upstream {
namespace {

enum Abort { kNotAborted = 0, kCanceled = 1, kTimedOut = 2 };

constexpr size_t kMaxIdleEasies = 16;

Error AbortError(int reason) {
  return reason == kTimedOut ? DeadlineExceededError() : CanceledError();
}

// "HTTP/1.1 404 Not Found", "HTTP/2 200": the code's text.
std::string_view StatusCodeText(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view rest = http::TrimBlanks(line.substr(space + 1));
  return rest.substr(0, rest.find(' '));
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

  bool uploading = false;  // sends a non-empty body
  // Transfers whose reply is complete, for the engine to look at after curl returns.
  std::vector<CURL*>* settled = nullptr;

  // The reply as it arrives.
  HeldBody held;
  std::unique_ptr<ThresholdSink> threshold;  // for a call that may stream its reply
  ReplyAssembler assembler;
  uint64_t received_bytes = 0;  // of the body, as it is on the wire
  bool noted_settled = false;
  std::optional<Error> local_failure;  // set by our callbacks, which then stop the transfer
  // A streamed reply: the exchange completed with its head and stream, the transfer goes on,
  // paused while the stream's buffer is full.
  CurlEngine* engine = nullptr;
  BodySource* source = nullptr;  // a request body sent as it comes
  bool handed_over = false;
  bool paused = false;
  // What the stream's hooks find the transfer by: gone with it.
  std::shared_ptr<Transfer*> self_ref = std::make_shared<Transfer*>(this);

  Transfer(ReplyAssembler::Options options, const StreamOptions* stream_options)
      : threshold(stream_options != nullptr ? std::make_unique<ThresholdSink>(*stream_options)
                                            : nullptr),
        assembler(options, threshold ? static_cast<ReplySink&>(*threshold) : held) {}
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnRead(char* buffer, size_t size, size_t count, void* self);
  void NoteReceived(size_t bytes);
  HopResult TakeResult(CURLcode rc);
  void HandOverIfStreaming();
};

void CurlEngine::Transfer::HandOverIfStreaming() {
  if (handed_over || !threshold || !threshold->streaming()) return;
  handed_over = true;
  const std::shared_ptr<BodyStream>& stream = threshold->stream();
  std::weak_ptr<CurlEngine> weak_engine = engine->weak_from_this();
  std::weak_ptr<Transfer*> weak_self = self_ref;
  stream->Attach(BodyStream::Producer{engine->strand_,
                                      [weak_engine, weak_self] {
                                        auto e = weak_engine.lock();
                                        auto t = weak_self.lock();
                                        if (e && t) e->ResumeOnStrand(*t);
                                      },
                                      [weak_engine, weak_self] {
                                        auto e = weak_engine.lock();
                                        auto t = weak_self.lock();
                                        if (e && t) e->CompleteAborted(*t, kCanceled);
                                      }});
  Completion completion = std::move(*done);
  done.reset();
  std::move(completion)(HopReply{assembler.status(), false, assembler.headers(), {}, stream});
}

size_t CurlEngine::Transfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * count;
  ReplyAssembler& reply = t->assembler;
  if (reply.head_complete()) return len;  // trailers are not reply headers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Status step;
  if (line.starts_with("HTTP/")) {
    // A new status line: an informational reply ended, or this is the first.
    step = reply.BeginHead(StatusCodeText(line));
  } else if (line.empty()) {
    step = reply.EndHead();
    if (step.ok() && reply.head_complete()) {
      t->NoteReceived(0);
      // Its length already shows the reply is large: the head goes to the caller now.
      t->HandOverIfStreaming();
    }
  } else if (line.front() == ' ' || line.front() == '\t') {
    reply.ContinueHeader(line);
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    step = reply.AddHeader(line.substr(0, colon), line.substr(colon + 1));
  }
  if (step.ok()) return len;
  t->local_failure = step.error();
  return 0;
}

// curl (7.88) does not end an HTTP/2 transfer whose reply is complete while its upload is still
// going, as when a server answers early and resets the stream; it spins instead. The engine ends
// such a transfer itself once the reply's length shows it has all of it.
void CurlEngine::Transfer::NoteReceived(size_t bytes) {
  received_bytes += bytes;
  const std::optional<uint64_t> expected = assembler.wire_length();
  if (uploading && !noted_settled && expected && received_bytes >= *expected) {
    noted_settled = true;
    settled->push_back(easy);
  }
}

size_t CurlEngine::Transfer::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * count;
  // The consumer has not taken the buffer yet: curl keeps this piece and hands it again when
  // the transfer is resumed.
  if (t->threshold && t->threshold->full()) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->NoteReceived(len);
  Status taken = t->assembler.Body(std::string_view(data, len));
  if (taken.ok()) {
    t->HandOverIfStreaming();
    return len;
  }
  // A redirect whose body is too long to drain: its head is all that is used.
  if (!t->assembler.redirect()) t->local_failure = taken.error();
  return CURL_WRITEFUNC_ERROR;
}

size_t CurlEngine::Transfer::OnRead(char* buffer, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto wake = [weak_engine = t->engine->weak_from_this(), weak_self = std::weak_ptr(t->self_ref)] {
    auto e = weak_engine.lock();
    if (!e) return;
    asio::post(e->strand_, [e, weak_self] {
      if (auto alive = weak_self.lock()) curl_easy_pause((*alive)->easy, CURLPAUSE_CONT);
    });
  };
  BodySource::Pulled pulled = t->source->Pull(std::span<char>(buffer, size * count), wake);
  if (!pulled.error.empty()) {
    t->local_failure = Error(std::move(pulled.error));
    return CURL_READFUNC_ABORT;
  }
  if (pulled.size > 0 || pulled.end) return pulled.size;
  // Nothing at hand: resumed by the source's wake-up.
  return CURL_READFUNC_PAUSE;
}

HopResult CurlEngine::Transfer::TakeResult(CURLcode rc) {
  // What went wrong while dropping a redirect's body does not matter: its head is all we use.
  if (!assembler.redirect()) {
    std::optional<Error> failure = std::move(local_failure);
    if (!failure && rc != CURLE_OK) {
      failure.emplace(error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc));
    }
    if (!failure) {
      if (Status ended = assembler.End(); !ended.ok()) failure = ended.error();
    }
    if (failure) {
      held.Clear();
      if (threshold) threshold->Fail(*failure);
      return HopFailure{std::move(*failure), assembler.head_complete()};
    }
  }
  return HopReply{assembler.status(), assembler.redirect(), assembler.TakeHeaders(),
                  threshold ? threshold->TakeHeld() : held.Take()};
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

void CurlEngine::Start(Hop hop, std::shared_ptr<CallState> call, Completion done) {
  asio::defer(strand_, [weak = weak_from_this(), hop = std::move(hop), call = std::move(call),
                        done = std::move(done)]() mutable {
    if (auto self = weak.lock()) {
      self->StartOnStrand(std::move(hop), std::move(call), std::move(done));
    }
  });
}

void CurlEngine::StartOnStrand(Hop hop, std::shared_ptr<CallState> call, Completion done) {
  auto fail = [&](Error error) { std::move(done)(HopFailure{std::move(error)}); };
  if (call->abort != kNotAborted) return fail(AbortError(call->abort));
  CURL* easy = TakeEasy();
  if (easy == nullptr) return fail(Error("failed to set up the transfer"));
  const bool head = hop.method == "HEAD";
  auto t = std::make_unique<Transfer>(
      ReplyAssembler::Options{
          .head_request = head,
          .asked_gzip = hop.decode_gzip,
          .max_body_bytes = hop.max_body_bytes,
      },
      hop.stream);
  t->easy = easy;
  t->engine = this;
  t->call = std::move(call);
  t->uploading =
      !head && (hop.body_source != nullptr || (hop.body != nullptr && !hop.body->empty()));
  if (!head) t->source = hop.body_source;
  t->settled = &settled_;
  if (!Configure(*t, hop)) {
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

bool CurlEngine::Configure(Transfer& t, const Hop& ex) {
  CURL* e = t.easy;
  for (const std::string& line : CurlHeaderLines(*ex.headers, ex.decode_gzip, ex.referer)) {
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
  const std::string url = ex.url->WireUrl();  // curl keeps a copy
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_QUICK_EXIT, 1L);  // never wait for a resolver thread when a transfer ends early
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_PIPEWAIT, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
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
  } else if (t.source != nullptr) {
    // Without a length: chunked over HTTP/1.1, DATA up to its end over HTTP/2.
    const std::optional<uint64_t> length = t.source->length();
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, length ? static_cast<curl_off_t>(*length) : curl_off_t{-1});
    set(CURLOPT_READFUNCTION, &Transfer::OnRead);
    set(CURLOPT_READDATA, static_cast<void*>(&t));
    if (ex.method != "POST") set(CURLOPT_CUSTOMREQUEST, ex.method.c_str());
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
  // Only the final reply's head moves a failure into the body stage.
  const bool in_body = t->assembler.head_complete() && !t->assembler.redirect();
  t->held.Clear();
  Error error = AbortError(reason);
  if (t->threshold) t->threshold->Fail(error);
  Complete(t, HopFailure{std::move(error), in_body});
}

void CurlEngine::ResumeOnStrand(Transfer* t) {
  if (!t->paused) return;
  t->paused = false;
  t->threshold->Resumed();
  // May hand the kept piece over at once, and pause again.
  curl_easy_pause(t->easy, CURLPAUSE_CONT);
}

void CurlEngine::Complete(Transfer* t, HopResult result) {
  CURL* easy = t->easy;
  curl_multi_remove_handle(multi_, easy);
  if (t->call->active == t) t->call->active = nullptr;
  // A streamed reply's exchange completed at its hand-over: its end went to the stream.
  std::optional<Completion> done = std::move(t->done);
  transfers_.erase(easy);
  ReturnEasy(easy);
  if (done) std::move (*done)(std::move(result));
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
