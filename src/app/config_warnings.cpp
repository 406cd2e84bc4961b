/*
 * Passes configuration warnings on as warn records, turning each name and value pair into a text
 * field.
 */
#include "app/config_warnings.h"

namespace relay::app {

void LogConfigWarnings(const log::Logger& logger, const std::vector<config::Warning>& warnings) {
  if (!logger.Enabled(log::Level::kWarn)) return;
  std::vector<log::Field> fields;
  for (const config::Warning& warning : warnings) {
    // The vector is reused; without this, a record would repeat the earlier warnings' fields.
    fields.clear();
    for (const auto& [name, value] : warning.fields) fields.push_back(log::Text(name, value));
    logger.Log(log::Level::kWarn, warning.message, fields, std::source_location::current());
  }
}

}  // namespace relay::app
