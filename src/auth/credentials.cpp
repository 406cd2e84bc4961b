/*
 * Turns a credentials document into a token source, or into a short description of its kind and
 * account. Build checks member types, then looks for the OAuth client form, then dispatches on
 * "type"; for impersonated credentials it is entered again on the nested source, with the depth
 * passed down as the recursion bound. The first error ends the build and travels back in the
 * Result. DescribeCredentials follows the same recognition order but builds nothing and turns read
 * errors into empty fields.
 */
#include "auth/credentials.h"

#include <string>

#include "auth/encoding.h"
#include "auth/external_account.h"
#include "auth/impersonation.h"
#include "auth/refresh_grant.h"
#include "auth/service_account.h"
#include "auth/texts.h"
#include "auth/unavailable_source.h"
#include "common/quote.h"

namespace relay::auth {
namespace {

// Impersonation chains nest one level in practice; the bound keeps a hostile file from
// exhausting the stack.
constexpr int kMaxNesting = 8;

// The members of the published formats that this service reads, with their JSON types.
Status CheckTopLevelTypes(const Json& c) {
  using K = JsonKind;
  // One list serves all formats, so a member is checked even where the chosen type doesn't read
  // it. A new member that some builder reads belongs here too.
  return CheckMemberTypes(c, {{"type", K::kString},
                              {"client_email", K::kString},
                              {"private_key_id", K::kString},
                              {"private_key", K::kString},
                              {"auth_uri", K::kString},
                              {"token_uri", K::kString},
                              {"project_id", K::kString},
                              {"universe_domain", K::kString},
                              {"client_id", K::kString},
                              {"client_secret", K::kString},
                              {"refresh_token", K::kString},
                              {"audience", K::kString},
                              {"subject_token_type", K::kString},
                              {"token_url", K::kString},
                              {"token_info_url", K::kString},
                              {"revoke_url", K::kString},
                              {"service_account_impersonation_url", K::kString},
                              {"service_account_impersonation", K::kObject},
                              {"credential_source", K::kObject},
                              {"quota_project_id", K::kString},
                              {"workforce_pool_user_project", K::kString},
                              {"source_credentials", K::kObject},
                              {"delegates", K::kStringArray},
                              {"web", K::kObject},
                              {"installed", K::kObject}});
}

// The "web" or "installed" object of an OAuth client file, when it has redirect URIs.
Result<bool> IsOAuthClient(const Json& c) {
  for (const char* name : {"web", "installed"}) {
    auto section = ObjectMember(c, name);
    if (!section.ok()) return section.error();
    if (*section == nullptr) continue;
    std::string where = std::string(name) + ".";
    // CheckTopLevelTypes sees "web" and "installed" only as objects, so the members inside them
    // have to be checked here before they are read.
    if (auto status = CheckMemberTypes(**section,
                                       {{"client_id", JsonKind::kString},
                                        {"client_secret", JsonKind::kString},
                                        {"auth_uri", JsonKind::kString},
                                        {"token_uri", JsonKind::kString},
                                        {"redirect_uris", JsonKind::kStringArray}},
                                       where);
        !status.ok()) {
      return status.error();
    }
    auto uris = StringArrayMember(**section, "redirect_uris", where);
    if (!uris.ok()) return uris.error();
    // A "web" object decides alone: without redirect URIs the file goes on to "type".
    return !uris->empty();
  }
  return false;
}

Result<std::string> Member(const Json& c, const char* key) { return StringMember(c, key); }

// Declared ahead because Build and BuildImpersonated call each other.
Result<std::shared_ptr<TokenSource>> Build(const Json& c, const CredentialOptions& options,
                                           int depth);

Result<std::shared_ptr<TokenSource>> BuildServiceAccount(const Json& c) {
  ServiceAccountKey key;
  // Pairs each member with the field it fills, so the five reads share one error exit. The
  // pointers refer to the local key, which is why it is moved away only after the loop. Emptiness
  // isn't tested here; the values go on as read.
  for (auto [name, field] :
       {std::pair{"client_email", &key.client_email}, std::pair{"private_key", &key.private_key},
        std::pair{"private_key_id", &key.private_key_id}, std::pair{"token_uri", &key.token_uri},
        std::pair{"audience", &key.audience}}) {
    auto value = Member(c, name);
    if (!value.ok()) return value.error();
    *field = std::move(value.value());
  }
  return NewServiceAccountSource(std::move(key));
}

Result<std::shared_ptr<TokenSource>> BuildAuthorizedUser(const Json& c) {
  RefreshGrant grant;
  grant.client_auth = ClientAuth::kFormBody;
  for (auto [name, field] :
       {std::pair{"client_id", &grant.client_id}, std::pair{"client_secret", &grant.client_secret},
        std::pair{"refresh_token", &grant.refresh_token},
        std::pair{"token_uri", &grant.token_url}}) {
    auto value = Member(c, name);
    if (!value.ok()) return value.error();
    *field = std::move(value.value());
  }
  // The default has to come after the loop: set earlier, it would be overwritten by the empty
  // string read for a document without "token_uri".
  if (grant.token_url.empty()) grant.token_url = kGoogleTokenUri;
  return NewRefreshGrantSource(std::move(grant));
}

// Builds from the inside out: first the source described by "source_credentials", then the
// impersonating source that takes ownership of it together with the call's URL and delegates. The
// URL and the nested object are both required, and either one missing gives the same error.
Result<std::shared_ptr<TokenSource>> BuildImpersonated(const Json& c,
                                                       const CredentialOptions& options,
                                                       int depth) {
  auto url = Member(c, "service_account_impersonation_url");
  if (!url.ok()) return url.error();
  auto source_credentials = ObjectMember(c, "source_credentials");
  if (!source_credentials.ok()) return source_credentials.error();
  if (url->empty() || *source_credentials == nullptr) {
    return Error(std::string(texts::kMissingImpersonationSource));
  }
  auto delegates = StringArrayMember(c, "delegates");
  if (!delegates.ok()) return delegates.error();
  // The outermost document has depth 0 and each nested one adds 1. Impersonated documents at
  // depths 0 to 7 may open their source; one at depth 8 is refused here, before Build is entered
  // again.
  if (depth >= kMaxNesting) return Error(std::string(texts::kNestedTooDeeply));
  // The nested document passes through the same checks and may have any type Build accepts,
  // including another impersonated one.
  auto source = Build(**source_credentials, options, depth + 1);
  if (!source.ok()) return source.error();
  ImpersonationCall call;
  call.url = std::move(url.value());
  call.delegates = std::move(delegates.value());
  // One hour, set here for each impersonated source; no member of the document changes it.
  call.lifetime_seconds = 3600;
  return NewImpersonatedSource(std::move(source.value()), std::move(call));
}

// The object test must come first, since the later steps look up members. The depth counts the
// impersonated documents around this one, and only BuildImpersonated uses it.
Result<std::shared_ptr<TokenSource>> Build(const Json& c, const CredentialOptions& options,
                                           int depth) {
  if (!c.is_object()) return Error(std::string(texts::kCredentialsNotObject));
  if (Status status = CheckTopLevelTypes(c); !status.ok()) return status.error();
  auto oauth_client = IsOAuthClient(c);
  if (!oauth_client.ok()) return oauth_client.error();
  // This is a success, not an error: the caller receives a source made from the reason text, and
  // "type" isn't consulted.
  if (*oauth_client) return NewUnavailableSource(std::string(texts::kOAuthClientReason));

  auto type = Member(c, "type");
  if (!type.ok()) return type.error();
  if (type->empty()) return Error(std::string(texts::kMissingType));
  if (*type == "service_account") return BuildServiceAccount(c);
  if (*type == "authorized_user") return BuildAuthorizedUser(c);
  if (*type == "external_account") {
    // The executable permission is used for this type alone; impersonation hands the options down
    // unchanged, so it also holds for a nested external account.
    return NewExternalAccountSource(c, ExternalAccountOptions{options.allow_executables});
  }
  if (*type == "external_account_authorized_user") return NewExternalAuthorizedUserSource(c);
  if (*type == "impersonated_service_account") return BuildImpersonated(c, options, depth);
  return Error(std::string(texts::kUnknownCredentialType) + Quote(type.value()));
}

// The account an impersonation URL names: ".../serviceAccounts/<email>:generateAccessToken".
std::string ImpersonatedAccount(std::string_view url) {
  constexpr std::string_view kMarker = "/serviceAccounts/";
  // Searches from the end, so the last marker counts. For
  // ".../serviceAccounts/svc:generateAccessToken" the rest is "svc:generateAccessToken" and the
  // result "svc". Without a colon, find returns npos and the whole rest is kept.
  size_t at = url.rfind(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = url.substr(at + kMarker.size());
  return std::string(rest.substr(0, rest.find(':')));
}

// Makes a read error and an empty member look alike, which suits a description but not Build,
// where the error has to be reported.
std::string MemberOrEmpty(const Json& c, const char* key) {
  auto value = Member(c, key);
  return value.ok() ? std::move(value.value()) : std::string();
}

}  // namespace

// Reports no errors: a document that doesn't parse gives an empty kind and account. The account
// stays empty for types other than the three handled below, and for an external account without an
// impersonation URL.
CredentialInfo DescribeCredentials(std::string_view document) {
  CredentialInfo info;
  auto doc = ParseJsonObject(document);
  if (!doc.ok()) return info;
  const Json& c = doc.value();
  auto oauth_client = IsOAuthClient(c);
  if (oauth_client.ok() && *oauth_client) {
    info.kind = "oauth_client";
    return info;
  }
  info.kind = MemberOrEmpty(c, "type");
  if (info.kind == "service_account") {
    info.account = MemberOrEmpty(c, "client_email");
  } else if (info.kind == "impersonated_service_account" || info.kind == "external_account") {
    // This is the impersonated account, not the one behind the source credentials. The temporary
    // string lives until the end of the statement and the result is a copy, so no view is left
    // dangling.
    info.account = ImpersonatedAccount(MemberOrEmpty(c, "service_account_impersonation_url"));
  }
  return info;
}

Result<std::shared_ptr<TokenSource>> NewTokenSourceFromJson(std::string_view document,
                                                            const CredentialOptions& options) {
  auto doc = ParseJsonObject(document);
  if (!doc.ok()) return doc.error();
  return Build(doc.value(), options, 0);
}

}  // namespace relay::auth
