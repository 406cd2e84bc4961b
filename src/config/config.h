#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/warning.h"

namespace relay::config {

struct ServerConfig {
  int64_t port = 0;
  int64_t read_timeout_seconds = 0;
  int64_t write_timeout_seconds = 0;
  int64_t idle_timeout_seconds = 0;
  int64_t threads = 0;                  // I/O threads; 0: one per core
  int64_t max_request_body_bytes = 0;   // 0: no limit (bodies over the threshold stream)
  int64_t max_response_body_bytes = 0;  // 0: no limit (bodies over the threshold stream)
  int64_t stream_threshold_bytes = 0;   // larger bodies stream; 0: 8 MiB
  // The service's address as viewers reach it ("https://viewer.example.org"); empty: built
  // from each request's Host.
  std::string public_base_url;
  std::string address;  // IPv4 or IPv6 address to listen on; empty: every one
  // Peers whose forwarding headers are believed (addresses, CIDR ranges); unset: every peer.
  std::optional<std::vector<std::string>> trusted_proxies;
  int64_t shutdown_timeout_seconds = 10;  // how long a graceful stop lets requests finish
  std::string tls_cert_file;            // PEM chain; with tls_key_file the port speaks TLS
  std::string tls_key_file;             // PEM private key
  bool http2 = true;                    // HTTP/2 beside HTTP/1.1 (ALPN, prior knowledge)
  // Process-wide bounds; 0 (or less): the default named beside each.
  int64_t max_connections = 0;             // from the descriptor limit
  int64_t max_connections_per_client = 0;  // none
  int64_t max_header_bytes = 0;            // 1 MiB + 4096
  int64_t header_memory_bytes = 0;         // 256 MiB
  int64_t memory_limit_bytes = 0;          // the memory-pressure guard off
  int64_t metrics_port = 0;  // the Prometheus listener; 0: none
};

struct GoogleConfig {
  std::string project_id;
  std::string location;
  std::string dataset;
  std::string dicom_store;
  std::string credentials_path;
  std::string credentials_source = "file";  // "file", "metadata" or "default" (empty: file)
  std::string api_endpoint;                 // empty: https://healthcare.googleapis.com
  std::string ca_file;                      // extra PEM roots; empty: the system roots alone
  int64_t request_timeout_seconds = 0;      // bound on one store call; 0: 3600
  bool rewrite_store_urls = true;  // the store's absolute URLs in replies, to the service's
  bool prefetch_token = false;     // fetch the first token at start-up
};

// Who may use the store: the viewer sign-in.
struct AuthConfig {
  std::string mode = "none";          // "none", "oidc" or "iap" (empty: none)
  std::string issuer;                 // oidc: the token's "iss", exactly
  std::vector<std::string> audience;  // the token's "aud" must hold one of them
  std::string jwks_url;               // empty: from discovery (oidc), Google's (iap)
  // Claim name (lower case) to the values accepted for it.
  std::vector<std::pair<std::string, std::vector<std::string>>> required_claims;
  int64_t leeway_seconds = 60;  // for exp, nbf and iat
};

// Filled once by Load and read-only afterwards.
struct Config {
  ServerConfig server;
  std::string log_level;
  GoogleConfig google;
  std::vector<std::string> allowed_origins;
  bool log_request_urls = true;  // the plain "Requesting URL: " line per store call
  AuthConfig auth;
  // What looked wrong in the file without stopping the load: unknown keys, empty store
  // identifiers, allowed origins that can never match. Logged at start-up.
  std::vector<Warning> warnings;
};

// Finds config.<ext> in ./config, then in the working directory, parses it as YAML and applies
// the environment overrides. Writes nothing itself: what looks wrong but loads is returned in
// `warnings`.
Result<Config> Load();

}  // namespace relay::config
