/*
 * Formats a millisecond count, in seconds when 1000 divides it; zero gives "0s".
 */
#include "common/duration_text.h"

namespace relay {

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace relay
