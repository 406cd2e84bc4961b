#pragma once

#include <string_view>

// The configuration's fixed texts: the errors a user sees when the service refuses to start,
// "Failed to load configuration: <these>". Operators' alerts and start-up scripts match them
// byte for byte: none of these may change. Messages built from parts keep each part here and
// the building code where it is.
namespace relay::config::texts {

// Load: every failure to find, read or parse the file is wrapped in this.
inline constexpr std::string_view kReadFailed = "failed to read config file";
inline constexpr std::string_view kWhileParsing = "While parsing config";
// Decode: the list of field failures is wrapped in this.
inline constexpr std::string_view kUnmarshalFailed = "failed to unmarshal config";
// "'google.request_timeout_seconds' must not be negative, got <n>".
inline constexpr std::string_view kNegativeRequestTimeout =
    "'google.request_timeout_seconds' must not be negative, got ";
// "'server.public_base_url' must be an http or https URL without query, got \"<value>\"".
inline constexpr std::string_view kInvalidPublicBaseUrl =
    "'server.public_base_url' must be an http or https URL without query, got ";
// "'server.address' must be an IPv4 or IPv6 address, got \"<value>\"".
inline constexpr std::string_view kBadServerAddress =
    "'server.address' must be an IPv4 or IPv6 address, got ";
// "'server.trusted_proxies': \"<entry>\" is not an IP address or a CIDR range ...".
inline constexpr std::string_view kBadTrustedProxy = "'server.trusted_proxies': ";
// "'server.shutdown_timeout_seconds' must be at least 1, got <n>".
inline constexpr std::string_view kShutdownTimeoutTooSmall =
    "'server.shutdown_timeout_seconds' must be at least 1, got ";
// "'google.credentials_source' must be file, metadata or default, got \"<value>\"".
inline constexpr std::string_view kUnknownCredentialsSource =
    "'google.credentials_source' must be file, metadata or default, got ";
// One TLS file without the other.
inline constexpr std::string_view kTlsPairIncomplete =
    "'server.tls_cert_file' and 'server.tls_key_file' must be set together";
// "'auth.mode' must be none, oidc or iap, got \"<value>\"".
inline constexpr std::string_view kUnknownAuthMode = "'auth.mode' must be none, oidc or iap, got ";
// "'auth.issuer' is required when 'auth.mode' is oidc".
inline constexpr std::string_view kIssuerRequired =
    "'auth.issuer' is required when 'auth.mode' is oidc";
// "'auth.audience' is required when 'auth.mode' is <mode>".
inline constexpr std::string_view kAudienceRequired =
    "'auth.audience' is required when 'auth.mode' is ";
// "'auth.leeway_seconds' must not be negative, got <n>".
inline constexpr std::string_view kNegativeLeeway =
    "'auth.leeway_seconds' must not be negative, got ";

// No file found: Config File "config" Not Found in "[<dir> <dir>]".
inline constexpr std::string_view kNotFoundPrefix = "Config File ";
inline constexpr std::string_view kNotFoundIn = " Not Found in ";
// The working directory could not be found: "getwd: <reason>".
inline constexpr std::string_view kGetwdPrefix = "getwd: ";

// The list of field failures: "<n> error(s) decoding:\n\n* <failure>\n* <failure>".
inline constexpr std::string_view kDecodingHeader = " error(s) decoding:\n\n";
inline constexpr std::string_view kFailureBullet = "* ";

// Field failures: "'<name>' expected <expected>, got <kind>".
inline constexpr std::string_view kFieldQuote = "'";
inline constexpr std::string_view kExpected = "' expected ";
inline constexpr std::string_view kGot = ", got ";
// What a field expects.
inline constexpr std::string_view kExpectedInteger = "an integer";
inline constexpr std::string_view kExpectedText = "a text";
inline constexpr std::string_view kExpectedTextList = "a list of texts";
inline constexpr std::string_view kExpectedSection = "a mapping";
inline constexpr std::string_view kExpectedTextOrList = "a text or a list of texts";
// "'<name>' integer <decimal> does not fit a signed 64-bit integer".
inline constexpr std::string_view kIntegerPrefix = "' integer ";
// "'<name>' floating number <text> does not fit a signed 64-bit integer".
inline constexpr std::string_view kFloatingPrefix = "' floating number ";
inline constexpr std::string_view kDoesNotFitInt64 = " does not fit a signed 64-bit integer";
// "cannot parse '<name>' as int: <reason>".
inline constexpr std::string_view kCannotParsePrefix = "cannot parse '";
inline constexpr std::string_view kAsInt = "' as int: ";
// "cannot parse '<name>' as bool: strconv.ParseBool: parsing \"<text>\": invalid syntax".
inline constexpr std::string_view kAsBool = "' as bool: strconv.ParseBool: ";
inline constexpr std::string_view kExpectedBool = "a boolean";

// What a value in the file is (KindName).
inline constexpr std::string_view kKindNull = "a null value";
inline constexpr std::string_view kKindBool = "a boolean";
inline constexpr std::string_view kKindInt = "an integer";
inline constexpr std::string_view kKindFloat = "a floating number";
inline constexpr std::string_view kKindText = "a text";
inline constexpr std::string_view kKindList = "a list";
inline constexpr std::string_view kKindMapping = "a mapping";
inline constexpr std::string_view kKindUnknown = "a value";

// Integer literals: "parsing \"<text>\": <reason>".
inline constexpr std::string_view kParsingPrefix = "parsing ";
inline constexpr std::string_view kParsingSeparator = ": ";
inline constexpr std::string_view kInvalidSyntax = "invalid syntax";
inline constexpr std::string_view kOutOfRange = "value out of range";

// The YAML document.
inline constexpr std::string_view kContentAfterEnd =
    "content after the end of the document (a new document must start with ---)";
inline constexpr std::string_view kAliasPrefix = "alias *";  // + anchor
inline constexpr std::string_view kAliasInsideItself = " is used inside the node it names";
inline constexpr std::string_view kTopLevelNotMapping =
    "the top level of the document is not a mapping";
inline constexpr std::string_view kNestsDeeperPrefix = "the document nests deeper than ";
inline constexpr std::string_view kLevels = " levels";
inline constexpr std::string_view kInvalidTagPrefix = "invalid !!";  // + type
inline constexpr std::string_view kInvalidTagValue = " value ";      // + quoted text
inline constexpr std::string_view kExpandsPrefix = "the document expands to more than ";
inline constexpr std::string_view kNodes = " nodes";
inline constexpr std::string_view kKeyNotScalar = "a mapping key must be a scalar";
inline constexpr std::string_view kDuplicateKeyPrefix = "mapping key ";  // + quoted key
inline constexpr std::string_view kAlreadyDefinedAt = " already defined at line ";
inline constexpr std::string_view kCannotRead = "cannot read the document: ";  // + reason

// Warnings: what Load found suspicious in a configuration it accepted. The service logs each
// as one warn record at start-up, with the message and the fields below; log alerts match them
// byte for byte.
inline constexpr std::string_view kWarnUnknownKey = "Unknown configuration key, ignored";
inline constexpr std::string_view kWarnEmptyIdentifier =
    "Store identifier is empty: every DICOMweb request will fail";
inline constexpr std::string_view kWarnOriginNeverMatches =
    "Allowed origin can never match a browser's Origin header";
inline constexpr std::string_view kWarnEveryOriginAllowed =
    "No allowed_origins configured: every origin is allowed";
// Their fields.
inline constexpr std::string_view kFieldKey = "key";
inline constexpr std::string_view kFieldOrigin = "origin";
inline constexpr std::string_view kFieldReason = "reason";
inline constexpr std::string_view kFieldHint = "hint";
// "did you mean <key or origin>?"
inline constexpr std::string_view kDidYouMean = "did you mean ";
inline constexpr std::string_view kDidYouMeanEnd = "?";
// Why an allowed origin can never match.
inline constexpr std::string_view kOriginEmpty = "empty";
inline constexpr std::string_view kOriginSpaces = "contains spaces or control characters";
inline constexpr std::string_view kOriginNotAscii =
    "contains non-ASCII characters (browsers send a host in its xn-- form)";
inline constexpr std::string_view kOriginTwoStars = "only the first * is a wildcard";
inline constexpr std::string_view kOriginNoScheme = "no scheme";
inline constexpr std::string_view kOriginNoHost = "no host";
inline constexpr std::string_view kOriginTrailingSlash = "trailing slash";
inline constexpr std::string_view kOriginPath = "has a path";
inline constexpr std::string_view kOriginQuery = "has a query or fragment";
inline constexpr std::string_view kOriginUserInfo = "has user information";
inline constexpr std::string_view kOriginBadPort = "port is not a number";
inline constexpr std::string_view kOriginDefaultPort =
    "default port (browsers leave it out of Origin)";

}  // namespace relay::config::texts
