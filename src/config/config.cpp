// Placeholder until the loader lands.
#include "config/config.h"

namespace relay::config {

Result<Config> Load() { return Config{}; }

}  // namespace relay::config
