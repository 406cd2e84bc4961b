#pragma once

#include <chrono>
#include <memory>

#include "auth/token.h"
#include "common/asio.h"
#include "common/error.h"
#include "upstream/transport.h"

namespace relay::auth {

// Lets the bound on a token request stop the work it has in flight. Used only on the strand the
// request runs on.
class FetchAbort {
 public:
  asio::cancellation_slot slot() { return signal_.slot(); }
  bool aborted() const { return aborted_; }
  void Abort() {
    aborted_ = true;
    signal_.emit(asio::cancellation_type::all);
  }

 private:
  asio::cancellation_signal signal_;
  bool aborted_ = false;
};

// What one token request needs from its surroundings.
struct FetchContext {
  upstream::Transport* transport = nullptr;
  WallClock now;
  // Whole-call limit handed to every HTTPS call of the request.
  std::chrono::milliseconds call_timeout{30000};
  std::shared_ptr<FetchAbort> abort;
};

// One credential kind's way of obtaining a fresh token. Fetch may run on any strand; a source
// that holds mutable state guards it, since a request abandoned at its time bound can still be
// finishing while the next one starts.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual asio::awaitable<Result<Token>> Fetch(FetchContext ctx) = 0;
};

}  // namespace relay::auth
