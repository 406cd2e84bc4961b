/*
 * Place adds one to the counters of the caller's context and of the chosen one, and the ticket it
 * returns subtracts both once, through a plain pointer, so the CallPlacement must outlive its
 * tickets.
 */
#include "upstream/call_placement.h"

#include <algorithm>
#include <utility>

namespace relay::upstream {

CallPlacement::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), from_(other.from_), runs_on_(other.runs_on_) {}

CallPlacement::Ticket& CallPlacement::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    from_ = other.from_;
    runs_on_ = other.runs_on_;
  }
  return *this;
}

void CallPlacement::Ticket::Release() {
  // A null owner makes a second release, or that of a moved-from ticket, do nothing.
  if (owner_ == nullptr) return;
  owner_->loads_[from_].value.fetch_sub(1, std::memory_order_relaxed);
  owner_->loads_[runs_on_].value.fetch_sub(1, std::memory_order_relaxed);
  owner_ = nullptr;
}

CallPlacement::CallPlacement(size_t contexts)
    : count_(std::max<size_t>(contexts, 1)), loads_(std::make_unique<Load[]>(count_)) {}

CallPlacement::Ticket CallPlacement::Place(size_t from, bool spread) {
  const int own = loads_[from].value.fetch_add(1, std::memory_order_relaxed) + 1;
  size_t runs_on = from;
  if (spread && count_ > 1) {
    // The least busy of the others, ties taken in turn.
    const size_t start = turn_.fetch_add(1, std::memory_order_relaxed);
    int least = 0;
    size_t best = from;
    for (size_t step = 0; step < count_; ++step) {
      const size_t i = (start + step) % count_;
      if (i == from) continue;
      const int load = loads_[i].value.load(std::memory_order_relaxed);
      // While best equals from, no candidate has been seen; the strict comparison keeps the first
      // of equals, so the moving start decides ties.
      if (best == from || load < least) {
        least = load;
        best = i;
      }
    }
    // Clearly less work only: small differences come and go with every call.
    const int margin = std::max(2, own / 8);
    // own includes this call: at 40 the margin is 5, so the other may hold at most 35; at 1 the
    // call stays.
    if (least + margin <= own) runs_on = best;
  }
  loads_[runs_on].value.fetch_add(1, std::memory_order_relaxed);
  return Ticket(this, from, runs_on);
}

}  // namespace relay::upstream
