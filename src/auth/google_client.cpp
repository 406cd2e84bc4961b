#include "auth/google_client.h"

#include <cstdlib>
#include <cstring>

#include "auth/credentials.h"
#include "auth/executable_source.h"
#include "auth/file_read.h"
#include "auth/texts.h"
#include "auth/token_cache.h"

namespace relay::auth {
namespace {

// Far larger than any credentials file; keeps a wrong path (a device, a huge file) from
// exhausting memory.
constexpr uint64_t kMaxCredentialsFileBytes = uint64_t{16} << 20;

}  // namespace

GoogleClient::GoogleClient(std::unique_ptr<TokenCache> token_source)
    : token_source_(std::move(token_source)) {}

GoogleClient::~GoogleClient() = default;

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
    credential_options.allow_executables = *options.allow_executables;
  } else {
    const char* allow = std::getenv(kAllowExecutablesVariable);
    credential_options.allow_executables = allow != nullptr && std::strcmp(allow, "1") == 0;
  }
  auto source = NewTokenSourceFromJson(document.value(), credential_options);
  if (!source.ok()) return source.error().Wrap(texts::kFailedToInitGoogleClient);

  WallClock now = options.now ? std::move(options.now)
                              : WallClock([] { return std::chrono::system_clock::now(); });
  auto cache = std::make_unique<TokenCache>(std::move(source.value()), transport, std::move(now),
                                            options.token_request_timeout);
  return std::make_unique<GoogleClient>(std::move(cache));
}

}  // namespace relay::auth
