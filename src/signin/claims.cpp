/*
 * Judges a token's already parsed claims against configured rules and the given time. CheckClaims
 * runs its tests in a fixed order and returns at the first failure: times, issuer and audience
 * give kInvalid, then the required claims give kInsufficient. Only when all pass does it fill in
 * the expiry and the user. The helpers turn loosely typed JSON values into seconds or text, so
 * that a wrong type becomes a refusal.
 */
#include "signin/claims.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "signin/texts.h"

namespace relay::signin {
namespace {

using Verdict = ClaimCheck::Verdict;

ClaimCheck Refuse(Verdict verdict, std::string reason) {
  ClaimCheck check;
  check.verdict = verdict;
  check.reason = std::move(reason);
  return check;
}

// A NumericDate as whole seconds; nullopt when it is no number or out of range.
std::optional<int64_t> Seconds(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    // Rounds down, also below zero: 1000.9 becomes 1000 and -0.5 becomes -1.
    const double d = std::floor(value.get<double>());
    // Converting a NaN or a double outside the range of int64_t is undefined, so these are turned
    // away before the cast.
    if (!std::isfinite(d) || d >= 0x1p62 || d <= -0x1p62) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The claim's value as text for comparison with configured values; nullopt for objects,
// arrays and nulls.
std::optional<std::string> ScalarText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Uses the JSON spelling, so the integer 5 matches a configured "5" while 5.0 becomes "5.0" and
  // does not.
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

// One matching element is enough for an array. An empty array matches nothing, and nested arrays
// are not searched because ScalarText gives no text for them.
bool Accepted(const nlohmann::json& value, const std::vector<std::string>& accepted) {
  auto one = [&](const nlohmann::json& v) {
    const std::optional<std::string> text = ScalarText(v);
    return text && std::find(accepted.begin(), accepted.end(), *text) != accepted.end();
  };
  if (value.is_array()) return std::any_of(value.begin(), value.end(), one);
  return one(value);
}

// Stricter than Accepted: only strings count, so a numeric audience 5 does not match "5".
bool AudienceMatches(const nlohmann::json& aud, const std::vector<std::string>& audiences) {
  auto one = [&](const nlohmann::json& v) {
    return v.is_string() && std::find(audiences.begin(), audiences.end(),
                                      v.get_ref<const std::string&>()) != audiences.end();
  };
  if (aud.is_array()) return std::any_of(aud.begin(), aud.end(), one);
  return one(aud);
}

}  // namespace

ClaimCheck CheckClaims(const nlohmann::json& claims, const ClaimRules& rules,
                       std::chrono::system_clock::time_point now) {
  const int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t leeway = rules.leeway.count();

  // On JSON that is not an object, find returns end(), so such input is refused here as having no
  // expiry.
  const auto exp = claims.find("exp");
  if (exp == claims.end()) return Refuse(Verdict::kInvalid, std::string(texts::kNoExpiry));
  const std::optional<int64_t> expiry = Seconds(*exp);
  if (!expiry) return Refuse(Verdict::kInvalid, std::string(texts::kMalformedClaim) + "exp");
  // The leeway extends the lifetime, bound included: with expiry 1000 and leeway 60, t = 1060
  // still passes and 1061 is refused.
  if (t - leeway > *expiry) return Refuse(Verdict::kInvalid, std::string(texts::kExpired));
  if (const auto nbf = claims.find("nbf"); nbf != claims.end()) {
    const std::optional<int64_t> not_before = Seconds(*nbf);
    if (!not_before) return Refuse(Verdict::kInvalid, std::string(texts::kMalformedClaim) + "nbf");
    // Here the leeway works the other way: with nbf 1000 and leeway 60, t = 940 passes and 939 is
    // refused. A token without nbf skips the test.
    if (t + leeway < *not_before) {
      return Refuse(Verdict::kInvalid, std::string(texts::kNotYetValid));
    }
  }
  if (const auto iat = claims.find("iat"); iat != claims.end()) {
    const std::optional<int64_t> issued = Seconds(*iat);
    if (!issued) return Refuse(Verdict::kInvalid, std::string(texts::kMalformedClaim) + "iat");
    if (t + leeway < *issued) {
      return Refuse(Verdict::kInvalid, std::string(texts::kIssuedInFuture));
    }
  }
  const auto iss = claims.find("iss");
  // The type test must come first, since get_ref throws when the value is not a string.
  if (iss == claims.end() || !iss->is_string() ||
      iss->get_ref<const std::string&>() != rules.issuer) {
    return Refuse(Verdict::kInvalid, std::string(texts::kWrongIssuer));
  }
  const auto aud = claims.find("aud");
  if (aud == claims.end() || !AudienceMatches(*aud, rules.audiences)) {
    return Refuse(Verdict::kInvalid, std::string(texts::kWrongAudience));
  }
  // Every entry must be met, and an explicit null counts as missing. An empty list demands
  // nothing.
  for (const RequiredClaim& required : rules.required) {
    const auto value = claims.find(required.name);
    if (value == claims.end() || value->is_null()) {
      return Refuse(Verdict::kInsufficient, std::string(texts::kMissingClaim) + required.name);
    }
    if (!Accepted(*value, required.accepted)) {
      return Refuse(Verdict::kInsufficient, std::string(texts::kClaimNotAccepted) + required.name);
    }
  }

  ClaimCheck check;
  // The claim's own value, without the leeway added.
  check.expiry = *expiry;
  const auto email = claims.find("email");
  const auto sub = claims.find("sub");
  // An absent, non-string or empty email falls back to sub. Without a string there either, the
  // check still passes and user keeps its default.
  if (email != claims.end() && email->is_string() &&
      !email->get_ref<const std::string&>().empty()) {
    check.user = email->get<std::string>();
  } else if (sub != claims.end() && sub->is_string()) {
    check.user = sub->get<std::string>();
  }
  return check;
}

}  // namespace relay::signin
