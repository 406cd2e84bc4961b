#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/one_shot.h"
#include "common/asio.h"
#include "logger/logger.h"
#include "signin/jwk.h"
#include "upstream/transport.h"

namespace relay::signin {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Where the signing keys come from.
struct KeySource {
  std::string jwks_url;       // the key set; empty: the jwks_uri of the discovery document
  std::string discovery_url;  // <issuer>/.well-known/openid-configuration
};

struct KeySetTiming {
  std::chrono::milliseconds fetch_timeout{10'000};  // one discovery or key-set GET
  std::chrono::seconds refetch_interval{30};        // fetches at most this often
  std::chrono::seconds min_max_age{5 * 60};         // the reply's max-age is clamped to these
  std::chrono::seconds max_max_age{24 * 60 * 60};
  std::chrono::milliseconds first_retry{1'000};  // start-up retries, doubling up to the
                                                 // refetch interval
};

// The issuer's signing keys, fetched through the service's HTTPS client and kept for the reply's
// max-age. Asked for a key it does not hold it fetches again, at most once per refetch interval;
// keys past their max-age are still used while a fresh set is fetched in the background. A
// failed fetch keeps the keys held. Concurrent callers share one fetch; no thread is held while
// it runs. Made with Create, as fetches in the background keep it alive.
class KeySetCache : public std::enable_shared_from_this<KeySetCache> {
 public:
  static std::shared_ptr<KeySetCache> Create(upstream::Transport& transport,
                                             const log::Logger& logger, KeySource source,
                                             KeySetTiming timing, SteadyNow now);
  KeySetCache(const KeySetCache&) = delete;
  KeySetCache& operator=(const KeySetCache&) = delete;

  // The key set to look `kid` up in: the one held, fetched again first when it lacks `kid` and
  // the refetch interval allows. Null while no key set has ever been fetched.
  asio::awaitable<std::shared_ptr<const KeySet>> KeysFor(std::string kid);

  // Starts fetching on `executor` now, retrying until a key set has arrived.
  void Start(asio::any_io_executor executor);

  // The key set held; null when none.
  std::shared_ptr<const KeySet> Current() const;

 private:
  using Flight = auth::OneShot<bool>;

  KeySetCache(upstream::Transport& transport, const log::Logger& logger, KeySource source,
              KeySetTiming timing, SteadyNow now);

  // With mu_ held: whether a fetch may start now; if so, records it as in flight.
  std::shared_ptr<Flight> BeginFetchLocked(std::chrono::steady_clock::time_point now);
  // Runs the fetch of `flight` and completes it with whether a key set arrived.
  static asio::awaitable<void> RunFetch(std::shared_ptr<KeySetCache> self,
                                        std::shared_ptr<Flight> flight);
  asio::awaitable<Result<std::string>> JwksUrl();
  static asio::awaitable<void> RetryUntilFetched(std::shared_ptr<KeySetCache> self);

  upstream::Transport& transport_;
  const log::Logger logger_;
  const KeySource source_;
  const KeySetTiming timing_;
  const SteadyNow now_;

  mutable std::mutex mu_;
  std::shared_ptr<const KeySet> keys_;
  std::chrono::steady_clock::time_point fresh_until_{};
  std::optional<std::chrono::steady_clock::time_point> last_fetch_;
  std::shared_ptr<Flight> in_flight_;
  std::string jwks_url_;  // from the source or the discovery document, once known
};

}  // namespace relay::signin
