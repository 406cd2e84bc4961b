/*
 * Reads the configured credentials file for its type and account and formats them for display. A
 * file that cannot be read or parsed is no error here: the kind becomes the unknown text and the
 * account stays empty, while the source still names the path.
 */
#include "app/credential_description.h"

#include <nlohmann/json.hpp>

#include "app/texts.h"
#include "common/file_read.h"

namespace relay::app {
namespace {

// As the Google client bounds it: far above any credentials file.
constexpr uint64_t kMaxCredentialsFileBytes = uint64_t{16} << 20;

std::string TextMember(const nlohmann::json& document, const char* name) {
  const auto it = document.find(name);
  // A member that is not a string counts as absent, since get would throw on it.
  if (it == document.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

CredentialDescription DescribeCredential(const config::GoogleConfig& google) {
  CredentialDescription out;
  out.source = std::string(texts::kCredentialFile).append(google.credentials_path);
  Result<std::string> text = ReadWholeFile(google.credentials_path, kMaxCredentialsFileBytes);
  if (text.ok()) {
    // With exceptions turned off, malformed text gives a discarded value, which fails the object
    // test below.
    const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_object()) {
      out.kind = TextMember(document, "type");
      out.account = TextMember(document, "client_email");
    }
  }
  if (out.kind.empty()) out.kind = texts::kUnknownKind;
  return out;
}

std::string CredentialText(const CredentialDescription& credential) {
  std::string out = credential.kind;
  if (!credential.account.empty()) out.append(" ").append(credential.account);
  out.append(" (").append(credential.source).append(")");
  return out;
}

}  // namespace relay::app
