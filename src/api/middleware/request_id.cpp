#include "api/middleware/request_id.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

namespace relay::api::middleware {
namespace {

constexpr size_t kMaxRequestIdLength = 128;
constexpr size_t kRequestIdBytes = 16;

// Fills `bytes` from getrandom(2), which does not block once the kernel's pool is ready (long
// before a service starts); std::random_device should that ever fail.
void RandomBytes(std::array<uint8_t, kRequestIdBytes>& bytes) {
  size_t filled = 0;
  for (int attempt = 0; attempt < 4 && filled < bytes.size(); ++attempt) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, GRND_NONBLOCK);
    if (n > 0) filled += static_cast<size_t>(n);
    if (n < 0 && errno != EINTR) break;
  }
  if (filled == bytes.size()) return;
  std::random_device device;
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(device());
}

}  // namespace

bool IsValidRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '!' && c <= '~'; });
}

std::string NewRequestId() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<uint8_t, kRequestIdBytes> bytes{};
  RandomBytes(bytes);
  std::string id;
  id.reserve(2 * bytes.size());
  for (const uint8_t b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

server::Middleware RequestId() {
  return [](server::Handler next) -> server::Handler {
    // Nothing to wait for here: the ID is settled before `next` runs, and the awaitable `next`
    // returns is handed back as it is.
    return [next = std::move(next)](server::ResponseWriter& w, server::Request& r) {
      const std::string_view given = r.headers.Get(kRequestIdHeader);
      std::string id = IsValidRequestId(given) ? std::string(given) : NewRequestId();
      w.header().Set(kRequestIdHeader, id);
      r.headers.Set(kRequestIdHeader, id);
      return next(w, r);
    };
  };
}

}  // namespace relay::api::middleware
