#pragma once

#include <string_view>

// Sign-in's fixed texts: the short reasons a refusal gives in error_description and in the
// "Access denied" record, and the records of the key-set fetches. Viewers and operators' alerts
// match them: none of these may change.
namespace relay::signin::texts {

// Why a request was refused.
inline constexpr std::string_view kNoToken = "no token";
inline constexpr std::string_view kTokenTooLarge = "token too large";
inline constexpr std::string_view kMalformedToken = "malformed token";
inline constexpr std::string_view kUnsupportedHeader = "unsupported token header";
inline constexpr std::string_view kUnsupportedAlgorithm = "unsupported algorithm";
inline constexpr std::string_view kUnknownKey = "unknown signing key";
inline constexpr std::string_view kKeyMismatch = "signing key does not fit the algorithm";
inline constexpr std::string_view kBadSignature = "bad signature";
inline constexpr std::string_view kKeysUnavailable = "signing keys unavailable";
inline constexpr std::string_view kNoExpiry = "token has no expiry";
inline constexpr std::string_view kExpired = "token expired";
inline constexpr std::string_view kNotYetValid = "token not yet valid";
inline constexpr std::string_view kIssuedInFuture = "token issued in the future";
inline constexpr std::string_view kWrongIssuer = "wrong issuer";
inline constexpr std::string_view kWrongAudience = "wrong audience";
inline constexpr std::string_view kMalformedClaim = "malformed claim: ";       // + claim name
inline constexpr std::string_view kMissingClaim = "missing claim: ";           // + claim name
inline constexpr std::string_view kClaimNotAccepted = "claim not accepted: ";  // + claim name

// Key sets and discovery (errors wrapped into the records below).
inline constexpr std::string_view kNotAKeySet = "not a JSON key set";
inline constexpr std::string_view kNoUsableKey = "the key set holds no usable key";
inline constexpr std::string_view kNotADiscoveryDocument =
    "not an OpenID discovery document with a jwks_uri";
inline constexpr std::string_view kUnexpectedStatus = "unexpected status ";  // + status line
inline constexpr std::string_view kFetchTimedOut = "no reply within ";       // + duration

// Records.
inline constexpr std::string_view kLogKeySetFetched = "Signing keys fetched";
inline constexpr std::string_view kLogKeySetFetchFailed = "Signing key fetch failed";
inline constexpr std::string_view kKeyUrl = "url";
inline constexpr std::string_view kKeyKeys = "keys";
inline constexpr std::string_view kKeyMaxAge = "max_age_seconds";

}  // namespace relay::signin::texts
