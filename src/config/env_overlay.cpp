#include "config/env_overlay.h"

#include <cstdlib>

namespace relay::config {

namespace {

bool SetAndNotEmpty(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}

bool SectionVariableSet(const std::string& key, const EnvLookup& env) {
  for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
    if (SetAndNotEmpty(env(EnvVarName(std::string_view(key).substr(0, dot))))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  // Keys may hold any character; a name with "=" or NUL cannot be a variable, and getenv would
  // answer for a different one.
  if (name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return std::nullopt;
  // Read once at start-up, before any other thread exists.
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string EnvVarName(std::string_view key) {
  std::string name(key);
  for (char& c : name) {
    if (c == '.') {
      c = '_';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return name;
}

Settings ApplyEnvironment(const Settings& file_keys, const EnvLookup& env) {
  Settings out;
  for (const auto& [key, file_value] : file_keys) {
    if (auto own = env(EnvVarName(key)); SetAndNotEmpty(own)) {
      out.emplace(key, Value::Text(std::move(*own)));
      continue;
    }
    if (SectionVariableSet(key, env)) continue;
    if (file_value.kind == Value::Kind::kNull) continue;
    out.emplace(key, file_value);
  }
  return out;
}

}  // namespace relay::config
