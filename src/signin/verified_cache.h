#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace relay::signin {

// Tokens already verified, so that the hundreds of requests a viewer makes with one token cost
// one signature check. Keyed by the token's SHA-256 digest (the token itself is not kept); an
// entry serves until the token's expiry. Bounded: when full, expired entries go, and if none
// has, all go. Safe for concurrent use.
class VerifiedCache {
 public:
  explicit VerifiedCache(size_t capacity) : capacity_(capacity) {}

  // The user of a verified token whose `valid_until` (seconds since the epoch) is not before
  // `now`; nullopt otherwise.
  std::optional<std::string> Find(std::string_view token, int64_t now) const;
  void Insert(std::string_view token, std::string user, int64_t valid_until, int64_t now);

  size_t size() const;

 private:
  struct Entry {
    std::string user;
    int64_t valid_until = 0;
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The SHA-256 digest of `data`, as 32 raw bytes.
std::string Sha256(std::string_view data);

}  // namespace relay::signin
