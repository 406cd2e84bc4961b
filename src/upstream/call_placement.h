#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace relay::upstream {

// Which io_context's connections a call runs on. Each context counts the calls that come from
// it and the calls that run on it (a call on its caller's context counts twice there), as a
// measure of the work it has. A call stays on its caller's context unless it may be spread
// and another context has clearly less work: an HTTP/2 connection from the viewer with a hundred
// calls in flight on one thread sends them to the others, while a process whose threads are
// evenly busy keeps every call at home (a hand-over to another thread costs more than it saves
// there). Safe from any thread.
class CallPlacement {
 public:
  // The place of one call: where it runs, counted until the ticket goes.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { Release(); }

    size_t from() const { return from_; }
    size_t runs_on() const { return runs_on_; }

   private:
    friend class CallPlacement;
    Ticket(CallPlacement* owner, size_t from, size_t runs_on)
        : owner_(owner), from_(from), runs_on_(runs_on) {}
    void Release();

    CallPlacement* owner_ = nullptr;
    size_t from_ = 0;
    size_t runs_on_ = 0;
  };

  explicit CallPlacement(size_t contexts);

  // A call from context `from` (< contexts); `spread`: it may run on another context.
  Ticket Place(size_t from, bool spread);
  // The work counted on `context` now (for tests).
  int load(size_t context) const { return loads_[context].value.load(std::memory_order_relaxed); }

 private:
  struct alignas(64) Load {
    std::atomic<int> value{0};
  };

  size_t count_;
  std::unique_ptr<Load[]> loads_;
  std::atomic<size_t> turn_{0};  // where the search for the least busy starts
};

}  // namespace relay::upstream
