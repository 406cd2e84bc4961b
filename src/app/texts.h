#pragma once

#include <string_view>

// The service's lifecycle texts: the lines it logs while starting, serving and stopping, and
// what its command line prints. Operators' alerts, dashboards and scripts match them byte for
// byte: none of these may change.
namespace relay::app::texts {

// Written plainly to standard error before a logger exists.
inline constexpr std::string_view kFailedToLoadConfig =
    "Failed to load configuration: ";  // + the error

// Log messages.
inline constexpr std::string_view kLogStartingServer = "Starting server";
inline constexpr std::string_view kLogShuttingDown = "Shutting down server...";
inline constexpr std::string_view kLogServerExiting = "Server exiting";
inline constexpr std::string_view kLogServerFailed = "Server failed";
inline constexpr std::string_view kLogHttpsClientFailed = "Failed to initialize HTTPS client";
// The TLS certificate and key: unusable at start-up (fatal), read again on SIGHUP, or kept
// because the new pair is unusable.
inline constexpr std::string_view kLogTlsFailed = "Failed to load TLS certificate";
inline constexpr std::string_view kLogTlsReloaded = "TLS certificate reloaded";
inline constexpr std::string_view kLogTlsReloadFailed =
    "TLS certificate reload failed, keeping the previous one";

// Fields of the "Starting server" record besides the port.
inline constexpr std::string_view kKeyVersion = "version";
inline constexpr std::string_view kKeyStoreUrl = "store_url";
inline constexpr std::string_view kKeyCredentialKind = "credential_kind";
inline constexpr std::string_view kKeyAllowedOrigins = "allowed_origins";  // comma-separated

// The command line. --version prints kName, a blank and the version.
inline constexpr std::string_view kName = "dicomweb-relay";
// Refused arguments: one line on standard error, "<kName>: <cause>; <kUsage>".
inline constexpr std::string_view kUsage = "usage: dicomweb-relay [--check | --help | --version]";
inline constexpr std::string_view kUnknownOption = "unknown option ";  // + the quoted argument
inline constexpr std::string_view kOneOptionAtMost = "one option at most";

// --help, after the first line "<kName> <version>".
inline constexpr std::string_view kHelp =
    R"(Relays the DICOMweb requests of a browser DICOM viewer to one DICOM store in the Google
Cloud Healthcare API. Every request under /dicomWeb goes to the store with the same method,
path, query, headers and body plus a bearer token obtained from the service's Google
credentials, and the store's reply comes back. Also: CORS for the allowed origins,
GET /health, JSON access and audit logs on standard output, a graceful shutdown on SIGINT
or SIGTERM.

usage: dicomweb-relay [--check | --help | --version]

Without an option the service starts and serves until SIGINT or SIGTERM.

Options:
  --check      load the configuration and the credentials, obtain a token, make one search
               in the store (GET <store>/studies?limit=1), print each step with its
               outcome and exit: 0 when every step passed, 1 otherwise. Opens no port.
  -h, --help   print this text and exit.
  --version    print the name and the version and exit.

Configuration:
  One YAML file named "config" with one of the extensions json, toml, yaml, yml,
  properties, props, prop, hcl, tfvars, dotenv, env, ini (tried in that order) or none,
  read as YAML whatever its extension, looked for first in ./config/ and then in the
  working directory. Relative paths in it are taken from the working directory.

  Each key can be overridden by an environment variable named after it in upper case with
  "." replaced by "_" (google.credentials_path: GOOGLE_CREDENTIALS_PATH). A variable counts
  only when the key is present in the file and the variable is not empty; ALLOWED_ORIGINS
  is split at commas. HTTPS_PROXY, HTTP_PROXY and NO_PROXY apply to the calls to Google;
  GOOGLE_APPLICATION_CREDENTIALS and GCE_METADATA_HOST to the "default" and "metadata"
  values of google.credentials_source.

Exit status: 0 on success, 1 on a failure, 2 for an argument that is refused.
)";

// --check: one line per step, "<mark> <step>: <detail>", then the verdict.
inline constexpr std::string_view kCheckPassed = "[passed]";
inline constexpr std::string_view kCheckFailed = "[FAILED]";
inline constexpr std::string_view kCheckSkipped = "[skipped]";
// A configuration warning: "[warning] <message> (<field>=<value>, ...)".
inline constexpr std::string_view kCheckWarning = "[warning]";
inline constexpr std::string_view kStepConfiguration = "configuration file";
inline constexpr std::string_view kStepStoreUrl = "store URL";
inline constexpr std::string_view kStepHttpsClient = "HTTPS client";
inline constexpr std::string_view kStepCredentials = "credentials";
inline constexpr std::string_view kStepToken = "access token";
inline constexpr std::string_view kStepStoreReply = "store reply";
inline constexpr std::string_view kSystemRoots = "system roots";
inline constexpr std::string_view kSystemRootsAnd = "system roots and ";  // + google.ca_file
inline constexpr std::string_view kTokenObtained = "obtained (not shown)";
inline constexpr std::string_view kNoAnswerWithin = "no answer within ";  // + the duration
inline constexpr std::string_view kSkippedAfter = "not tried, ";          // + the failed step
inline constexpr std::string_view kSkippedFailed = " failed";
inline constexpr std::string_view kCheckAllPassed = "check passed";
inline constexpr std::string_view kCheckFailedAt = "check failed: ";  // + the failed steps
inline constexpr std::string_view kCredentialFile = "file ";          // + credentials_path
inline constexpr std::string_view kSourceMetadata = "metadata server";
inline constexpr std::string_view kSourceDefault = "application-default order";

}  // namespace relay::app::texts
