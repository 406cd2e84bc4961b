/*
 * Joins two executors so that an upload is read from the viewer while it is being sent to the
 * store. ForwardWithUpload runs the pump and the store call side by side; the pump appends to a
 * buffer under a mutex and Pull drains it. A side that must wait leaves a note, a flag for the
 * pump and a callback for the engine, which the other side clears. Callbacks run after the mutex
 * is released, so one that pulls at once does not block on it.
 */
#include "api/handlers/upload_relay.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

// GCC 12 mistakes Asio's coroutine-frame allocator pair for a mismatch in large frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay::api::handlers {
namespace {

constexpr std::string_view kAbandoned = "request body abandoned";

// The strings and `upload` are taken by value so that they live in the coroutine's frame; `client`
// must outlive the call.
asio::awaitable<Result<store::Response>> CallThenStop(const store::Client& client,
                                                      std::shared_ptr<UploadRelay> upload,
                                                      asio::cancellation_slot ctx,
                                                      std::string method, std::string path,
                                                      http::Headers headers) {
  Result<store::Response> result =
      co_await client.ForwardRequest(ctx, std::chrono::steady_clock::time_point::max(), method,
                                     path, std::move(headers), store::Body(upload));
  // Needed after a failed call too: a pump waiting for room that no pull will make would never
  // return, nor would ForwardWithUpload.
  upload->Stop();
  co_return result;
}

}  // namespace

asio::awaitable<Result<store::Response>> ForwardWithUpload(
    const store::Client& client, std::shared_ptr<UploadRelay> upload, server::BodySource& source,
    asio::cancellation_slot ctx, std::string method, std::string path, http::Headers headers) {
  using namespace asio::experimental::awaitable_operators;
  // `&&` waits for both and yields the call's result, as Pump returns nothing. It would cancel one
  // side if the other threw, but read errors are kept in the relay instead.
  co_return co_await (upload->Pump(source) && CallThenStop(client, upload, ctx, std::move(method),
                                                           std::move(path), std::move(headers)));
}

// A bound of 0 becomes 1; otherwise the pump would take an empty buffer for a full one and wait
// forever.
UploadRelay::UploadRelay(std::optional<uint64_t> length, size_t max_buffered,
                         const asio::any_io_executor& executor)
    : length_(length),
      max_buffered_(std::max<size_t>(max_buffered, 1)),
      executor_(executor),
      room_(executor) {}

upstream::BodySource::Pulled UploadRelay::Pull(std::span<char> out, std::function<void()> wake) {
  Pulled pulled;
  bool make_room = false;
  {
    std::lock_guard lock(mutex_);
    const size_t available = buffer_.size() - taken_;
    // Buffered bytes go out before an error or the end, so what was read ahead of a failure is not
    // lost.
    if (available > 0) {
      pulled.size = std::min(available, out.size());
      std::memcpy(out.data(), buffer_.data() + taken_, pulled.size);
      taken_ += pulled.size;
      if (taken_ == buffer_.size()) {
        buffer_.clear();
        taken_ = 0;
      }
      // The end is told with the last bytes: 5 left and space for 8 gives size 5 and the end; with
      // space for 3 it waits for a later pull.
      pulled.end = end_ && buffer_.size() == taken_;
      if (pump_waiting_ && buffer_.size() - taken_ < max_buffered_) {
        // Cleared here so that further pulls do not post a second wake-up for the same wait.
        pump_waiting_ = false;
        make_room = true;
      }
    } else if (error_) {
      pulled.error = error_->message();
    } else if (end_) {
      pulled.end = true;
    } else {
      wake_ = std::move(wake);
    }
  }
  if (make_room) MakeRoom();
  return pulled;
}

void UploadRelay::MakeRoom() {
  // The timer belongs to the pump's executor; the pull runs on the engine's.
  asio::post(executor_, [self = shared_from_this()] { self->room_.cancel(); });
}

asio::awaitable<void> UploadRelay::Pump(server::BodySource& source) {
  // Kept alive by the pump itself: a posted MakeRoom may still be on its way.
  const std::shared_ptr<UploadRelay> self = shared_from_this();
  source_ = &source;
  // Clears the pointer on each way out, so a later Stop does not reach a source that is no longer
  // being read.
  struct Detach {
    UploadRelay& relay;
    ~Detach() { relay.source_ = nullptr; }
  } detach{*this};
  for (;;) {
    bool wait = false;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) co_return;
      // Only unread bytes count, and a piece is added whole: with a bound of 10 and 9 unread, a
      // piece of 4 makes 13.
      if (buffer_.size() - taken_ >= max_buffered_) {
        pump_waiting_ = true;
        wait = true;
      }
    }
    if (wait) {
      room_.expires_at(asio::steady_timer::time_point::max());
      // Cancelling the timer is the wake-up, so as_tuple takes the error as a value instead of
      // throwing; the loop then checks again.
      co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    Result<std::string> piece = co_await source.Next();
    std::function<void()> wake;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) co_return;
      if (!piece.ok()) {
        error_ = piece.error();
        viewer_error_ = piece.error();
        done = true;
      } else if (piece->empty()) {
        end_ = true;
        done = true;
      } else {
        // Spent bytes are erased only once they are half the buffer, so no more is moved than was
        // pulled: 60 of 100 taken moves 40, while 40 taken moves none.
        if (taken_ > 0 && taken_ >= buffer_.size() / 2) {
          buffer_.erase(0, taken_);
          taken_ = 0;
        }
        buffer_.append(*piece);
      }
      wake = std::move(wake_);
      // A moved-from std::function has an unspecified state, so it is emptied explicitly.
      wake_ = nullptr;
    }
    if (wake) wake();
    if (done) co_return;
  }
}

void UploadRelay::Stop() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // A body that already ended or failed keeps that outcome.
    if (!end_ && !error_) error_ = Error(std::string(kAbandoned), Error::Code::kCanceled);
    wake = std::move(wake_);
    wake_ = nullptr;
    pump_waiting_ = false;
  }
  room_.cancel();
  if (source_ != nullptr) source_->Stop();
  if (wake) wake();
}

std::optional<Error> UploadRelay::failure() const {
  std::lock_guard lock(mutex_);
  return viewer_error_;
}

}  // namespace relay::api::handlers
