/*
 * Builds token sources from parsed external-account credentials. NewExternalAccountSource checks
 * the configuration, fills one StsExchange and picks a single subject-token supplier by a fixed
 * precedence; ExternalAccountSource owns both from then on. Fetch asks the supplier for a subject
 * token, posts it to the token URL and, when impersonation is set, spends the resulting token on
 * GenerateAccessToken. NewExternalAuthorizedUserSource is a separate path that only fills a
 * RefreshGrant. Configuration errors surface at construction, while supplier, exchange and
 * impersonation errors surface from Fetch.
 */
#include "auth/external_account.h"

#include <string>
#include <utility>
#include <vector>

#include "auth/encoding.h"
#include "auth/executable_source.h"
#include "auth/impersonation.h"
#include "auth/refresh_grant.h"
#include "auth/subject_token.h"
#include "auth/texts.h"
#include "auth/token_request.h"
#include "auth/unavailable_source.h"
#include "common/quote.h"

namespace relay::auth {
namespace {

constexpr std::string_view kPhrase = texts::kStsCannotExchange;
constexpr const char* kTokenExchangeGrant = "urn:ietf:params:oauth:grant-type:token-exchange";
constexpr const char* kAccessTokenType = "urn:ietf:params:oauth:token-type:access_token";

// Filled once by NewExternalAccountSource and constant inside the source. An empty `impersonation`
// means the token from the exchange is the final result.
struct StsExchange {
  std::string token_url;
  std::string audience;
  std::string subject_token_type;
  std::string client_id;
  std::string client_secret;
  std::string workforce_pool_user_project;
  std::optional<ImpersonationCall> impersonation;

  // Both parts are needed: a client_id without a secret counts as no client authentication, and
  // Fetch then falls through to the user project.
  bool HasClientAuth() const { return !client_id.empty() && !client_secret.empty(); }
};

// Both members are const and Fetch keeps its working state in its own coroutine frame, so
// overlapping calls change nothing in this class. A supplier with mutable state has to guard it
// itself.
class ExternalAccountSource final : public TokenSource {
 public:
  ExternalAccountSource(std::unique_ptr<SubjectTokenSupplier> supplier, StsExchange exchange)
      : supplier_(std::move(supplier)), exchange_(std::move(exchange)) {}

