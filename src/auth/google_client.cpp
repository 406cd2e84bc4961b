/*
 * Assembles the service's GoogleClient from a credentials file, the metadata server or the
 * application-default choice. Each route ends in MakeClient, which puts a TokenCache around the
 * chosen token source. GetAccessToken and the optional TokenRefresher share that one cache, so a
 * token refreshed in the background serves later requests. The factories do blocking work such as
 * reading files and probing, and belong at start-up.
 */
#include "auth/google_client.h"

#include <cstdlib>
#include <cstring>

#include "auth/credentials.h"
#include "auth/default_credentials.h"
#include "auth/executable_source.h"
#include "auth/file_read.h"
#include "auth/metadata_probe.h"
#include "auth/metadata_source.h"
#include "auth/texts.h"
#include "auth/token_cache.h"
#include "auth/token_refresher.h"
#include "common/quote.h"

namespace relay::auth {
namespace {

// Far larger than any credentials file; keeps a wrong path (a device, a huge file) from
// exhausting memory.
constexpr uint64_t kMaxCredentialsFileBytes = uint64_t{16} << 20;

// Moves the clock out of `options`, so an options object should be used for one client only. An
// empty clock is replaced by the system clock.
std::unique_ptr<GoogleClient> MakeClient(std::shared_ptr<TokenSource> source, CredentialInfo info,
                                         upstream::Transport& transport,
                                         GoogleClientOptions& options) {
  WallClock now = options.now ? std::move(options.now)
                              : WallClock([] { return std::chrono::system_clock::now(); });
  auto cache = std::make_unique<TokenCache>(std::move(source), transport, std::move(now),
                                            options.token_request_timeout);
  return std::make_unique<GoogleClient>(std::move(cache), std::move(info));
}

// The metadata server's identity; `probe` is the look already made, if any.
std::unique_ptr<GoogleClient> NewMetadataClient(const std::string& host,
                                                std::optional<MetadataProbe> probe,
                                                upstream::Transport& transport,
                                                GoogleClientOptions& options) {
  // Probes only when the caller has not done so. The result supplies just the account for
  // CredentialInfo; the token source is built from the host whatever the probe found.
  if (!probe) probe = ProbeMetadataServer(host, options.metadata_probe_timeout);
  CredentialInfo info{"metadata", std::move(probe->account)};
  return MakeClient(NewMetadataSource(host), std::move(info), transport, options);
}

}  // namespace

// The unique_ptr becomes a shared_ptr here, which lets the refresher hold the same cache.
GoogleClient::GoogleClient(std::unique_ptr<TokenCache> token_source, CredentialInfo info)
    : token_source_(std::move(token_source)), info_(std::move(info)) {}

// Defined here because the header only forward-declares TokenCache and TokenRefresher, and
// destroying refresher_ needs the complete type. The refresh is stopped before any member goes
// away.
GoogleClient::~GoogleClient() { StopRefreshing(); }

void GoogleClient::StartRefreshing(asio::any_io_executor executor, bool fetch_now) {
  // StopRefreshing keeps the object, so this also makes a start after a stop do nothing:
  // refreshing cannot be resumed on the same client.
  if (refresher_) return;
  refresher_ = std::make_unique<TokenRefresher>(token_source_, std::move(executor));
  refresher_->Start(fetch_now);
}

void GoogleClient::StopRefreshing() {
  // Does nothing if refreshing was never started. After an explicit stop the destructor calls Stop
  // a second time, so TokenRefresher::Stop must tolerate repetition.
  if (refresher_) refresher_->Stop();
}

TokenState GoogleClient::TokenStatus() const { return token_source_->State(); }

asio::awaitable<Result<std::string>> GoogleClient::GetAccessToken() {
  auto token = co_await token_source_->Get();
  if (!token.ok()) co_return token.error().Wrap(texts::kFailedToGetAccessToken);
  co_return std::move(token->access_token);
}

Result<std::unique_ptr<GoogleClient>> NewGoogleClient(std::string_view credentials_path,
                                                      upstream::Transport& transport,
                                                      GoogleClientOptions options) {
  auto document = ReadWholeFile(std::string(credentials_path), kMaxCredentialsFileBytes);
  if (!document.ok()) return document.error().Wrap(texts::kFailedToReadCredentials);

  CredentialOptions credential_options;
  if (options.allow_executables) {
    // An explicit option wins even when it is false; the environment variable is then not
    // consulted.
    credential_options.allow_executables = *options.allow_executables;
  } else {
    const char* allow = std::getenv(kAllowExecutablesVariable);
    // Only the exact text "1" allows executables; "true", "01" or an unset variable does not.
    credential_options.allow_executables = allow != nullptr && std::strcmp(allow, "1") == 0;
  }
  auto source = NewTokenSourceFromJson(document.value(), credential_options);
  if (!source.ok()) return source.error().Wrap(texts::kFailedToInitGoogleClient);
  // Described from the same text the source was built from, so the two cannot disagree if the file
  // changes on disk meanwhile.
  return MakeClient(std::move(source.value()), DescribeCredentials(document.value()), transport,
                    options);
}

Result<std::unique_ptr<GoogleClient>> NewGoogleClientFor(std::string_view source,
                                                         std::string_view credentials_path,
                                                         upstream::Transport& transport,
                                                         GoogleClientOptions options) {
  if (source.empty() || source == "file") {
    return NewGoogleClient(credentials_path, transport, std::move(options));
  }
  // Must precede both branches below, since each looks up variables through this function.
  if (!options.environment) options.environment = ProcessEnvironment;
  if (source == "metadata") {
    // No probe has been made on this route, so nullopt has NewMetadataClient make it.
    return NewMetadataClient(MetadataHost(options.environment, options.metadata_host), std::nullopt,
                             transport, options);
  }
  if (source != "default") {
    return Error(std::string(texts::kUnknownCredentialsSource) + Quote(source) +
                 std::string(texts::kAllowedSources));
  }
  auto choice = ChooseDefaultCredentials(DefaultLookup{options.environment, options.metadata_host,
                                                       options.metadata_probe_timeout,
                                                       options.product_name_file});
  if (!choice.ok()) return choice.error();
  if (choice->kind == DefaultChoice::Kind::kMetadata) {
    // Hands over any probe made while choosing, so the server is not asked, and waited for, a
    // second time.
    return NewMetadataClient(choice->metadata_host, std::move(choice->probe), transport, options);
  }
  auto client = NewGoogleClient(choice->path, transport, std::move(options));
  // Adds the origin of the choice around the error NewGoogleClient has already wrapped, since the
  // path was not given by the caller.
  if (!client.ok()) return client.error().Wrap(choice->origin);
  return client;
}

}  // namespace relay::auth
