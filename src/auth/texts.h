#pragma once

#include <string_view>

// The fixed texts of token and credential errors. They reach the viewer in "Request failed: "
// replies and operators in log records, where alerts match them byte for byte: none of these
// may change. Messages built from parts keep each part here and the building code where it is.
namespace relay::auth::texts {

// What each kind of token call says first: "<phrase>: <what went wrong>".
inline constexpr std::string_view kOAuth2CannotFetch = "oauth2: cannot fetch token";
inline constexpr std::string_view kStsCannotExchange = "sts: cannot exchange token";
inline constexpr std::string_view kImpersonateCannotGenerate =
    "impersonate: cannot generate access token";
inline constexpr std::string_view kExecutableSource = "executable credential source";

// The Google client.
inline constexpr std::string_view kFailedToGetAccessToken = "failed to get access token";
inline constexpr std::string_view kFailedToReadCredentials = "failed to read credentials file";
inline constexpr std::string_view kFailedToInitGoogleClient = "failed to initialize Google client";

// The token cache.
inline constexpr std::string_view kRequestFailedUnexpectedly = "token request failed unexpectedly";
inline constexpr std::string_view kRequestAbandoned = "token request abandoned";
inline constexpr std::string_view kDidNotFinishWithin =
    "token request did not finish within ";  // + duration

// Token calls: "<method> \"<url>\": ..." and "<phrase>: <status>\nResponse: <body>".
inline constexpr std::string_view kStoppedAtTimeLimit =
    "\": token request stopped at its time limit";  // after "<method> \"<url>"
inline constexpr std::string_view kPhraseSeparator = ": ";
inline constexpr std::string_view kUrlOpen = " \"";
inline constexpr std::string_view kUrlClose = "\": ";
inline constexpr std::string_view kResponseBody = "\nResponse: ";
// Token replies: "<phrase>: cannot parse token response" and the like.
inline constexpr std::string_view kCannotParseTokenResponse = ": cannot parse token response";
inline constexpr std::string_view kExpiresInNotNumber =
    ": cannot parse token response: \"expires_in\" is not a number";
inline constexpr std::string_view kErrorDecodingJwt = ": error decoding JWT token";
inline constexpr std::string_view kMissingAccessToken =
    "oauth2: server response missing access_token";
// The ID token whose "exp" gives the expiry.
inline constexpr std::string_view kIdTokenNotJws = "the ID token is not a JWS in compact form";
inline constexpr std::string_view kIdTokenClaimsNotBase64 =
    "the ID token's claims are not base64url";
inline constexpr std::string_view kIdTokenClaimsNotJson =
    "the ID token's claims are not a JSON object";
inline constexpr std::string_view kIdTokenNoExp = "the ID token has no numeric \"exp\" claim";

// The metadata server: "metadata server: cannot fetch token: <cause>".
inline constexpr std::string_view kMetadataCannotFetch = "metadata server: cannot fetch token";
inline constexpr std::string_view kGetWord = "Get";  // + kUrlOpen + url + kUrlClose
inline constexpr std::string_view kNotMetadataServer =
    "the reply carries no \"Metadata-Flavor: Google\" header, so no metadata server sent it "
    "(a proxy may have answered)";
inline constexpr std::string_view kMetadataNoAccessToken = "the reply holds no access_token";
inline constexpr std::string_view kMetadataNoLifetime =
    "the reply holds no positive \"expires_in\"";

// The application-default order: "could not find default credentials: <what was tried>".
inline constexpr std::string_view kNoDefaultCredentials = "could not find default credentials";
inline constexpr std::string_view kFromApplicationCredentialsVariable =
    "credentials named by GOOGLE_APPLICATION_CREDENTIALS";
inline constexpr std::string_view kFromGcloudFile = "gcloud credentials file";  // + " " + path
inline constexpr std::string_view kVariableNotSet = ": GOOGLE_APPLICATION_CREDENTIALS is not set or empty, ";
inline constexpr std::string_view kNoGcloudFileAt = "no gcloud credentials file at ";  // + path
inline constexpr std::string_view kNoGcloudDirectory =
    "no gcloud credentials file (neither CLOUDSDK_CONFIG nor HOME is set)";
inline constexpr std::string_view kNoMetadataServerAt =
    ", and no metadata server answered at ";  // + host + " (" + cause + ")"
inline constexpr std::string_view kProbeNoFlavor =
    "the reply carries no \"Metadata-Flavor: Google\" header";

// The credential source of the configuration.
inline constexpr std::string_view kUnknownCredentialsSource =
    "unknown credentials source ";  // + quoted name + kAllowedSources
inline constexpr std::string_view kAllowedSources = " (allowed: file, metadata, default)";

// The credentials file.
inline constexpr std::string_view kCredentialsNotObject = "json: the credentials must be an object";
inline constexpr std::string_view kMissingType = "missing 'type' field in credentials";
inline constexpr std::string_view kUnknownCredentialType =
    "unknown credential type: ";  // + quoted type
inline constexpr std::string_view kOAuthClientReason =
    "the credentials file holds an OAuth client configuration, which needs an interactive "
    "user authorization that this service does not offer; use a service account key or "
    "another non-interactive credential";
inline constexpr std::string_view kMissingImpersonationSource =
    "missing 'source_credentials' field or 'service_account_impersonation_url' in "
    "credentials";
inline constexpr std::string_view kNestedTooDeeply = "'source_credentials' are nested too deeply";

// Impersonation replies: "<phrase>: cannot parse reply".
inline constexpr std::string_view kCannotParseReply = ": cannot parse reply";
inline constexpr std::string_view kExpireTimeInvalid =
    ": cannot parse reply: \"expireTime\" is missing or not an RFC 3339 time";

// The executable credential source: "<phrase>: ...".
inline constexpr std::string_view kExecutablesNotAllowed =
    ": executables need to be explicitly allowed (set ";  // + variable
inline constexpr std::string_view kExecutablesNotAllowedEnd = " to '1') to run";
inline constexpr std::string_view kExecutableStoppedAtTimeLimit =
    ": token request stopped at its time limit";
inline constexpr std::string_view kExitedWithStatus =
    ": the executable exited with status ";  // + status
inline constexpr std::string_view kOutputFile = ": output file";
// Its response: "invalid executable response: <what>".
inline constexpr std::string_view kInvalidResponse = "invalid executable response";
inline constexpr std::string_view kInvalidResponsePrefix = "invalid executable response: ";
inline constexpr std::string_view kMissingVersion = "missing \"version\"";
inline constexpr std::string_view kUnsupportedVersion = "unsupported version ";  // + number
inline constexpr std::string_view kMissingSuccess = "missing \"success\"";
inline constexpr std::string_view kUnsuccessfulNeedsCode =
    "an unsuccessful response needs \"code\" and \"message\"";
inline constexpr std::string_view kFailedWithCode =
    "the executable failed with code ";                          // + quoted code
inline constexpr std::string_view kCodeMessageSeparator = ": ";  // + quoted message
inline constexpr std::string_view kMissingTokenType = "missing \"token_type\"";
inline constexpr std::string_view kUnsupportedTokenType =
    "unsupported token_type ";  // + quoted type
inline constexpr std::string_view kTokenExpired = "the executable's token has expired";
inline constexpr std::string_view kMissingExpirationTime =
    "missing \"expiration_time\", needed with an output file";
inline constexpr std::string_view kMissingMemberOpen = "missing \"";  // + member
inline constexpr std::string_view kMissingMemberClose = "\"";

// JSON members: "json: member \"<where><key>\" must be <wanted>, but is <type>".
inline constexpr std::string_view kMemberOpen = "json: member \"";
inline constexpr std::string_view kMustBe = "\" must be ";
inline constexpr std::string_view kButIs = ", but is ";
inline constexpr std::string_view kWantedString = "string";
inline constexpr std::string_view kWantedInteger = "an integer";
inline constexpr std::string_view kWantedBoolean = "boolean";
inline constexpr std::string_view kWantedObject = "object";
inline constexpr std::string_view kWantedArray = "array";
inline constexpr std::string_view kWantedStringArray = "array of strings";
inline constexpr std::string_view kTypeNumber = "number";  // any floating point number
inline constexpr std::string_view kDocumentUnreadable = "json: the document could not be read";
inline constexpr std::string_view kDocumentNotObject =
    "json: the document must be an object, but is ";  // + type

// External account credentials.
inline constexpr std::string_view kUnsupportedFormatType =
    "unsupported credential_source format type ";  // + quoted type
inline constexpr std::string_view kJsonFormatNeedsField =
    "credential_source format \"json\" needs 'subject_token_field_name'";
// Unlike kMemberOpen ... kButIs: no ", but is <type>".
inline constexpr std::string_view kHeaderMemberOpen =
    "json: member \"credential_source.headers.";  // + name
inline constexpr std::string_view kHeaderMustBeString = "\" must be string";
inline constexpr std::string_view kMissingCommand =
    "missing 'command' in the executable credential source";
inline constexpr std::string_view kTimeoutNotPositive =
    "'timeout_millis' of the executable must be positive";
inline constexpr std::string_view kWorkforceProjectNotAllowed =
    "workforce_pool_user_project should not be set for non-workforce pool credentials";
inline constexpr std::string_view kLifetimeNotPositive =
    "'service_account_impersonation.token_lifetime_seconds' must be positive";
inline constexpr std::string_view kMissingCredentialSource =
    "missing 'credential_source' in external account credentials";
inline constexpr std::string_view kUnsupportedEnvironmentId =
    "unsupported credential_source environment_id ";  // + quoted id
inline constexpr std::string_view kAwsNotSupported =
    "AWS credential sources are not supported by this service; use a file, URL or "
    "executable credential source";
inline constexpr std::string_view kNoCredentialSource =
    "missing credential source: 'credential_source' needs one of 'file', 'url', "
    "'executable' or 'environment_id'";
inline constexpr std::string_view kAuthorizedUserFieldsMissing =
    "external_account_authorized_user credentials need 'client_id', 'client_secret', "
    "'refresh_token' and 'token_url'";

// Subject tokens: "<source name>: ...".
inline constexpr std::string_view kFileSource = "file credential source";
inline constexpr std::string_view kUrlSource = "url credential source";
inline constexpr std::string_view kSubjectTokenEmpty = ": the subject token is empty";
inline constexpr std::string_view kCannotParseSubjectToken = ": cannot parse the subject token";
inline constexpr std::string_view kNoSubjectTokenIn =
    ": the JSON holds no subject token in \"";  // + field name
inline constexpr std::string_view kNoSubjectTokenInEnd = "\"";

// Service account keys.
inline constexpr std::string_view kNotDerKey =
    "not a DER-encoded PKCS #8 or PKCS #1 RSA private key";
inline constexpr std::string_view kReasonOpen = " (";
inline constexpr std::string_view kReasonClose = ")";
inline constexpr std::string_view kKeyParseError =
    "private key should be a PEM or plain PKCS1 or PKCS8; parse error: ";  // + cause
inline constexpr std::string_view kKeyInvalid = "private key is invalid";
inline constexpr std::string_view kFailedToSign = "failed to sign the assertion: ";  // + reason

// Running the executable: "failed to run <name>: ...", "<name> timed out after <duration>".
inline constexpr std::string_view kNoCommand = "no command to run";
inline constexpr std::string_view kFailedToRun = "failed to run ";  // + name
inline constexpr std::string_view kPipeFailed = ": pipe: ";         // + reason
inline constexpr std::string_view kRunSeparator = ": ";             // + reason
inline constexpr std::string_view kTimedOutAfter = " timed out after ";
inline constexpr std::string_view kWasStopped = " was stopped";
inline constexpr std::string_view kWroteMoreThan = " wrote more than ";  // + limit
inline constexpr std::string_view kBytesOfOutput = " bytes of output";

}  // namespace relay::auth::texts
