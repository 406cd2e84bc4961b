#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::server {

// What the routers know about one request while it is routed. The top-level router attaches one
// (taken from its pool) to every request; mounted sub-routers share it.
struct RoutingState {
  // Non-empty: route by this path instead of the request's own path.
  std::string route_path_override;
  std::string route_method;
  // Appended by every router level whose matched pattern captures.
  std::vector<std::pair<std::string, std::string>> captures;
  bool method_not_allowed = false;
  std::vector<std::string> allowed_methods;

  // Value of the last capture with that name; empty when there is none.
  std::string_view Capture(std::string_view name) const {
    for (auto it = captures.rbegin(); it != captures.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }

  void Reset() {
    route_path_override.clear();
    route_method.clear();
    captures.clear();
    method_not_allowed = false;
    allowed_methods.clear();
  }
};

// Routing states are taken per request and given back when its handling returns, so that a busy
// server does not allocate one (and its strings) for every request. Safe for concurrent use.
class RoutingStatePool {
 public:
  class Return {
   public:
    Return() = default;
    explicit Return(RoutingStatePool* pool) : pool_(pool) {}
    void operator()(RoutingState* state) const;

   private:
    RoutingStatePool* pool_ = nullptr;
  };
  // Gives its state back to the pool when it goes away, also while an exception unwinds.
  using Lease = std::unique_ptr<RoutingState, Return>;

  // Idle states beyond this are freed instead of kept: a burst must not pin its peak forever.
  static constexpr size_t kMaxIdle = 256;

  RoutingStatePool() = default;
  RoutingStatePool(const RoutingStatePool&) = delete;
  RoutingStatePool& operator=(const RoutingStatePool&) = delete;

  // A state with every field empty. The pool must outlive the lease.
  Lease Acquire();
  size_t idle() const;

 private:
  void Release(RoutingState* state);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<RoutingState>> idle_;
};

}  // namespace relay::server
