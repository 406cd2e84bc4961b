#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::config {

// One node of the configuration document, typed the way a YAML 1.2 core-schema reader types
// it. Scalars keep the text they were written with, for messages.
struct Value {
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kList, kMapping };

  Kind kind = Kind::kNull;
  std::string text;          // every scalar: as written (for kText: the text itself)
  bool boolean = false;      // kBool
  int64_t integer = 0;       // kInt, when int_fits
  bool int_fits = true;      // kInt: false when the integer lies outside the int64 range
  std::string decimal;       // kInt: canonical decimal form, whatever base it was written in
  double number = 0;         // kFloat
  std::vector<Value> items;  // kList
  std::vector<std::pair<std::string, Value>> entries;  // kMapping, keys lower-cased

  // Declared here and defined where Value is complete: implicit ones would make std::pair
  // look at Value while it is still incomplete, which clang rejects.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value Null(std::string raw = {});
  static Value Text(std::string text);
  static Value Bool(bool b, std::string raw);
  static Value Float(double d, std::string raw);
  // `decimal` is the canonical decimal form, with a leading '-' for negative values.
  static Value Int(std::string decimal, std::string raw);
  static Value List();
  static Value Mapping();

  bool IsScalar() const { return kind != Kind::kList && kind != Kind::kMapping; }
};

// "an integer", "a list", ...: for type-mismatch messages.
std::string_view KindName(Value::Kind kind);

}  // namespace relay::config
