/*
 * Puts the configured source of the credentials into words and joins it to the kind and account
 * found for them.
 */
#include "app/credential_text.h"

#include "app/texts.h"

namespace relay::app {

std::string CredentialSourceText(const config::GoogleConfig& google) {
  if (google.credentials_source == "metadata") return std::string(texts::kSourceMetadata);
  if (google.credentials_source == "default") return std::string(texts::kSourceDefault);
  // Any other value, an empty one included, is described as the file at credentials_path.
  return std::string(texts::kCredentialFile).append(google.credentials_path);
}

std::string CredentialText(const auth::CredentialInfo& credential,
                           const config::GoogleConfig& google) {
  std::string out = credential.kind;
  if (!credential.account.empty()) out.append(" ").append(credential.account);
  out.append(" (").append(CredentialSourceText(google)).append(")");
  return out;
}

}  // namespace relay::app
