#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credential_info.h"
#include "auth/metadata_server.h"
#include "auth/token.h"
#include "auth/token_provider.h"
#include "common/asio.h"
#include "common/error.h"
#include "upstream/transport.h"

namespace relay::auth {

class TokenCache;
class TokenRefresher;
struct TokenState;

struct GoogleClientOptions {
  // The wall clock for expiry and assertion times; empty means the system clock.
  WallClock now;
  // Bound on one whole token request (every HTTPS call of it carries the same time-out).
  std::chrono::milliseconds token_request_timeout{30000};
  // Whether an external account may run its executable credential source; unset means the
  // environment variable GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES is "1", read at construction.
  std::optional<bool> allow_executables;
  // Where the application-default order and the metadata server's host are read from
  // (GOOGLE_APPLICATION_CREDENTIALS, CLOUDSDK_CONFIG, HOME, GCE_METADATA_HOST); empty means the
  // process environment.
  std::function<std::optional<std::string>(const std::string&)> environment;
  // The metadata server when GCE_METADATA_HOST is not set.
  std::string metadata_host = kDefaultMetadataHost;
  // Bound on the start-up look at the metadata server (whether it answers, its account).
  std::chrono::milliseconds metadata_probe_timeout{3000};
  // The DMI file naming the machine's product: a Google machine has a metadata server even when
  // it did not answer at start-up.
  std::string product_name_file = "/sys/class/dmi/id/product_name";
};

// The service's access-token provider, built from a Google credentials file or the metadata
// server.
class GoogleClient final : public TokenProvider {
 public:
  explicit GoogleClient(std::unique_ptr<TokenCache> token_source, CredentialInfo info = {});
  ~GoogleClient() override;
  GoogleClient(const GoogleClient&) = delete;
  GoogleClient& operator=(const GoogleClient&) = delete;

  asio::awaitable<Result<std::string>> GetAccessToken() override;

  // What the credential is; fixed at construction.
  const CredentialInfo& Describe() const { return info_; }

  // Keeps the token fresh in the background from now on (TokenRefresher), its timer and
  // refreshes on `executor`; with `fetch_now`, the first token is asked for at once. Call once,
  // before the first request.
  void StartRefreshing(asio::any_io_executor executor, bool fetch_now);
  // Ends the background refresh (also done by the destructor); call it while the executor still
  // runs, so that its timer is cancelled there.
  void StopRefreshing();

  // What the token cache holds now.
  TokenState TokenStatus() const;

 private:
  const std::shared_ptr<TokenCache> token_source_;
  const CredentialInfo info_;
  std::unique_ptr<TokenRefresher> refresher_;
};

// Reads the credentials file once and prepares the token source; contacts no token service.
// Errors: "failed to read credentials file: <cause>", "failed to initialize Google client:
// <cause>". `transport` must outlive the client and every token request it starts.
Result<std::unique_ptr<GoogleClient>> NewGoogleClient(std::string_view credentials_path,
                                                      upstream::Transport& transport,
                                                      GoogleClientOptions options = {});

// A client for the credentials source the configuration names:
// - "file" (or empty): the credentials file at `credentials_path`, as NewGoogleClient;
// - "metadata": the metadata server's default service account (at GCE_METADATA_HOST when set);
//   its account is looked up once here, best effort, waiting at most the probe time-out;
// - "default": Google's application-default order, decided here once: the file named by
//   GOOGLE_APPLICATION_CREDENTIALS (when set it must be usable), else gcloud's well-known file
//   ($CLOUDSDK_CONFIG/application_default_credentials.json, else
//   $HOME/.config/gcloud/application_default_credentials.json) when it exists, else the metadata
//   server: taken as present when GCE_METADATA_HOST is set, when it answers the probe, or when
//   the machine's product name says Google; otherwise "could not find default credentials: ...".
// The metadata look waits on the calling thread: call this at start-up, never on an I/O thread.
// Any other source: "unknown credentials source \"<name>\" (allowed: file, metadata, default)".
Result<std::unique_ptr<GoogleClient>> NewGoogleClientFor(std::string_view source,
                                                         std::string_view credentials_path,
                                                         upstream::Transport& transport,
                                                         GoogleClientOptions options = {});

}  // namespace relay::auth
