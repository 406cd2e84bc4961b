#pragma once

#include <string_view>

// The service's fixed texts: reply bodies the viewer reads and log messages operators' alerts
// match. Peers and alerts rely on them byte for byte: none of these may change.
namespace relay::api::texts {

// Reply bodies of the DICOMweb route (plain error replies).
inline constexpr std::string_view kInvalidPath = "Invalid path";
inline constexpr std::string_view kBodyTooLarge = "Request body too large";
inline constexpr std::string_view kRequestFailed = "Request failed: ";  // + the error
inline constexpr std::string_view kFailedToReadBody = "Failed to read request body";
inline constexpr std::string_view kMethodNotAllowed = "Method Not Allowed";

// Refusals of the sign-in step (plain error replies).
inline constexpr std::string_view kSignInRequired = "Sign-in required";
inline constexpr std::string_view kInvalidToken = "Invalid token";
inline constexpr std::string_view kInsufficientScope = "Access not granted";
inline constexpr std::string_view kSignInUnavailable = "Sign-in unavailable";

// /health: {"status":"ok","timestamp":...}.
inline constexpr std::string_view kHealthStatusKey = "status";
inline constexpr std::string_view kHealthStatusOk = "ok";
inline constexpr std::string_view kHealthTimestampKey = "timestamp";

// /ready: {"status":"ready"}, or 503 {"status":"not ready","reason":...}.
inline constexpr std::string_view kReadyBody = "{\"status\":\"ready\"}\n";
inline constexpr std::string_view kNotReadyPrefix = "{\"status\":\"not ready\",\"reason\":\"";
inline constexpr std::string_view kNotReadySuffix = "\"}\n";
inline constexpr std::string_view kNotReadyDraining = "shutting down";
inline constexpr std::string_view kNotReadyNoToken = "no access token yet";
inline constexpr std::string_view kNotReadyTokenFailed = "access token request failed";

// /auth/login and /auth/logout: {"message":...}.
inline constexpr std::string_view kAuthMessageKey = "message";
inline constexpr std::string_view kLoginMessage =
    "Login functionality will be implemented in a future version";
inline constexpr std::string_view kLogoutMessage =
    "Logout functionality will be implemented in a future version";

// Log messages.
inline constexpr std::string_view kLogApiRequest = "API Request";
inline constexpr std::string_view kLogDicomAccess = "DICOM Access";
inline constexpr std::string_view kLogForwarding = "Forwarding request";
inline constexpr std::string_view kLogForwardingFailed = "Request forwarding failed";
inline constexpr std::string_view kLogFailedToReadBody = "Failed to read request body";
inline constexpr std::string_view kLogStreamingFailed = "Response streaming failed";
// Debug: a reply of a type that may hold the store's URLs went out as the store sent it.
inline constexpr std::string_view kLogStoreUrlsNotRewritten = "Store URLs not rewritten";
inline constexpr std::string_view kLogGoogleAuthFailed = "Failed to initialize Google auth client";
inline constexpr std::string_view kLogTrustedProxiesInvalid = "Invalid trusted proxies";
inline constexpr std::string_view kLogAccessDenied = "Access denied";
// The audit record's user when no sign-in mode is on.
inline constexpr std::string_view kAuditUserPlaceholder = "TODO: userID";

}  // namespace relay::api::texts
