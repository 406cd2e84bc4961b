/*
 * Decides where application-default credentials come from by trying places in a fixed order: the
 * file named by a variable, gcloud's file, a metadata host named by a variable, then the fallback
 * metadata host. The first match returns at once, and if none matches the error lists what was
 * tried. Variables are read through the Environment function in the lookup, and an empty one
 * counts as unset.
 */
#include "auth/default_credentials.h"

#include <sys/stat.h>

#include <cstdlib>

#include "auth/metadata_server.h"
#include "auth/texts.h"

namespace relay::auth {
namespace {

constexpr const char* kApplicationCredentialsVariable = "GOOGLE_APPLICATION_CREDENTIALS";
constexpr const char* kWellKnownFile = "application_default_credentials.json";

std::optional<std::string> NonEmpty(const Environment& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// gcloud's file: in CLOUDSDK_CONFIG when set, else in ~/.config/gcloud. Empty when neither
// variable is set.
std::string WellKnownFile(const Environment& env) {
  // A directory set here decides alone: if the file isn't in it, the one under HOME isn't tried.
  if (auto dir = NonEmpty(env, "CLOUDSDK_CONFIG")) return *dir + "/" + kWellKnownFile;
  if (auto home = NonEmpty(env, "HOME")) return *home + "/.config/gcloud/" + kWellKnownFile;
  return {};
}

// As Google's libraries decide: a file that cannot even be looked at counts as absent.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  // Read at start-up, while no other thread changes the environment.
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  // Building a std::string from a null pointer is undefined, so an unset variable has to leave
  // here.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string MetadataHost(const Environment& env, const std::string& fallback) {
  return NonEmpty(env, kMetadataHostVariable).value_or(fallback);
}

Result<DefaultChoice> ChooseDefaultCredentials(const DefaultLookup& lookup) {
  DefaultChoice choice;
  // Existence isn't checked, unlike for gcloud's file, so a mistyped path doesn't silently select
  // other credentials.
  if (auto named = NonEmpty(lookup.env, kApplicationCredentialsVariable)) {
    choice.path = *named;
    choice.origin = std::string(texts::kFromApplicationCredentialsVariable);
    return choice;
  }
  const std::string well_known = WellKnownFile(lookup.env);
  if (!well_known.empty() && Exists(well_known)) {
    choice.path = well_known;
    choice.origin = std::string(texts::kFromGcloudFile) + " " + well_known;
    return choice;
  }

  choice.kind = DefaultChoice::Kind::kMetadata;
  // Named explicitly: trusted without a look, as Google's libraries do.
  if (auto host = NonEmpty(lookup.env, kMetadataHostVariable)) {
    choice.metadata_host = *host;
    return choice;
  }
  choice.metadata_host = lookup.metadata_host;
  MetadataProbe probe = ProbeMetadataServer(choice.metadata_host, lookup.probe_timeout);
  // Either sign is enough, and the product name is consulted only when the probe got no answer.
  // The probe is moved only in this branch, which returns, so its cause is still intact for the
  // message below.
  if (probe.answered || ProductNameIsGoogle(lookup.product_name_file)) {
    choice.probe = std::move(probe);
    return choice;
  }
  std::string message(texts::kNoDefaultCredentials);
  message.append(texts::kVariableNotSet);
  if (well_known.empty()) {
    message.append(texts::kNoGcloudDirectory);
  } else {
    message.append(texts::kNoGcloudFileAt).append(well_known);
  }
  message.append(texts::kNoMetadataServerAt)
      .append(choice.metadata_host)
      .append(" (")
      .append(probe.cause)
      .append(")");
  return Error(std::move(message));
}

}  // namespace relay::auth
