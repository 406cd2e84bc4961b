/*
 * Keeps account of open connections, per client and in total, and chooses which to evict when
 * connections or header memory run short. Admit makes an entry and returns a Ticket; through it
 * the connection reports its idle state and header size, and releasing it gives the place back.
 * Entries eligible for eviction also sit in idle_ or headers_. One mutex guards this state, but
 * evictions and the wake function run after it is released, since they may lead back into
 * Admission. A limit of zero means unlimited.
 */
#include "server/admission.h"

#include <sys/resource.h>

#include <algorithm>

namespace relay::server {

size_t DefaultMaxConnections() {
  ::rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 0;  // no bound to derive one from
  }
  const auto soft = static_cast<size_t>(limit.rlim_cur);
  const size_t reserve = std::max<size_t>(128, soft / 4);
  // Keeps a quarter of the descriptors, at least 128, for other uses: a soft limit of 1024 gives
  // 768, 256 gives 128, and 100 falls back to 16.
  return soft > reserve + 16 ? soft - reserve : 16;
}

Admission::Admission(Limits limits) : limits_(limits) {}

// True means there is room now. False means full, even if a connection was just told to close: its
// place is free only once its ticket is released, so the caller must ask again or use WaitForRoom.
bool Admission::MakeRoom() {
  std::shared_ptr<Evictable> victim;
  {
    std::lock_guard lock(mu_);
    if (limits_.max_connections == 0 || entries_.size() < limits_.max_connections) return true;
    // Oldest first; one at a time, so that no more close than are needed.
    for (auto it = idle_.begin(); it != idle_.end();) {
      Handle entry = *it;
      it = idle_.erase(it);
      entry->idle_evicting = true;
      // The connection may already be gone while its ticket is still being released; such an entry
      // is passed over and the next oldest tried.
      victim = entry->connection.lock();
      if (victim) {
        ++counters_.idle_evicted;
        break;
      }
    }
  }
  // Outside the lock: the last reference may go here, and its ticket takes the lock.
  if (victim) victim->EvictIdle();
  return false;
}

bool Admission::WaitForRoom(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // Room is checked again under the lock that stores `wake`, so a release just before this call is
  // not missed. On false, `wake` is not kept and will not be called.
  if (limits_.max_connections == 0 || entries_.size() < limits_.max_connections) return false;
  ++counters_.accept_paused;
  wake_ = std::move(wake);
  return true;
}

// Checks only the client's own limit; the total is left to MakeRoom. A refusal returns an empty
// ticket, whose methods do nothing.
Admission::Ticket Admission::Admit(const std::string& client, std::weak_ptr<Evictable> connection) {
  std::lock_guard lock(mu_);
  auto [client_it, added] = clients_.try_emplace(client, 0);
  if (limits_.max_connections_per_client != 0 &&
      client_it->second >= limits_.max_connections_per_client) {
    // No zero count is left in the map here: a count that has reached a nonzero limit belongs to a
    // client already present.
    ++counters_.client_refused;
    return {};
  }
  ++client_it->second;
  entries_.emplace_front();
  Handle entry = entries_.begin();
  entry->connection = std::move(connection);
  entry->client = client_it;
  // A running number rather than a time, so no two entries share the same age. The new entry is
  // open to idle eviction at once.
  entry->idle_since = ++idle_clock_;
  idle_.insert(entry);
  return Ticket(this, entry);
}

size_t Admission::EvictAllIdle() {
  std::vector<std::shared_ptr<Evictable>> victims;
  {
    std::lock_guard lock(mu_);
    victims.reserve(idle_.size());
    for (Handle entry : idle_) {
      entry->idle_evicting = true;
      // The strong reference keeps the connection alive until EvictIdle is called after unlocking.
      // Entries whose connection is gone are not counted.
      if (auto strong = entry->connection.lock()) victims.push_back(std::move(strong));
    }
    idle_.clear();
    counters_.pressure_idle_closed += victims.size();
  }
  for (auto& victim : victims) victim->EvictIdle();
  return victims.size();
}

size_t Admission::EvictHeadersOver(uint64_t bytes) {
  std::vector<std::shared_ptr<Evictable>> victims;
  {
    std::lock_guard lock(mu_);
    // The largest header comes first, so the loop can stop at the first that is not over: with 9,
    // 5 and 3 and a bound of 4, it takes 9 and 5.
    while (!headers_.empty() && (*headers_.begin())->header_bytes > bytes) {
      Handle largest = *headers_.begin();
      // Must come before the flag is set, because UnlinkHeaderLocked skips entries marked as
      // evicting and would leave this one in headers_ and in the total.
      UnlinkHeaderLocked(largest);
      largest->header_evicting = true;
      ++counters_.header_evicted;
      if (auto strong = largest->connection.lock()) victims.push_back(std::move(strong));
    }
  }
  for (auto& victim : victims) victim->EvictHeader();
  return victims.size();
}

void Admission::CountPressureRefusal() {
  std::lock_guard lock(mu_);
  ++counters_.pressure_refused;
}

