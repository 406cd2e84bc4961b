/*
 * Collects the warnings for a configuration that decoded, in a fixed order: unknown keys, blank
 * store identifiers, allowed origins. The helpers append to one shared vector, and what they find
 * does not fail the load.
 */
#include "config/config_warnings.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "config/origin_check.h"
#include "config/texts.h"
#include "config/unknown_keys.h"

namespace relay::config {

namespace {

// An empty text is blank too, since all_of holds when there are no characters.
bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// Looks at the decoded values, so an identifier missing from the file warns just like a blank one.
void AddEmptyIdentifiers(const GoogleConfig& google, std::vector<Warning>& out) {
  const std::pair<std::string_view, const std::string*> identifiers[] = {
      {"google.project_id", &google.project_id},
      {"google.location", &google.location},
      {"google.dataset", &google.dataset},
      {"google.dicom_store", &google.dicom_store},
  };
  for (const auto& [key, value] : identifiers) {
    if (IsBlank(*value)) {
      out.push_back(Warning{texts::kWarnEmptyIdentifier, {{texts::kFieldKey, std::string(key)}}});
    }
  }
}

// An empty list gives a single warning of its own. Otherwise each origin with a problem gets one,
// in list order, and a repeated origin warns again.
void AddOrigins(const std::vector<std::string>& origins, std::vector<Warning>& out) {
  if (origins.empty()) {
    out.push_back(Warning{texts::kWarnEveryOriginAllowed, {}});
    return;
  }
  for (const std::string& origin : origins) {
    std::optional<OriginProblem> problem = CheckAllowedOrigin(origin);
    if (!problem) continue;
    Warning warning{
        texts::kWarnOriginNeverMatches,
        {{texts::kFieldOrigin, origin}, {texts::kFieldReason, std::string(problem->reason)}}};
    // The hint field is present only when the check proposes another text.
    if (!problem->fix.empty()) {
      warning.fields.emplace_back(
          texts::kFieldHint,
          std::string(texts::kDidYouMean).append(problem->fix).append(texts::kDidYouMeanEnd));
    }
    out.push_back(std::move(warning));
  }
}

}  // namespace

std::vector<Warning> ConfigWarnings(const Value& document, const KnownKeys& known,
                                    const Config& config) {
  std::vector<Warning> out = UnknownKeyWarnings(document, known);
  AddEmptyIdentifiers(config.google, out);
  AddOrigins(config.allowed_origins, out);
  return out;
}

}  // namespace relay::config
