/*
 * Hands body pieces from a producer to a consumer that pulls them, buffering what comes before it
 * is asked for. Push, End and Fail change the state and complete a parked pull; Initiate answers a
 * pull at once or parks it in waiter_. TakeLocked decides for all of them what a pull gets. State
 * changes happen under mutex_, while handlers and producer hooks are posted after it is released.
 */
#include "upstream/body_stream.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include "upstream/call_errors.h"

namespace relay::upstream {

void BodyStream::Attach(Producer producer) {
  std::lock_guard lock(mutex_);
  producer_ = std::move(producer);
}

// The limit is a threshold, not a cap: with a limit of 100 and 90 bytes held, a piece of 20 is
// kept whole and false asks the producer to pause. False also means the piece was refused because
// the body is over.
bool BodyStream::Push(std::string_view piece) {
  std::optional<Waiter> waiter;
  std::optional<Piece> piece_out;
  bool resume = false;
  bool room = false;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_ || ended_ || error_) return false;
    buffer_.append(piece);
    peak_ = std::max(peak_, buffer_.size());
    room = buffer_.size() < max_buffered_;
    if (!room) paused_ = true;
    // An empty piece must not complete the pull: TakeLocked would have nothing to give, and the
    // waiter would be used up.
    if (waiter_ && !buffer_.empty()) {
      waiter = std::move(waiter_);
      waiter_.reset();
      piece_out = TakeLocked(resume);
      room = true;
    }
  }
  // The engine is reading on right now: no need to wake it.
  if (waiter) Deliver(std::move(*waiter), std::move(*piece_out));
  return room;
}

// Bytes still buffered are handed out before the end. The first of End and Fail decides; later
// calls do nothing.
void BodyStream::End() {
  std::optional<Waiter> waiter;
  std::optional<Piece> piece;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || error_) return;
    ended_ = true;
    if (waiter_) {
      waiter = std::move(waiter_);
      waiter_.reset();
      piece = TakeLocked(resume);
    }
  }
  if (waiter) Deliver(std::move(*waiter), std::move(*piece));
}

void BodyStream::Fail(Error error) {
  std::optional<Waiter> waiter;
  std::optional<Piece> piece;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || error_) return;
    error_ = std::move(error);
    if (waiter_) {
      waiter = std::move(waiter_);
      waiter_.reset();
      piece = TakeLocked(resume);
    }
  }
  if (waiter) Deliver(std::move(*waiter), std::move(*piece));
}

// Called with mutex_ held. nullopt means the pull has to wait; a Piece holding an empty optional
// is the end, and further pulls get it again.
std::optional<BodyStream::Piece> BodyStream::TakeLocked(bool& resume) {
  // An error cuts the body at once: what was buffered before it is not worth handing on.
  if (error_) return Piece(*error_);
  if (abandoned_) return Piece(CanceledError());
  if (!buffer_.empty()) {
    std::string out;
    out.swap(buffer_);
    // The next piece is likely as large: one allocation for it rather than a regrowing one.
    buffer_.reserve(std::min(out.size(), max_buffered_));
    // Clearing paused_ as it is read yields one resume for each pause, however many pulls follow.
    resume = std::exchange(paused_, false);
    return Piece(std::optional<std::string>(std::move(out)));
  }
  if (ended_) return Piece(std::optional<std::string>());
  return std::nullopt;
}

void BodyStream::Initiate(Waiter pull) {
  std::optional<Piece> piece;
  bool resume = false;
  std::function<void()> resume_hook;
  {
    std::lock_guard lock(mutex_);
    piece = TakeLocked(resume);
    if (!piece) {
      auto slot = asio::get_associated_cancellation_slot(pull.handler);
      if (slot.is_connected()) {
        // The weak pointer keeps a pending cancellation from holding the stream alive.
        slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
          if (type == asio::cancellation_type::none) return;
          if (auto self = weak.lock()) self->Abandon(/*from_slot=*/true);
        });
      }
      // There is one place for a waiter, so a new pull may start only after the previous one has
      // completed.
      waiter_.emplace(std::move(pull));
      return;
    }
    if (resume) resume_hook = producer_.resume;
  }
  Post(resume_hook);
  Deliver(std::move(pull), std::move(*piece));
}

// Only the first call acts. From then on Push returns false and pulls get the canceled error,
// unless the body had already failed with its own.
void BodyStream::Abandon(bool from_slot) {
  std::optional<Waiter> waiter;
  std::function<void()> cancel_hook;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
    abandoned_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (waiter_) {
      waiter = std::move(waiter_);
      waiter_.reset();
    }
    // A body that ended needs nothing stopped.
    if (!ended_ && !error_) cancel_hook = producer_.cancel;
  }
  Post(cancel_hook);
  if (waiter) Deliver(std::move(*waiter), Piece(CanceledError()), !from_slot);
}

void BodyStream::Deliver(Waiter waiter, Piece piece, bool clear_slot) {
  // Never from within the slot's own handler, which clearing would destroy as it runs.
  auto slot = asio::get_associated_cancellation_slot(waiter.handler);
  if (clear_slot && slot.is_connected()) slot.clear();
  // Posting keeps the handler from running inside the caller, so it may start the next pull
  // without nesting.
  asio::post(waiter.executor, [h = std::move(waiter.handler), p = std::move(piece)]() mutable {
    std::move(h)(std::move(p));
  });
}

void BodyStream::Post(const std::function<void()>& hook) {
  if (!hook || !producer_.executor) return;
  asio::post(producer_.executor, hook);
}

size_t BodyStream::buffered() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

// The peak is taken in Push before a waiter empties the buffer, so it also counts pieces passed
// straight on.
size_t BodyStream::peak_buffered() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace relay::upstream
