/*
 * Builds the nodes of the configuration tree: each factory starts from a default null Value and
 * sets just the members its kind uses, leaving the rest at their defaults. Int also converts its
 * decimal text to int64 and records whether that worked.
 */
#include "config/value.h"

#include <charconv>

#include "config/texts.h"

namespace relay::config {

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value Value::Null(std::string raw) {
  Value v;
  v.text = std::move(raw);
  return v;
}

Value Value::Text(std::string text) {
  Value v;
  v.kind = Kind::kText;
  v.text = std::move(text);
  return v;
}

Value Value::Bool(bool b, std::string raw) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  v.text = std::move(raw);
  return v;
}

Value Value::Float(double d, std::string raw) {
  Value v;
  v.kind = Kind::kFloat;
  v.number = d;
  v.text = std::move(raw);
  return v;
}

Value Value::Int(std::string decimal, std::string raw) {
  Value v;
  v.kind = Kind::kInt;
  const auto [end, ec] =
      std::from_chars(decimal.data(), decimal.data() + decimal.size(), v.integer);
  // The whole text must be consumed as well: 9223372036854775808 fails by range, 12x by its
  // leftover character. end points into decimal, so this test must precede the move below.
  v.int_fits = ec == std::errc() && end == decimal.data() + decimal.size();
  // A partial parse has already stored its digits, 12 for 12x, so they are cleared.
  if (!v.int_fits) v.integer = 0;
  v.decimal = std::move(decimal);
  v.text = std::move(raw);
  return v;
}

Value Value::List() {
  Value v;
  v.kind = Kind::kList;
  return v;
}

Value Value::Mapping() {
  Value v;
  v.kind = Kind::kMapping;
  return v;
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return texts::kKindNull;
    case Value::Kind::kBool:
      return texts::kKindBool;
    case Value::Kind::kInt:
      return texts::kKindInt;
    case Value::Kind::kFloat:
      return texts::kKindFloat;
    case Value::Kind::kText:
      return texts::kKindText;
    case Value::Kind::kList:
      return texts::kKindList;
    case Value::Kind::kMapping:
      return texts::kKindMapping;
  }
  // Reached only if kind holds none of the enumerators.
  return texts::kKindUnknown;
}

}  // namespace relay::config