void Admission::CountPressureEntered() {
  std::lock_guard lock(mu_);
  ++counters_.pressure_entered;
}

size_t Admission::connections() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

uint64_t Admission::header_bytes() const {
  std::lock_guard lock(mu_);
  return header_total_;
}

Admission::Counters Admission::counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

void Admission::Release(Handle entry) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // Both sets hold handles to the entry, so it must leave them before it is erased from
    // entries_.
    UnlinkIdleLocked(entry);
    UnlinkHeaderLocked(entry);
    // The client's record goes with its last connection, so the map does not grow with every
    // client ever seen.
    if (--entry->client->second == 0) clients_.erase(entry->client);
    entries_.erase(entry);
    wake = TakeWakeLocked();
  }
  if (wake) wake();
}

void Admission::SetIdle(Handle entry, bool idle) {
  std::lock_guard lock(mu_);
  // Repeating the same state does not renew the entry's age or its place in the eviction order.
  if (entry->idle == idle) return;
  if (!idle) {
    UnlinkIdleLocked(entry);
    entry->idle = false;
    // A connection that became busy before its eviction arrived can be chosen again the next time
    // it is idle.
    entry->idle_evicting = false;
    return;
  }
  entry->idle = true;
  entry->idle_since = ++idle_clock_;
  idle_.insert(entry);
}

void Admission::SetHeaderBytes(Handle entry, uint64_t bytes) {
  std::vector<std::shared_ptr<Evictable>> victims;
  {
    std::lock_guard lock(mu_);
    if (entry->header_evicting) {
      // On its way out; or it finished its header before the eviction reached it, and its
      // next header counts afresh.
      if (bytes == 0) {
        entry->header_evicting = false;
        entry->header_bytes = 0;
      }
      return;
    }
    // `bytes` replaces the earlier size rather than adding to it, so the old amount is taken out
    // of the total first.
    UnlinkHeaderLocked(entry);
    entry->header_bytes = bytes;
    if (bytes != 0) {
      headers_.insert(entry);
      header_total_ += bytes;
    }
    const uint64_t budget = limits_.header_memory_bytes;
    // The largest first, until what is left fits: one flood connection of many goes before
    // a viewer's ordinary header.
    while (budget != 0 && header_total_ > budget && !headers_.empty()) {
      // With a budget of 100 and headers of 60 and 30, growth of the second to 50 makes 110; the
      // 60 is evicted and 50 remains. The reporting connection may itself be the largest.
      Handle largest = *headers_.begin();
      UnlinkHeaderLocked(largest);
      largest->header_evicting = true;
      ++counters_.header_evicted;
      if (auto strong = largest->connection.lock()) victims.push_back(std::move(strong));
    }
  }
  for (auto& victim : victims) victim->EvictHeader();
}

std::function<void()> Admission::TakeWakeLocked() {
  if (!wake_) return {};
  if (limits_.max_connections != 0 && entries_.size() >= limits_.max_connections) return {};
  // Taken out as it is returned, so each WaitForRoom leads to at most one call; while the total is
  // still at its limit it stays stored.
  return std::exchange(wake_, nullptr);
}

void Admission::UnlinkIdleLocked(Handle entry) {
  // An entry is in idle_ only while it is idle and not being evicted; whoever set idle_evicting
  // has already removed it.
  if (!entry->idle || entry->idle_evicting) return;
  idle_.erase(entry);
}

void Admission::UnlinkHeaderLocked(Handle entry) {
  // header_total_ covers just the entries in headers_, so a header under eviction no longer
  // counts, even before its memory is freed.
  if (entry->header_bytes == 0 || entry->header_evicting) return;
  headers_.erase(entry);
  header_total_ -= entry->header_bytes;
}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Gives back the place this ticket held before taking over the other's, which is left empty.
    Release();
    admission_ = std::exchange(other.admission_, nullptr);
    entry_ = other.entry_;
  }
  return *this;
}

void Admission::Ticket::SetIdle(bool idle) {
  if (admission_ != nullptr) admission_->SetIdle(entry_, idle);
}

void Admission::Ticket::SetHeaderBytes(uint64_t bytes) {
  if (admission_ != nullptr) admission_->SetHeaderBytes(entry_, bytes);
}

void Admission::Ticket::Rebind(std::weak_ptr<Evictable> connection) {
  if (admission_ != nullptr) admission_->Rebind(entry_, std::move(connection));
}

// Changes only whom an eviction reaches; the client, the counts and the idle age stay as they
// were.
void Admission::Rebind(Handle entry, std::weak_ptr<Evictable> connection) {
  std::lock_guard lock(mu_);
  entry->connection = std::move(connection);
}

void Admission::Ticket::Release() {
  if (admission_ == nullptr) return;
  // admission_ is cleared before the call, so a second Release does nothing and the erased entry
  // is not used through this ticket again.
  std::exchange(admission_, nullptr)->Release(entry_);
}

}  // namespace relay::server
