/*
 * Builds plain-HTTP metadata addresses by joining host and path as given, with no check of either.
 */
#include "auth/metadata_server.h"

#include "http/url.h"

namespace relay::auth {

std::string MetadataUrl(std::string_view host, std::string_view path) {
  std::string url = "http://";
  url.append(host).append("/computeMetadata/v1/").append(path);
  return url;
}

std::string MetadataTokenUrl(std::string_view host) {
  std::string url = MetadataUrl(host, "instance/service-accounts/default/token?scopes=");
  // The scope is itself a URL, so its reserved characters must be escaped inside the query.
  http::AppendQueryEscaped(url, kHealthcareScope);
  return url;
}

std::string MetadataEmailUrl(std::string_view host) {
  return MetadataUrl(host, "instance/service-accounts/default/email");
}

}  // namespace relay::auth
