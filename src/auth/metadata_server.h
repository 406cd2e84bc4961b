#pragma once

#include <string>
#include <string_view>

namespace relay::auth {

// Names the metadata server (host or host:port), as Google's own libraries read it.
inline constexpr const char* kMetadataHostVariable = "GCE_METADATA_HOST";
// The metadata server without that variable: its link-local address, which needs no name
// resolution (Google's libraries use it for the same reason).
inline constexpr const char* kDefaultMetadataHost = "169.254.169.254";
// The header every request to the metadata server carries and every reply of it returns.
inline constexpr const char* kMetadataFlavorHeader = "Metadata-Flavor";
inline constexpr const char* kMetadataFlavor = "Google";
// The scope asked of the metadata server, where the platform lets a caller choose.
inline constexpr const char* kHealthcareScope = "https://www.googleapis.com/auth/cloud-healthcare";

// "http://<host>/computeMetadata/v1/<path>".
std::string MetadataUrl(std::string_view host, std::string_view path);
// The default service account's token, with the Healthcare scope asked for.
std::string MetadataTokenUrl(std::string_view host);
// The default service account's email.
std::string MetadataEmailUrl(std::string_view host);

}  // namespace relay::auth
