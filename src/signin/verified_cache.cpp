/*
 * Remembers which user a verified token belongs to, so that a repeat costs one digest and one map
 * lookup. Find and Insert both hash the token through Key before they take mu_, so hashing holds
 * up no other thread; lookups then share the lock and an insert holds it alone. A failed digest
 * makes a lookup miss and an insert do nothing.
 */
#include "signin/verified_cache.h"

#include <mutex>
#include <utility>

namespace relay::signin {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

VerifiedCache::VerifiedCache(size_t capacity)
    : capacity_(capacity), sha256_(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free) {}

std::string VerifiedCache::Key(std::string_view token) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  // A failed fetch in the constructor leaves sha256_ null and shows up here on each call, not at
  // start-up.
  if (!sha256_ || !ctx || EVP_DigestInit_ex2(ctx.get(), sha256_.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), token.data(), token.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) != 1) {
    return {};
  }
  digest.resize(size);
  return digest;
}

std::optional<std::string> VerifiedCache::Find(std::string_view token, int64_t now) const {
  const std::string key = Key(token);
  if (key.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  const auto it = entries_.find(key);
  // An entry still serves in its last second: valid_until 100 hits at now 100 and misses at 101.
  // An expired one stays in the map, since the shared lock forbids erasing.
  if (it == entries_.end() || it->second.valid_until < now) return std::nullopt;
  return it->second.user;
}

void VerifiedCache::Insert(std::string_view token, std::string user, int64_t valid_until,
                           int64_t now) {
  if (capacity_ == 0) return;
  std::string key = Key(token);
  if (key.empty()) return;
  std::unique_lock lock(mu_);
  // Replacing a present key does not grow the map, so it evicts nothing.
  if (entries_.size() >= capacity_ && !entries_.contains(key)) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.valid_until < now; });
    if (entries_.size() >= capacity_) entries_.clear();
  }
  entries_.insert_or_assign(std::move(key), Entry{std::move(user), valid_until});
}

size_t VerifiedCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace relay::signin
