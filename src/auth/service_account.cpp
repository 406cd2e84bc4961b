/*
 * Obtains an access token by signing a short JWT with the account's private key and posting it to
 * the token endpoint. Fetch builds the assertion, sends it as a form, and passes the reply through
 * SuccessBody to ParseOAuthReply; a failed step ends the chain with its error. The source keeps
 * just the key between calls, so each Fetch signs a new assertion.
 */
#include "auth/service_account.h"

#include <nlohmann/json.hpp>

#include "auth/encoding.h"
#include "auth/rsa_key.h"
#include "auth/texts.h"
#include "auth/token_request.h"

namespace relay::auth {
namespace {

constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr std::string_view kPhrase = texts::kOAuth2CannotFetch;
// Clocks drift; an assertion issued a little in the past is accepted where one from the
// future is not.
constexpr std::chrono::seconds kIssuedAtSkew{10};
constexpr std::chrono::seconds kAssertionLifetime{3600};

// Used both for the URL that is posted to and for the default audience, so the two agree when no
// audience is set.
std::string TokenUri(const ServiceAccountKey& key) {
  return key.token_uri.empty() ? kGoogleTokenUri : key.token_uri;
}

class ServiceAccountSource final : public TokenSource {
 public:
  explicit ServiceAccountSource(ServiceAccountKey key) : key_(std::move(key)) {}

  asio::awaitable<Result<Token>> Fetch(FetchContext ctx) override {
    // A bad key ends the fetch here, before a network call is made.
    auto assertion = BuildServiceAccountAssertion(key_, ctx.now());
    if (!assertion.ok()) co_return assertion.error();
    std::string url = TokenUri(key_);
    std::vector<std::pair<std::string, std::string>> form;
    form.emplace_back("grant_type", kJwtBearerGrant);
    form.emplace_back("assertion", std::move(assertion.value()));
    upstream::CallResult outcome = co_await SendTokenCall(ctx, FormPost(url, form));
    auto body = SuccessBody(outcome, "POST", url, kPhrase);
    if (!body.ok()) co_return body.error();
    // The clock is read again, as time has passed since the assertion was built.
    co_return ParseOAuthReply(body.value(), ctx.now(), /*expiry_from_id_token=*/true, kPhrase);
  }

 private:
  const ServiceAccountKey key_;
};

}  // namespace

Result<std::string> BuildServiceAccountAssertion(const ServiceAccountKey& key,
                                                 std::chrono::system_clock::time_point now) {
  auto rsa = RsaPrivateKey::Parse(key.private_key);
  if (!rsa.ok()) return rsa.error();

  nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  // The kid member is left out when there is no ID, rather than sent empty.
  if (!key.private_key_id.empty()) header["kid"] = key.private_key_id;

  // Both times start from the shifted clock: at 1000000 seconds, iat is 999990 and exp is 1003590,
  // which is 3590 seconds from now.
  int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>((now - kIssuedAtSkew).time_since_epoch())
          .count();
  nlohmann::ordered_json claims = {
      {"iss", key.client_email},
      {"scope", kCloudPlatformScope},
      {"aud", key.audience.empty() ? TokenUri(key) : key.audience},
      {"exp", iat + kAssertionLifetime.count()},
      {"iat", iat},
  };
  // Invalid UTF-8 in a member is replaced rather than thrown over.
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  // The signature covers these exact characters, so the same string is returned below; serializing
  // the JSON again could yield different bytes.
  std::string signing_input = Base64UrlEncode(header.dump(-1, ' ', false, kReplace)) + "." +
                              Base64UrlEncode(claims.dump(-1, ' ', false, kReplace));
  auto signature = rsa->SignSha256(signing_input);
  if (!signature.ok()) return signature.error();
  return signing_input + "." + Base64UrlEncode(signature.value());
}

std::shared_ptr<TokenSource> NewServiceAccountSource(ServiceAccountKey key) {
  return std::make_shared<ServiceAccountSource>(std::move(key));
}

}  // namespace relay::auth
