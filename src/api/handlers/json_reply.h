#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "server/response_writer.h"

namespace relay::api::handlers {

using JsonMember = std::pair<std::string_view, std::string_view>;  // key, string value

// A compact JSON object of string members, keys in ascending byte order, and "\n". Strings get
// the standard escapes, and "<", ">", "&" become \u003c, \u003e, \u0026 so that the text is safe
// inside HTML; bytes that are not UTF-8 become U+FFFD.
std::string JsonObjectLine(std::initializer_list<JsonMember> members);

// Sets Content-Type "application/json", writes 200, then the object in one piece.
void WriteJsonReply(server::ResponseWriter& w, std::initializer_list<JsonMember> members);

}  // namespace relay::api::handlers
