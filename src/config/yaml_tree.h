#pragma once

#include <string_view>

#include "common/error.h"
#include "config/value.h"

namespace relay::config {

// Reads the first YAML document of `text` into a tree (a kMapping Value). Every mapping key,
// at every depth and inside lists, is lower-cased; when two keys of one mapping differ only
// in letter case, the later one wins. Plain scalars are typed by the YAML 1.2 core schema,
// quoted ones are text. An empty document, or one holding only null, gives an empty mapping.
// Later documents are checked for syntax and otherwise ignored.
//
// Fails with the reader's message, which names the line, on a syntax error, a top level that
// is not a mapping, a key that is not a scalar, a key written twice in one mapping, a value
// that does not fit its explicit core-schema tag, an alias used inside its own anchor, or a
// document that nests or expands (through aliases) beyond sane limits.
Result<Value> ParseYamlDocument(std::string_view text);

}  // namespace relay::config
