#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "auth/metadata_probe.h"
#include "common/error.h"

namespace relay::auth {

// Reads one environment variable; no value when unset.
using Environment = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

// The metadata server: GCE_METADATA_HOST when set and not empty, else `fallback`.
std::string MetadataHost(const Environment& env, const std::string& fallback);

// What the application-default order settled on.
struct DefaultChoice {
  enum class Kind { kFile, kMetadata };
  Kind kind = Kind::kFile;
  std::string path;                    // kFile: the credentials file
  std::string origin;                  // kFile: what named it, for errors
  std::string metadata_host;           // kMetadata
  std::optional<MetadataProbe> probe;  // kMetadata: the start-up look, when one was made
};

struct DefaultLookup {
  Environment env;
  std::string metadata_host;  // when GCE_METADATA_HOST is not set
  std::chrono::milliseconds probe_timeout{3000};
  std::string product_name_file;
};

// Google's application-default order (see NewGoogleClientFor). Reads no credentials file: a
// file chosen here that turns out unusable is the caller's error, not a reason to go on.
Result<DefaultChoice> ChooseDefaultCredentials(const DefaultLookup& lookup);

}  // namespace relay::auth
