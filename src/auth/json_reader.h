#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace relay::auth {

using Json = nlohmann::json;

// Parses one JSON document. The error names the place of the fault but never quotes the text
// around it: credentials and token replies hold secrets.
Result<Json> ParseJson(std::string_view text);
// Like ParseJson, and the document must be an object.
Result<Json> ParseJsonObject(std::string_view text);

// Member readers for optional members: absent and null both count as absent. A member of the
// wrong type fails with a message naming it (`where` is a prefix such as "credential_source.").
Result<std::string> StringMember(const Json& object, std::string_view key,
                                 std::string_view where = {});
Result<std::optional<int64_t>> IntegerMember(const Json& object, std::string_view key,
                                             std::string_view where = {});
Result<std::optional<bool>> BoolMember(const Json& object, std::string_view key,
                                       std::string_view where = {});
// Null when absent.
Result<const Json*> ObjectMember(const Json& object, std::string_view key,
                                 std::string_view where = {});
Result<std::vector<std::string>> StringArrayMember(const Json& object, std::string_view key,
                                                   std::string_view where = {});

enum class JsonKind { kString, kInteger, kBool, kObject, kStringArray };
struct MemberType {
  std::string_view key;
  JsonKind kind;
};
// Checks the type of every listed member that is present.
Status CheckMemberTypes(const Json& object, std::initializer_list<MemberType> members,
                        std::string_view where = {});

}  // namespace relay::auth
