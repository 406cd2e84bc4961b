/*
 * Turns the configuration file and the process environment into one checked Config. Load runs the
 * stages in order: find the file, read it under a size cap, parse the YAML, flatten it to dotted
 * keys, lay the environment over them, decode, then collect warnings. Decode asks the Decoder for
 * one key at a time, which fills the Config and also records the known keys. Bad values gather in
 * one list, so a single run reports them together, while a failure in an earlier stage returns at
 * once.
 */
#include "config/config.h"

#include <algorithm>

#include "common/address_range.h"
#include "common/ascii.h"
#include "common/file_read.h"
#include "common/quote.h"
#include "config/config_warnings.h"
#include "config/decode_errors.h"
#include "config/decoder.h"
#include "config/env_overlay.h"
#include "config/file_search.h"
#include "config/key_set.h"
#include "config/texts.h"
#include "config/yaml_tree.h"

namespace relay::config {

namespace {

// Far above any real configuration file; a link to a device such as /dev/zero stops here.
constexpr uint64_t kMaxConfigFileBytes = uint64_t{64} << 20;

// The sign-in settings that cannot work: an unknown mode, a missing issuer or audience.
void CheckAuth(AuthConfig& auth, std::vector<std::string>& failures) {
  // A blank mode is written back as "none", so a Config that loads holds one of the three names.
  if (auth.mode.empty()) auth.mode = "none";
  if (auth.mode != "none" && auth.mode != "oidc" && auth.mode != "iap") {
    failures.push_back(std::string(texts::kUnknownAuthMode) + Quote(auth.mode));
    // The issuer and audience rules depend on the mode, so they cannot be judged for an unknown
    // one.
    return;
  }
  if (auth.leeway_seconds < 0) {
    failures.push_back(std::string(texts::kNegativeLeeway) + std::to_string(auth.leeway_seconds));
  }
  // The leeway is checked even with sign-in off; the rules below apply only to the other two
  // modes.
  if (auth.mode == "none") return;
  if (auth.mode == "oidc" && auth.issuer.empty()) {
    failures.push_back(std::string(texts::kIssuerRequired));
  }
  // A list of nothing but empty texts counts as no audience: ["", ""] fails and ["", "a"] passes.
  const bool has_audience = std::any_of(auth.audience.begin(), auth.audience.end(),
                                        [](const std::string& a) { return !a.empty(); });
  if (!has_audience) failures.push_back(std::string(texts::kAudienceRequired) + auth.mode);
}

// Empty, or http:// or https:// with a host and without a query or fragment.
bool IsPublicBaseUrl(std::string_view url) {
  if (url.empty()) return true;
  const std::string lower = AsciiLower(url);
  std::string_view rest = lower;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  const size_t host_end = rest.find('/');
  const std::string_view host = rest.substr(0, host_end);
  if (host.empty() || host.find_first_of("@ \t") != std::string_view::npos) return false;
  return rest.find_first_of("?# \t\r\n") == std::string_view::npos;
}

// The listening address, the trusted proxies and the drain time, as far as they can be judged
// before anything starts.
void CheckServerKeys(const ServerConfig& server, std::vector<std::string>& failures) {
  if (!server.address.empty() && !IpAddress::Parse(server.address)) {
    failures.push_back(std::string(texts::kBadServerAddress) + Quote(server.address));
  }
  if (server.trusted_proxies) {
    // Each bad entry adds its own failure, so one run names them all.
    for (const std::string& proxy : *server.trusted_proxies) {
      if (Result<AddressRange> range = AddressRange::Parse(proxy); !range) {
        failures.push_back(std::string(texts::kBadTrustedProxy) + range.error().message());
      }
    }
  }
  // The default of 10 passes, so this catches a configured 0 or less, including 0.5, which
  // Decoder::Int cuts to 0.
  if (server.shutdown_timeout_seconds < 1) {
    failures.push_back(std::string(texts::kShutdownTimeoutTooSmall) +
                       std::to_string(server.shutdown_timeout_seconds));
  }
}

// Fills a Config through `d`, which keeps the keys asked for.
Result<Config> Decode(Decoder& d) {
  // Starts from the defaults in the structs; a key that is absent or null leaves its default in
  // place.
  Config config;
  // Asking for a key also makes it known. A setting added to the structs needs its line here, or
  // it keeps its default and the file's key is reported as unknown.
  d.Section("server");
  d.Int("server.port", config.server.port);
  d.Int("server.read_timeout_seconds", config.server.read_timeout_seconds);
  d.Int("server.write_timeout_seconds", config.server.write_timeout_seconds);
  d.Int("server.idle_timeout_seconds", config.server.idle_timeout_seconds);
  d.Int("server.threads", config.server.threads);
  d.Int("server.max_request_body_bytes", config.server.max_request_body_bytes);
  d.Int("server.max_response_body_bytes", config.server.max_response_body_bytes);
  d.Int("server.stream_threshold_bytes", config.server.stream_threshold_bytes);
  d.Text("server.public_base_url", config.server.public_base_url);
  d.Text("server.address", config.server.address);
  d.TextList("server.trusted_proxies", config.server.trusted_proxies);
  d.Int("server.shutdown_timeout_seconds", config.server.shutdown_timeout_seconds);
  d.Text("server.tls_cert_file", config.server.tls_cert_file);
  d.Text("server.tls_key_file", config.server.tls_key_file);
  d.Bool("server.http2", config.server.http2);
  d.Int("server.max_connections", config.server.max_connections);
  d.Int("server.max_connections_per_client", config.server.max_connections_per_client);
  d.Int("server.max_header_bytes", config.server.max_header_bytes);
  d.Int("server.header_memory_bytes", config.server.header_memory_bytes);
  d.Int("server.memory_limit_bytes", config.server.memory_limit_bytes);
  d.Int("server.metrics_port", config.server.metrics_port);
  d.Text("log_level", config.log_level);
  d.Section("google");
  d.Text("google.project_id", config.google.project_id);
  d.Text("google.location", config.google.location);
  d.Text("google.dataset", config.google.dataset);
  d.Text("google.dicom_store", config.google.dicom_store);
  d.Text("google.credentials_path", config.google.credentials_path);
  d.Text("google.credentials_source", config.google.credentials_source);
  d.Text("google.api_endpoint", config.google.api_endpoint);
  d.Text("google.ca_file", config.google.ca_file);
  d.Int("google.request_timeout_seconds", config.google.request_timeout_seconds);
  d.Bool("google.rewrite_store_urls", config.google.rewrite_store_urls);
  d.Bool("google.prefetch_token", config.google.prefetch_token);
  d.TextList("allowed_origins", config.allowed_origins);
  d.Bool("log_request_urls", config.log_request_urls);
  d.Section("auth");
  d.Text("auth.mode", config.auth.mode);
  d.Text("auth.issuer", config.auth.issuer);
  d.TextList("auth.audience", config.auth.audience);
  d.Text("auth.jwks_url", config.auth.jwks_url);
  d.TextListMap("auth.required_claims", config.auth.required_claims);
  d.Int("auth.leeway_seconds", config.auth.leeway_seconds);
  // The checks below add to the decoder's failures. A field that failed to decode still holds its
  // default, so a shutdown timeout of "abc" is reported once: the check after it sees 10.
  std::vector<std::string> failures = d.failures();
  CheckServerKeys(config.server, failures);
  CheckAuth(config.auth, failures);
  if (config.google.request_timeout_seconds < 0) {
    failures.push_back(std::string(texts::kNegativeRequestTimeout) +
                       std::to_string(config.google.request_timeout_seconds));
  }
  if (!IsPublicBaseUrl(config.server.public_base_url)) {
    failures.push_back(std::string(texts::kInvalidPublicBaseUrl) +
                       Quote(config.server.public_base_url));
  }
  // Certificate and key go together: both empty or both set is accepted, exactly one is a failure.
  if (config.server.tls_cert_file.empty() != config.server.tls_key_file.empty()) {
    failures.push_back(std::string(texts::kTlsPairIncomplete));
  }
  // A reference, so that the empty value is replaced in the Config itself before the names are
  // compared.
  std::string& source = config.google.credentials_source;
  if (source.empty()) source = "file";
  if (source != "file" && source != "metadata" && source != "default") {
    failures.push_back(std::string(texts::kUnknownCredentialsSource) + Quote(source));
  }
  // One failure is enough to withhold the whole Config; no partly valid one is returned.
  if (!failures.empty()) {
    return DecodeErrors(std::move(failures)).Wrap(texts::kUnmarshalFailed);
  }
  return config;
}

}  // namespace

Result<Config> Load() {
  Result<std::string> cwd = WorkingDirectory();
  if (!cwd) return cwd.error().Wrap(texts::kReadFailed);
  const std::vector<std::string> directories = SearchDirectories(*cwd);
  const std::optional<std::string> path = FindConfigFile(directories);
  if (!path) return NotFoundError(directories).Wrap(texts::kReadFailed);
  Result<std::string> text = ReadWholeFile(*path, kMaxConfigFileBytes);
  if (!text) return text.error().Wrap(texts::kReadFailed);
  Result<Value> document = ParseYamlDocument(*text);
  // Two wraps: the inner one marks the parse, the outer one is shared with the other stages before
  // decoding.
  if (!document) return document.error().Wrap(texts::kWhileParsing).Wrap(texts::kReadFailed);
  // Overrides go onto the flattened keys, not into the document, which is still needed below to
  // find the file's unknown keys.
  const Settings settings = ApplyEnvironment(FlattenKeys(*document), ProcessEnvironment);
  Decoder decoder(settings);
  Result<Config> config = Decode(decoder);
  // Has to come after Decode, because known() is complete only once each key has been asked for.
  if (config) config->warnings = ConfigWarnings(*document, decoder.known(), *config);
  return config;
}

}  // namespace relay::config
