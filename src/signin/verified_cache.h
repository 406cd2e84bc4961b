#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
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
  explicit VerifiedCache(size_t capacity);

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

  // The token's SHA-256 digest; empty when OpenSSL fails.
  std::string Key(std::string_view token) const;

  const size_t capacity_;
  // Fetched once: an implicit fetch on every digest would take OpenSSL's global locks.
  std::shared_ptr<EVP_MD> sha256_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace relay::signin
