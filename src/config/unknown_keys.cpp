/*
 * Finds keys in the parsed document that no known field or section accounts for. Index first turns
 * the known keys into lookup sets, then Check walks the tree, building dotted names as it descends
 * and adding warnings to one shared list.
 */
#include "config/unknown_keys.h"

#include <algorithm>
#include <set>
#include <string>

#include "config/nearest_key.h"
#include "config/texts.h"

namespace relay::config {

namespace {

struct KeyIndex {
  std::set<std::string, std::less<>> fields;
  std::set<std::string, std::less<>> sections;  // asked for as sections, or holding a field
  std::vector<std::string> names;               // fields, then sections, for suggestions
};

KeyIndex Index(const KnownKeys& known) {
  KeyIndex index;
  for (const std::string& field : known.fields) {
    index.fields.insert(field);
    // Each prefix that ends at a dot is a section: a.b.c adds a and a.b.
    for (size_t dot = field.find('.'); dot != std::string::npos; dot = field.find('.', dot + 1)) {
      index.sections.insert(field.substr(0, dot));
    }
  }
  index.sections.insert(known.sections.begin(), known.sections.end());
  index.names = known.fields;
  for (const std::string& section : known.sections) index.names.push_back(section);
  // Sections known only from a field's prefix become suggestions too; the search keeps a name
  // already listed from being added again.
  for (const std::string& section : index.sections) {
    if (std::find(index.names.begin(), index.names.end(), section) == index.names.end()) {
      index.names.push_back(section);
    }
  }
  return index;
}

void Check(const Value& mapping, const std::string& prefix, const KeyIndex& index,
           std::vector<Warning>& out) {
  for (const auto& [key, value] : mapping.entries) {
    const std::string name = prefix.empty() ? key : prefix + "." + key;
    // Sections are tested before fields, so a name that is both is descended into when it holds a
    // mapping.
    if (index.sections.contains(name)) {
      // A section written as a value fails the decode, or (null) holds nothing.
      if (value.kind == Value::Kind::kMapping) Check(value, name, index, out);
      continue;
    }
    if (index.fields.contains(name)) continue;
    Warning warning{texts::kWarnUnknownKey, {{texts::kFieldKey, name}}};
    // The full dotted name is compared, not just its last part; without a near match the warning
    // carries only the key.
    if (std::optional<std::string> near = NearestKey(name, index.names)) {
      warning.fields.emplace_back(
          texts::kFieldHint,
          std::string(texts::kDidYouMean).append(*near).append(texts::kDidYouMeanEnd));
    }
    out.push_back(std::move(warning));
  }
}

}  // namespace

std::vector<Warning> UnknownKeyWarnings(const Value& document, const KnownKeys& known) {
  std::vector<Warning> out;
  Check(document, "", Index(known), out);
  return out;
}

}  // namespace relay::config
