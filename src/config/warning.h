#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::config {

// Something in a configuration that loads but is probably a mistake: one warn record at
// start-up. The message and the field names are fixed texts (config/texts.h).
struct Warning {
  std::string_view message;
  std::vector<std::pair<std::string_view, std::string>> fields;  // (name, value), record order
};

}  // namespace relay::config
