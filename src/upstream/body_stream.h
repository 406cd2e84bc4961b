#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/error.h"

namespace relay::upstream {

// How a call may hand its reply over as a stream instead of holding it whole.
struct StreamOptions {
  // A reply whose length is at most this, or without a length that ends before this many bytes,
  // is held whole as usual; a larger one is streamed.
  uint64_t threshold = uint64_t{8} << 20;
  // At most about this many bytes of a streamed body wait for the consumer; past it the transfer
  // pauses until the consumer pulls.
  size_t max_buffered = size_t{1} << 20;
};

// The bounded pipe between the engine reading a streamed body and the consumer pulling it. The
// engine pushes pieces and pauses when Push says the buffer is full; each pull takes everything
// buffered and, when the engine had paused, asks it to read on. A consumer that gives up
// (Abandon, or cancelling a pending pull) ends the transfer at once. Safe across threads: the
// engine's hooks run on the engine's own executor.
class BodyStream : public std::enable_shared_from_this<BodyStream> {
 public:
  // A piece of the body (never empty), nothing when the body ended whole, or the error that cut
  // it.
  using Piece = Result<std::optional<std::string>>;

  // What the engine does when asked; both run on `executor`.
  struct Producer {
    asio::any_io_executor executor;
    std::function<void()> resume;  // the buffer has room again: read on
    std::function<void()> cancel;  // the consumer gave up: end the transfer
  };

  explicit BodyStream(size_t max_buffered) : max_buffered_(max_buffered) {}
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // Engine side. Attach before the stream is handed over.
  void Attach(Producer producer);
  // Appends a piece; false when the buffer has reached its bound (or the consumer left): the
  // engine stops reading until `resume`.
  bool Push(std::string_view piece);
  void End();
  void Fail(Error error);

  // Consumer side: the next piece. Cancelling the awaiting operation abandons the stream.
  template <typename Token = asio::use_awaitable_t<>>
  auto Next(Token&& token = {}) {
    return asio::async_initiate<Token, void(Piece)>(
        [this](auto handler) {
          // The pull resumes where it was awaited.
          asio::any_io_executor where = asio::get_associated_executor(handler);
          Initiate(Waiter{Handler(std::move(handler)), std::move(where)});
        },
        token);
  }
  // The consumer will pull no more: the transfer ends.
  void Abandon() { Abandon(false); }

  // For tests and metrics: bytes waiting now, and the most that ever waited.
  size_t buffered() const;
  size_t peak_buffered() const;

 private:
  using Handler = asio::any_completion_handler<void(Piece)>;
  struct Waiter {
    Handler handler;
    asio::any_io_executor executor;
  };

  void Initiate(Waiter waiter);
  // Takes what a pull gets, with the lock held; nothing when the pull must wait.
  std::optional<Piece> TakeLocked(bool& resume);
  void Abandon(bool from_slot);
  static void Deliver(Waiter waiter, Piece piece, bool clear_slot = true);
  void Post(const std::function<void()>& hook);

  const size_t max_buffered_;
  mutable std::mutex mutex_;
  std::string buffer_;
  size_t peak_ = 0;
  bool paused_ = false;  // Push said full: the engine waits for `resume`
  bool ended_ = false;
  bool abandoned_ = false;
  std::optional<Error> error_;
  std::optional<Waiter> waiter_;
  Producer producer_;
};

// The consumer's handle on a streamed body: dropping it abandons the stream.
class BodyReader {
 public:
  explicit BodyReader(std::shared_ptr<BodyStream> stream) : stream_(std::move(stream)) {}
  ~BodyReader() {
    // Only a lack of memory can make the hand-over of the cancellation fail: the transfer then
    // stays paused on its window until its connection ends.
    try {
      stream_->Abandon();
    } catch (...) {
    }
  }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  template <typename Token = asio::use_awaitable_t<>>
  auto Next(Token&& token = {}) {
    return stream_->Next(std::forward<Token>(token));
  }
  BodyStream& stream() { return *stream_; }

 private:
  std::shared_ptr<BodyStream> stream_;
};

}  // namespace relay::upstream
