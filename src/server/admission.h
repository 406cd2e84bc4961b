#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace relay::server {

// The bound on one request header when none is configured: 1 MiB of fields plus room for the
// request line.
inline constexpr size_t kDefaultHeaderLimit = (size_t{1} << 20) + 4096;

// The connection bound when none is configured, from the soft limit on open descriptors: what
// is left after max(128, a quarter of it) for upstream connections, files, the metrics port and
// the listening sockets; at least 16.
size_t DefaultMaxConnections();

// What the admission registry may ask of a connection (an HTTP/1.1 connection, or any other
// session type that registers). Both calls are thread-safe and never block: they only post work
// to the connection's own strand, where it checks again that the action still applies.
class Evictable {
 public:
  // Closes the connection if it still waits for a request with no byte of one received.
  virtual void EvictIdle() = 0;
  // Stops reading the unfinished request header, answers 431 (503 under memory pressure)
  // where a reply can still be written, and closes.
  virtual void EvictHeader() = 0;

 protected:
  Evictable() = default;
  ~Evictable() = default;
  Evictable(const Evictable&) = default;
  Evictable& operator=(const Evictable&) = default;
};

// Process-wide bounds on inbound connections, in one place for every listener and session
// type: how many connections there are, how many come from each client address, which are
// idle (oldest first) and how much memory unfinished request headers hold. Thread-safe: a
// short lock around bookkeeping, nothing that waits; evictions are called outside the lock.
class Admission {
 public:
  struct Limits {
    size_t max_connections = 0;             // 0: none
    size_t max_connections_per_client = 0;  // 0: none
    uint64_t header_memory_bytes = 0;       // 0: none
  };
  // Limit hits since the start, for the metrics.
  struct Counters {
    uint64_t idle_evicted = 0;          // idle connections closed to make room
    uint64_t accept_paused = 0;         // times accepting stopped at max_connections
    uint64_t client_refused = 0;        // connections refused for their client's count
    uint64_t header_evicted = 0;        // connections closed for the header budget
    uint64_t pressure_refused = 0;      // requests answered 503 under memory pressure
    uint64_t pressure_entered = 0;      // times the memory guard turned on
    uint64_t pressure_idle_closed = 0;  // idle connections closed under memory pressure
  };

  class Ticket;

  explicit Admission(Limits limits);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  const Limits& limits() const { return limits_; }

  // Before an accept: whether a connection may be taken now. At max_connections, asks the
  // oldest idle connection to close and returns false.
  bool MakeRoom();
  // With no room, keeps `wake` and returns true: it is called once (from whichever thread
  // releases a connection) when there is room again. With room, returns false and drops it.
  bool WaitForRoom(std::function<void()> wake);

  // After an accept: registers the connection from `client` (its address without the port).
  // An empty ticket when the client already holds its share; the caller closes the socket.
  Ticket Admit(const std::string& client, std::weak_ptr<Evictable> connection);

  // Closes every idle connection (the memory guard's call).
  size_t EvictAllIdle();
  // Closes the connections whose unfinished header holds more than `bytes` (the memory
  // guard's call: a viewer's header is far smaller than what a flood sends).
  size_t EvictHeadersOver(uint64_t bytes);
  void CountPressureRefusal();
  void CountPressureEntered();

  size_t connections() const;
  uint64_t header_bytes() const;
  Counters counters() const;

 private:
  struct Entry;
  using EntryList = std::list<Entry>;
  struct Entry {
    std::weak_ptr<Evictable> connection;
    std::unordered_map<std::string, size_t>::iterator client;
    bool idle = true;
    bool idle_evicting = false;
    uint64_t header_bytes = 0;  // held by an unfinished request header
    bool header_evicting = false;
    uint64_t idle_since = 0;  // order of the last turn to idle: smaller is older
  };
  using Handle = EntryList::iterator;
  struct ByIdleAge {
    bool operator()(const Handle& a, const Handle& b) const {
      return a->idle_since < b->idle_since;
    }
  };
  struct ByHeaderBytes {
    bool operator()(const Handle& a, const Handle& b) const {
      if (a->header_bytes != b->header_bytes) return a->header_bytes > b->header_bytes;
      return &*a < &*b;
    }
  };

  void Release(Handle entry);
  void Rebind(Handle entry, std::weak_ptr<Evictable> connection);
  void SetIdle(Handle entry, bool idle);
  void SetHeaderBytes(Handle entry, uint64_t bytes);
  // Takes `wake` out when there is room again; called under the lock.
  std::function<void()> TakeWakeLocked();
  void UnlinkIdleLocked(Handle entry);
  void UnlinkHeaderLocked(Handle entry);

  const Limits limits_;
  mutable std::mutex mu_;
  EntryList entries_;
  std::unordered_map<std::string, size_t> clients_;
  std::set<Handle, ByIdleAge> idle_;
  std::set<Handle, ByHeaderBytes> headers_;
  uint64_t header_total_ = 0;  // bytes of unfinished headers not yet being closed
  uint64_t idle_clock_ = 0;
  std::function<void()> wake_;
  Counters counters_;
};

// One registered connection. Releases its place when destroyed (or on Release). Empty when
// default-made or when the admission refused it. Its calls come from the connection's strand.
class Admission::Ticket {
 public:
  Ticket() = default;
  Ticket(Ticket&& other) noexcept
      : admission_(std::exchange(other.admission_, nullptr)), entry_(other.entry_) {}
  Ticket& operator=(Ticket&& other) noexcept;
  ~Ticket() { Release(); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  explicit operator bool() const { return admission_ != nullptr; }

  // Idle: waiting for a request with no byte of it received (a new connection is idle).
  void SetIdle(bool idle);
  // Bytes an unfinished request header holds now (0 once it is complete). Past the budget,
  // the holders of the largest headers are asked to close, this one possibly among them.
  void SetHeaderBytes(uint64_t bytes);
  // The object that now holds the connection (after the protocol is chosen) and answers its
  // evictions.
  void Rebind(std::weak_ptr<Evictable> connection);
  void Release();

 private:
  friend class Admission;
  Ticket(Admission* admission, Handle entry) : admission_(admission), entry_(entry) {}

  Admission* admission_ = nullptr;
  Handle entry_{};
};

}  // namespace relay::server
