#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/key_set.h"

namespace relay::config {

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

// "google.project_id" -> "GOOGLE_PROJECT_ID".
std::string EnvVarName(std::string_view key);

// The effective value of every key the file defines, first match winning:
//   1. the key's own variable, when set and not empty, as text;
//   2. none, when a variable named after an enclosing section ("GOOGLE" for google.dataset) is
//      set and not empty: such a variable stands for the whole section, and text has no keys;
//   3. the file's value; a null there means no value.
// Keys without a value are left out. Variables for keys the file lacks are never consulted.
Settings ApplyEnvironment(const Settings& file_keys, const EnvLookup& env);

}  // namespace relay::config
