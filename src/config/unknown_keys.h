#pragma once

#include <vector>

#include "config/decoder.h"
#include "config/value.h"
#include "config/warning.h"

namespace relay::config {

// One warning for each key of the file's tree that the decode did not ask for, named by its
// full dotted path, with the nearest known key as a hint when one is close. Below a known
// section every key is checked; an unknown name holding a mapping is reported once, by its own
// name. Keys are checked in the file's order.
std::vector<Warning> UnknownKeyWarnings(const Value& document, const KnownKeys& known);

}  // namespace relay::config
