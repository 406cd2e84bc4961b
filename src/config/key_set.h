#pragma once

#include <map>
#include <string>

#include "config/value.h"

namespace relay::config {

// Configuration values by full key name ("server.port").
using Settings = std::map<std::string, Value>;

// The keys a document defines: every path to a value that is not a mapping (a scalar, a list
// or a null), named by its keys joined with ".". A mapping without entries defines no key.
// When two paths give the same name, the later one wins.
Settings FlattenKeys(const Value& top_level);

}  // namespace relay::config
