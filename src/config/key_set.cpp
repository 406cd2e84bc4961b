/*
 * Flattens nested mappings into dotted names with a depth-first walk that fills one shared output
 * map.
 */
#include "config/key_set.h"

namespace relay::config {

namespace {

void Collect(const Value& mapping, const std::string& prefix, Settings& out) {
  for (const auto& [key, value] : mapping.entries) {
    std::string name = prefix.empty() ? key : prefix + "." + key;
    if (value.kind == Value::Kind::kMapping) {
      Collect(value, name, out);
    } else {
      // If "a.b: 1" is followed by "a: {b: 2}", both are named "a.b" and 2 stays; emplace would
      // keep 1.
      out.insert_or_assign(std::move(name), value);
    }
  }
}

}  // namespace

Settings FlattenKeys(const Value& top_level) {
  Settings out;
  Collect(top_level, "", out);
  return out;
}

}  // namespace relay::config