  asio::awaitable<Result<Token>> Fetch(FetchContext ctx) override {
    // Asked for on every Fetch; nothing here keeps a subject token between calls.
    auto subject_token = co_await supplier_->Get(ctx);
    if (!subject_token.ok()) co_return subject_token.error();

    std::vector<std::pair<std::string, std::string>> form = {
        {"audience", exchange_.audience},
        {"grant_type", kTokenExchangeGrant},
        {"requested_token_type", kAccessTokenType},
        {"scope", kCloudPlatformScope},
        {"subject_token", subject_token.value()},
        {"subject_token_type", exchange_.subject_token_type},
    };
    http::Headers headers;
    // Client authentication takes precedence. When it is complete, a configured workforce project
    // is not sent at all.
    if (exchange_.HasClientAuth()) {
      headers.Add("Authorization",
                  "Basic " + Base64Encode(exchange_.client_id + ":" + exchange_.client_secret));
    } else if (!exchange_.workforce_pool_user_project.empty()) {
      // The form value is itself JSON text: project "p1" is sent as options={"userProject":"p1"}.
      // The replace handler substitutes invalid UTF-8, where the default handler would make dump
      // throw out of the coroutine.
      Json options = {{"userProject", exchange_.workforce_pool_user_project}};
      form.emplace_back("options", options.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    upstream::CallResult outcome =
        co_await SendTokenCall(ctx, FormPost(exchange_.token_url, form, std::move(headers)));
    auto body = SuccessBody(outcome, "POST", exchange_.token_url, kPhrase);
    if (!body.ok()) co_return body.error();
    // The clock is read after the reply has arrived, not when the request was sent.
    auto sts_token =
        ParseOAuthReply(body.value(), ctx.now(), /*expiry_from_id_token=*/false, kPhrase);
    // A failed exchange and a finished one leave through the same return, so below this line the
    // token is present and impersonation is configured.
    if (!sts_token.ok() || !exchange_.impersonation) co_return sts_token;
    // GenerateAccessToken takes the token as a string_view; sts_token stays in this coroutine's
    // frame until the awaited call ends, which keeps the view valid.
    co_return co_await GenerateAccessToken(ctx, *exchange_.impersonation, sts_token->access_token);
  }

 private:
  const std::unique_ptr<SubjectTokenSupplier> supplier_;
  const StsExchange exchange_;
};

// Accepts exactly one non-empty location segment before the pools part. For
// "//iam.googleapis.com/locations/global/workforcePools/p", rest is "global/workforcePools/p", the
// slash is at 6, and the 16 characters from there match kPools. An audience under
// "//iam.googleapis.com/projects/" fails at the prefix.
bool IsWorkforceAudience(std::string_view audience) {
  constexpr std::string_view kPrefix = "//iam.googleapis.com/locations/";
  constexpr std::string_view kPools = "/workforcePools/";
  if (audience.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = audience.substr(kPrefix.size());
  size_t slash = rest.find('/');
  // Position 0 would mean an empty location. The npos test has to come before substr, which throws
  // when its start lies past the end.
  return slash != 0 && slash != std::string_view::npos &&
         rest.substr(slash, kPools.size()) == kPools;
}

// ".../serviceAccounts/<email>:generateAccessToken" -> "<email>".
std::string ImpersonatedEmail(std::string_view url) {
  constexpr std::string_view kMarker = "serviceAccounts/";
  size_t start = url.rfind(kMarker);
  if (start == std::string_view::npos) return {};
  start += kMarker.size();
  // The search starts behind the marker, so the colon of "https:" is never taken for the end.
  // Without a later colon, the rest of the URL is returned.
  size_t end = url.find(':', start);
  return std::string(url.substr(start, end == std::string_view::npos ? end : end - start));
}

// A missing format, an empty type and "text" all give the default SubjectTokenFormat. Only "json"
// sets field_name, and it requires a non-empty one.
Result<SubjectTokenFormat> ReadFormat(const Json& source) {
  auto format = ObjectMember(source, "format", "credential_source.");
  if (!format.ok()) return format.error();
  SubjectTokenFormat out;
  if (*format == nullptr) return out;
  auto type = StringMember(**format, "type", "credential_source.format.");
  if (!type.ok()) return type.error();
  // Read before the type is looked at, so an error in this member is reported even for "text",
  // where its value is otherwise ignored.
  auto field = StringMember(**format, "subject_token_field_name", "credential_source.format.");
  if (!field.ok()) return field.error();
  if (type->empty() || *type == "text") return out;
  if (*type != "json") return Error(std::string(texts::kUnsupportedFormatType) + Quote(*type));
  if (field->empty()) {
    return Error(std::string(texts::kJsonFormatNeedsField));
  }
  out.json = true;
  out.field_name = std::move(field.value());
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ReadHeaders(const Json& source) {
  auto headers = ObjectMember(source, "headers", "credential_source.");
  if (!headers.ok()) return headers.error();
  std::vector<std::pair<std::string, std::string>> out;
  if (*headers == nullptr) return out;
  for (const auto& [name, value] : (*headers)->items()) {
    // One non-string value, such as {"X-Id": 7}, fails the whole configuration; no header is
    // dropped or converted.
    if (!value.is_string()) {
      return Error(
          std::string(texts::kHeaderMemberOpen).append(name).append(texts::kHeaderMustBeString));
    }
    out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

// Fills only what the executable object itself states. The caller adds the audience, token type,
// impersonated email and permission before the config is used.
Result<ExecutableConfig> ReadExecutable(const Json& executable) {
  constexpr std::string_view kWhere = "credential_source.executable.";
  ExecutableConfig config;
  auto command = StringMember(executable, "command", kWhere);
  if (!command.ok()) return command.error();
  // Catches an empty command and one of white space only, either of which would leave no program
  // name after splitting.
  if (command->find_first_not_of(" \t\r\n") == std::string::npos) {
    return Error(std::string(texts::kMissingCommand));
  }
  config.command = std::move(command.value());
  auto timeout = IntegerMember(executable, "timeout_millis", kWhere);
  if (!timeout.ok()) return timeout.error();
  // The first dereference reaches the optional, the second its number. An absent timeout keeps the
  // 30000 ms default; 0 and negative values are errors.
  if (*timeout) {
    if (**timeout <= 0) return Error(std::string(texts::kTimeoutNotPositive));
    config.timeout = std::chrono::milliseconds(**timeout);
  }
  auto output_file = StringMember(executable, "output_file", kWhere);
  if (!output_file.ok()) return output_file.error();
  config.output_file = std::move(output_file.value());
  return config;
}

}  // namespace

// The order matters: `exchange` must be complete, impersonation included, before the supplier is
// chosen, because the executable config copies from it, and it is moved away only in the final
// return.
Result<std::shared_ptr<TokenSource>> NewExternalAccountSource(
    const Json& c, const ExternalAccountOptions& options) {
  StsExchange exchange;
  for (auto [key, field] :
       {std::pair{"audience", &exchange.audience},
        std::pair{"subject_token_type", &exchange.subject_token_type},
        std::pair{"token_url", &exchange.token_url}, std::pair{"client_id", &exchange.client_id},
        std::pair{"client_secret", &exchange.client_secret},
        std::pair{"workforce_pool_user_project", &exchange.workforce_pool_user_project}}) {
    // Empty values pass this loop. Of these fields only token_url then gets a default.
    auto value = StringMember(c, key);
    if (!value.ok()) return value.error();
    *field = std::move(value.value());
  }
  if (exchange.token_url.empty()) exchange.token_url = kGoogleStsTokenUrl;
  if (!exchange.workforce_pool_user_project.empty() && !IsWorkforceAudience(exchange.audience)) {
    return Error(std::string(texts::kWorkforceProjectNotAllowed));
  }

  auto impersonation_url = StringMember(c, "service_account_impersonation_url");
  if (!impersonation_url.ok()) return impersonation_url.error();
  auto impersonation = ObjectMember(c, "service_account_impersonation");
  if (!impersonation.ok()) return impersonation.error();
  // The URL alone switches impersonation on. Without it, the service_account_impersonation object
  // must still be readable, but its lifetime is not looked at.
  if (!impersonation_url->empty()) {
    ImpersonationCall call;
    call.url = impersonation_url.value();
    if (*impersonation != nullptr) {
      auto lifetime = IntegerMember(**impersonation, "token_lifetime_seconds",
                                    "service_account_impersonation.");
      if (!lifetime.ok()) return lifetime.error();
      // A lifetime of 0 counts as unset: it passes this check and the next one skips it, leaving
      // 3600. A value of 900 replaces the default and -1 is an error.
      if (*lifetime && **lifetime < 0) {
        return Error(std::string(texts::kLifetimeNotPositive));
      }
      if (*lifetime && **lifetime > 0) call.lifetime_seconds = **lifetime;
    }
    exchange.impersonation = std::move(call);
  }

  auto source = ObjectMember(c, "credential_source");
  if (!source.ok()) return source.error();
  if (*source == nullptr) return Error(std::string(texts::kMissingCredentialSource));
  const Json& s = **source;
  std::string values[4];
  const char* names[4] = {"environment_id", "file", "url", "region_url"};
  for (int i = 0; i < 4; ++i) {
    auto v = StringMember(s, names[i], "credential_source.");
    if (!v.ok()) return v.error();
    values[i] = std::move(v.value());
  }
  const std::string& environment_id = values[0];
  const std::string& file = values[1];
  const std::string& url = values[2];
  auto executable = ObjectMember(s, "executable", "credential_source.");
  if (!executable.ok()) return executable.error();

  // Tested first, so a non-empty environment_id decides the outcome even when a file, URL or
  // executable is also given. Only the first three characters are compared: "aws1" passes, "azure"
  // is refused.
  if (!environment_id.empty()) {
    if (environment_id.substr(0, 3) != "aws") {
      return Error(std::string(texts::kUnsupportedEnvironmentId) + Quote(environment_id));
    }
    return NewUnavailableSource(std::string(texts::kAwsNotSupported));
  }
  std::unique_ptr<SubjectTokenSupplier> supplier;
  // Precedence is file, then url, then executable. Headers are read only for a URL, so a bad
  // headers object beside a file goes unreported.
  if (!file.empty() || !url.empty()) {
    auto format = ReadFormat(s);
    if (!format.ok()) return format.error();
    if (!file.empty()) {
      supplier = NewFileSupplier(file, std::move(format.value()));
    } else {
      auto headers = ReadHeaders(s);
      if (!headers.ok()) return headers.error();
      supplier = NewUrlSupplier(url, std::move(headers.value()), std::move(format.value()));
    }
  } else if (*executable != nullptr) {
    auto config = ReadExecutable(**executable);
    if (!config.ok()) return config.error();
    config->audience = exchange.audience;
    config->subject_token_type = exchange.subject_token_type;
    if (exchange.impersonation) {
      config->impersonated_email = ImpersonatedEmail(exchange.impersonation->url);
    }
    // The permission comes from the caller's options, never from the credentials JSON, so a
    // credentials file cannot grant itself the right to run a program.
    config->allowed = options.allow_executables;
    supplier = NewExecutableSupplier(std::move(config.value()));
  } else {
    return Error(std::string(texts::kNoCredentialSource));
  }
  return std::shared_ptr<TokenSource>(
      std::make_shared<ExternalAccountSource>(std::move(supplier), std::move(exchange)));
}

Result<std::shared_ptr<TokenSource>> NewExternalAuthorizedUserSource(const Json& c) {
  RefreshGrant grant;
  grant.client_auth = ClientAuth::kBasicHeader;
  for (auto [key, field] :
       {std::pair{"client_id", &grant.client_id}, std::pair{"client_secret", &grant.client_secret},
        std::pair{"refresh_token", &grant.refresh_token},
        std::pair{"token_url", &grant.token_url}}) {
    auto value = StringMember(c, key);
    if (!value.ok()) return value.error();
    *field = std::move(value.value());
  }
  // All four fields are required here. Unlike the external-account path, token_url has no default.
  if (grant.client_id.empty() || grant.client_secret.empty() || grant.refresh_token.empty() ||
      grant.token_url.empty()) {
    return Error(std::string(texts::kAuthorizedUserFieldsMissing));
  }
  return NewRefreshGrantSource(std::move(grant));
}

}  // namespace relay::auth
