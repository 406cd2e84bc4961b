#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace relay::config {

// "<n> error(s) decoding:\n\n* <first>\n* <second>...", the lines sorted byte-wise so that the
// report does not depend on the order in which fields were filled.
Error DecodeErrors(std::vector<std::string> failures);

}  // namespace relay::config
