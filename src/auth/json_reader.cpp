/*
 * Turns untrusted JSON text into typed values without letting an exception out of the parse.
 * ParseJson converts the library's exceptions into Error values, and ParseJsonObject builds on it.
 * The member readers share Find for the lookup and WrongType for the message, which gives the kind
 * of value found and not the value. CheckMemberTypes runs those same readers for their errors
 * alone and drops what they read.
 */
#include "auth/json_reader.h"

#include "auth/texts.h"

namespace relay::auth {
namespace {

// The library's type_name() says "number" for integers and floats alike, so a float takes its
// wording from the texts instead.
std::string TypeName(const Json& value) {
  if (value.is_number_float()) return std::string(texts::kTypeNumber);
  return value.type_name();
}

Error WrongType(std::string_view where, std::string_view key, std::string_view wanted,
                const Json& value) {
  std::string text(texts::kMemberOpen);
  text.append(where).append(key).append(texts::kMustBe);
  text.append(wanted).append(texts::kButIs).append(TypeName(value));
  return Error(std::move(text));
}

// nlohmann's syntax messages end in "; last read: '<text>'", which may be a piece of a secret.
std::string WithoutExcerpt(std::string message) {
  static constexpr std::string_view kLastRead = "; last read: '";
  size_t start = message.find(kLastRead);
  if (start == std::string::npos) return message;
  static constexpr std::string_view kExpected = "'; expected ";
  // Searching from the end passes over an earlier match inside the excerpt. The match must also
  // start after the opening quote. "X; last read: 'ab'; expected '}'" becomes "X; expected '}'",
  // since expected + 1 skips the closing quote.
  size_t expected = message.rfind(kExpected);
  std::string tail;
  if (expected != std::string::npos && expected >= start + kLastRead.size()) {
    tail = message.substr(expected + 1);
  }
  message.resize(start);
  return message + tail;
}

// The result points into `object`, so it lasts only while that value lives unchanged. The
// library's find gives end() on a value that is not an object, which therefore reads as absent.
const Json* Find(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  // parse_error derives from Json::exception, so its handler has to come first.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return Error(WithoutExcerpt(e.what()));
  } catch (const Json::exception&) {
    return Error(std::string(texts::kDocumentUnreadable));
  }
}

Result<Json> ParseJsonObject(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) {
    return Error(std::string(texts::kDocumentNotObject) + TypeName(doc.value()));
  }
  return doc;
}

Result<std::string> StringMember(const Json& object, std::string_view key, std::string_view where) {
  const Json* value = Find(object, key);
  // An absent member and an empty string look the same to the caller.
  if (value == nullptr) return std::string();
  if (!value->is_string()) return WrongType(where, key, texts::kWantedString, *value);
  return value->get<std::string>();
}

Result<std::optional<int64_t>> IntegerMember(const Json& object, std::string_view key,
                                             std::string_view where) {
  const Json* value = Find(object, key);
  if (value == nullptr) return std::optional<int64_t>();
  // is_number_integer() is true for unsigned values too, and the parser stores non-negative
  // numbers as unsigned. This branch is therefore for signed storage, such as -5.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    return std::optional<int64_t>(value->get<int64_t>());
  }
  // 9223372036854775807 still fits; one more falls through to the error instead of wrapping to a
  // negative number. So does 5.0, which is stored as a float.
  if (value->is_number_unsigned() && value->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    return std::optional<int64_t>(int64_t(value->get<uint64_t>()));
  }
  return WrongType(where, key, texts::kWantedInteger, *value);
}

Result<std::optional<bool>> BoolMember(const Json& object, std::string_view key,
                                       std::string_view where) {
  const Json* value = Find(object, key);
  if (value == nullptr) return std::optional<bool>();
  if (!value->is_boolean()) return WrongType(where, key, texts::kWantedBoolean, *value);
  return std::optional<bool>(value->get<bool>());
}

Result<const Json*> ObjectMember(const Json& object, std::string_view key, std::string_view where) {
  const Json* value = Find(object, key);
  if (value == nullptr) return static_cast<const Json*>(nullptr);
  if (!value->is_object()) return WrongType(where, key, texts::kWantedObject, *value);
  // Borrowed from `object`, not a copy.
  return value;
}

Result<std::vector<std::string>> StringArrayMember(const Json& object, std::string_view key,
                                                   std::string_view where) {
  const Json* value = Find(object, key);
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (!value->is_array()) return WrongType(where, key, texts::kWantedArray, *value);
  for (const Json& item : *value) {
    // One bad item fails the whole member. The array itself is passed on, so the message gives its
    // type and not the item's.
    if (!item.is_string()) return WrongType(where, key, texts::kWantedStringArray, *value);
    out.push_back(item.get<std::string>());
  }
  return out;
}

Status CheckMemberTypes(const Json& object, std::initializer_list<MemberType> members,
                        std::string_view where) {
  // Members are checked in list order and the first failure ends the check; members not listed are
  // ignored.
  for (const MemberType& m : members) {
    Status status;
    switch (m.kind) {
      case JsonKind::kString:
        if (auto r = StringMember(object, m.key, where); !r.ok()) status = r.error();
        break;
      case JsonKind::kInteger:
        if (auto r = IntegerMember(object, m.key, where); !r.ok()) status = r.error();
        break;
      case JsonKind::kBool:
        if (auto r = BoolMember(object, m.key, where); !r.ok()) status = r.error();
        break;
      case JsonKind::kObject:
        if (auto r = ObjectMember(object, m.key, where); !r.ok()) status = r.error();
        break;
      case JsonKind::kStringArray:
        if (auto r = StringArrayMember(object, m.key, where); !r.ok()) status = r.error();
        break;
    }
    if (!status.ok()) return status;
  }
  return {};
}

}  // namespace relay::auth
