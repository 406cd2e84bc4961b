#include "signin/verified_cache.h"

#include <openssl/evp.h>

#include <utility>

namespace relay::signin {

std::string Sha256(std::string_view data) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_sha256(), nullptr) != 1) {
    return {};
  }
  digest.resize(size);
  return digest;
}

std::optional<std::string> VerifiedCache::Find(std::string_view token, int64_t now) const {
  const std::string key = Sha256(token);
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.valid_until < now) return std::nullopt;
  return it->second.user;
}

void VerifiedCache::Insert(std::string_view token, std::string user, int64_t valid_until,
                           int64_t now) {
  if (capacity_ == 0) return;
  std::string key = Sha256(token);
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  if (entries_.size() >= capacity_ && !entries_.contains(key)) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.valid_until < now; });
    if (entries_.size() >= capacity_) entries_.clear();
  }
  entries_.insert_or_assign(std::move(key), Entry{std::move(user), valid_until});
}

size_t VerifiedCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace relay::signin
