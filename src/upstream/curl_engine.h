#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "upstream/call_context.h"
#include "upstream/hop.h"
#include "upstream/request_headers.h"
#include "upstream/trust_store.h"

namespace relay::upstream {

// The per-call state on the engine's strand: the whole-call deadline and what ends the call.
class CallState;

// One curl multi handle, driven by the Asio event loop: curl's sockets and timer are waited on
// through Asio objects, and every curl call runs on one strand. The transport keeps one engine
// per I/O thread, so that upstream calls are not serialised on a single strand. Idle connections
// are kept in the multi handle and reused by later exchanges (HTTP/2 ones by many at once).
class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  struct Options {
    std::string user_agent;
    TrustStore trust;
  };

  // Must be destroyed while no thread runs the io_context's handlers (after run() returned).
  static std::shared_ptr<CurlEngine> Create(asio::io_context& io, Options options);
  ~CurlEngine();
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  // A call spans one or more exchanges. `timeout` > 0 bounds it as a whole.
  std::shared_ptr<CallState> BeginCall(std::chrono::milliseconds timeout);
  // Ends the call's exchange in progress (and any later one) with "context canceled". Safe from
  // any thread.
  void Cancel(const std::weak_ptr<CallState>& call);
  // The call's hook for its CallContext: runs Cancel.
  static CancelHook& CancelHookOf(CallState& call);
  void EndCall(std::shared_ptr<CallState> call);

  template <typename Token>
  auto AsyncExchange(Hop hop, std::shared_ptr<CallState> call, Token&& token) {
    return asio::async_initiate<Token, void(HopResult)>(
        [this](auto handler, Hop hop, std::shared_ptr<CallState> call) {
          // The caller's own cancellation (awaitable operators, parallel groups) ends the call.
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([weak = weak_from_this(),
                         weak_call = std::weak_ptr<CallState>(call)](asio::cancellation_type type) {
              if (type == asio::cancellation_type::none) return;
              if (auto self = weak.lock()) self->Cancel(weak_call);
            });
          }
          // Completion resumes the caller on its own executor, which is kept busy meanwhile.
          auto work = asio::make_work_guard(asio::get_associated_executor(handler, strand_));
          Completion done = [h = std::move(handler),
                             w = std::move(work)](HopResult result) mutable {
            auto ex = w.get_executor();
            asio::defer(ex, [h = std::move(h), r = std::move(result)]() mutable {
              auto s = asio::get_associated_cancellation_slot(h);
              if (s.is_connected()) s.clear();
              std::move(h)(std::move(r));
            });
          };
          Start(std::move(hop), std::move(call), std::move(done));
        },
        token, std::move(hop), std::move(call));
  }

 private:
  friend class CallState;
  struct Transfer;
  struct SocketWatch;
  using Completion = asio::any_completion_handler<void(HopResult)>;

  CurlEngine(asio::io_context& io, Options options);

  void Start(Hop hop, std::shared_ptr<CallState> call, Completion done);
  void StartOnStrand(Hop hop, std::shared_ptr<CallState> call, Completion done);
  void AbortOnStrand(CallState& call, int reason);
  bool Configure(Transfer& t, const Hop& hop);
  void Complete(Transfer* t, HopResult result);
  void CompleteAborted(Transfer* t, int reason);
  // The consumer of a streamed reply took its buffer: a paused transfer reads on.
  void ResumeOnStrand(Transfer* t);
  void CollectDone();
  void SocketAction(curl_socket_t fd, int events);
  void Arm(const std::shared_ptr<SocketWatch>& watch);
  void Unwatch(curl_socket_t fd);
  CURL* TakeEasy();
  void ReturnEasy(CURL* easy);

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* self);
  static int OnCloseSocket(void* self, curl_socket_t fd);
  static CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* self);

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  // When the pending wait of `timer_` ends; max() when none is pending.
  std::chrono::steady_clock::time_point timer_deadline_ =
      std::chrono::steady_clock::time_point::max();
  bool run_now_pending_ = false;  // a deferred timeout action is queued on the strand
  Options options_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> watches_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
  std::vector<CURL*> idle_easies_;
  std::vector<CURL*> settled_;
};

}  // namespace relay::upstream
