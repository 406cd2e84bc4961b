/*
 * Converts flattened settings, dotted keys with typed values, into the caller's fields. Each field
 * method records its key as known, looks it up through Find and converts by the value's kind. An
 * absent or null value leaves the caller's default in place; one that cannot be converted adds to
 * the shared failure list and leaves the field alone too. Decoding goes on after a failure, so
 * failures() and known() are complete only once the caller has asked for all its keys.
 */
#include "config/decoder.h"

#include <cmath>

#include "common/quote.h"
#include "config/int_literal.h"
#include "config/number_text.h"
#include "config/texts.h"

namespace relay::config {

namespace {

// Parts are kept exactly as written: "a, b" gives "a" and " b", and "a,,b" has an empty part in
// the middle. An empty text gives no parts, not one empty part.
std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

// An exact key wins over keys beneath it. `value` is set for kValue only and is null for the other
// two results.
Decoder::Found Decoder::Find(std::string_view key, const Value*& value) const {
  value = nullptr;
  const std::string name(key);
  // Keys were lower-cased when the file was read, and field keys are lower case, so the exact
  // look-up is also the case-insensitive one.
  if (const auto it = settings_.find(name); it != settings_.end()) {
    value = &it->second;
    return Found::kValue;
  }
  // The dot keeps "auth" from matching a key such as "authority.x". The map is sorted, so if the
  // first key at or after the prefix does not start with it, no key does.
  const std::string prefix = name + ".";
  const auto below = settings_.lower_bound(prefix);
  if (below != settings_.end() && below->first.starts_with(prefix)) return Found::kSection;
  return Found::kNothing;
}

void Decoder::Mismatch(const std::string& name, std::string_view expected, std::string_view got) {
  std::string message(texts::kFieldQuote);
  message.append(name).append(texts::kExpected).append(expected).append(texts::kGot).append(got);
  failures_.push_back(std::move(message));
}

// The key is recorded before the look-up, so one that is absent from the settings still counts as
// known. A null result leaves the caller nothing to do: the key is absent, or it is a section and
// the mismatch is already recorded.
const Value* Decoder::Field(std::string_view key, std::string_view expected) {
  known_.fields.emplace_back(key);
  const Value* v = nullptr;
  switch (Find(key, v)) {
    case Found::kNothing:
      return nullptr;
    case Found::kSection:
      Mismatch(std::string(key), expected, KindName(Value::Kind::kMapping));
      return nullptr;
    case Found::kValue:
      break;
  }
  return v;
}

// Only a value stored at the key itself is a mismatch; keys beneath it, or nothing at all, pass.
void Decoder::Section(std::string_view key) {
  known_.sections.emplace_back(key);
  const Value* v = nullptr;
  if (Find(key, v) != Found::kValue) return;
  Mismatch(std::string(key), texts::kExpectedSection, KindName(v->kind));
}

// Takes more than integers: a bool gives 1 or 0, a float loses its fraction toward zero (2.9 gives
// 2, -2.9 gives -2), and a text is parsed as an integer literal.
void Decoder::Int(std::string_view key, int64_t& out) {
  const std::string name(key);
  const Value* v = Field(key, texts::kExpectedInteger);
  if (v == nullptr) return;
  switch (v->kind) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kBool:
      out = v->boolean ? 1 : 0;
      return;
    case Value::Kind::kInt:
      // `decimal` holds the number in full even when `integer` cannot, so the message can show it.
      if (!v->int_fits) {
        failures_.push_back(std::string(texts::kFieldQuote)
                                .append(name)
                                .append(texts::kIntegerPrefix)
                                .append(v->decimal)
                                .append(texts::kDoesNotFitInt64));
        return;
      }
      out = v->integer;
      return;
    case Value::Kind::kFloat: {
      // NaN and the infinities come through trunc unchanged and are caught by isfinite below.
      const double t = std::trunc(v->number);
      // 2^63 is exact as a double; every finite double below it and at or above -2^63
      // converts without overflow.
      if (!std::isfinite(t) || t >= 0x1p63 || t < -0x1p63) {
        failures_.push_back(std::string(texts::kFieldQuote)
                                .append(name)
                                .append(texts::kFloatingPrefix)
                                .append(v->text)
                                .append(texts::kDoesNotFitInt64));
        return;
      }
      out = static_cast<int64_t>(t);
      return;
    }
    case Value::Kind::kText: {
      // Empty text means 0, unlike null, which keeps the default: a shutdown timeout of ""
      // replaces 10 with 0.
      if (v->text.empty()) {
        out = 0;
        return;
      }
      Result<int64_t> parsed = ParseIntLiteral(v->text);
      if (!parsed) {
        failures_.push_back(std::string(texts::kCannotParsePrefix)
                                .append(name)
                                .append(texts::kAsInt)
                                .append(parsed.error().message()));
        return;
      }
      out = *parsed;
      return;
    }
    case Value::Kind::kList:
    case Value::Kind::kMapping:
      return Mismatch(name, texts::kExpectedInteger, KindName(v->kind));
  }
}

void Decoder::Bool(std::string_view key, bool& out) {
  const std::string name(key);
  const Value* v = Field(key, texts::kExpectedBool);
  if (v == nullptr) return;
  switch (v->kind) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kBool:
      out = v->boolean;
      return;
    case Value::Kind::kInt:
      // Compares the digits, not `integer`, so a number too large for 64 bits still reads as true.
      out = v->decimal != "0";
      return;
    case Value::Kind::kFloat:
      // NaN is unequal to 0 and therefore reads as true.
      out = v->number != 0;
      return;
    case Value::Kind::kText: {
      const std::string& t = v->text;
      // Text is matched against fixed spellings, so "yes", "tRUE" and "2" are failures, although
      // an unquoted 2 is an int and reads as true.
      if (t.empty() || t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" ||
          t == "False") {
        out = false;
        return;
      }
      if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
        out = true;
        return;
      }
      failures_.push_back(std::string(texts::kCannotParsePrefix)
                              .append(name)
                              .append(texts::kAsBool)
                              .append(texts::kParsingPrefix)
                              .append(Quote(t))
                              .append(texts::kParsingSeparator)
                              .append(texts::kInvalidSyntax));
      return;
    }
    case Value::Kind::kList:
    case Value::Kind::kMapping:
      return Mismatch(name, texts::kExpectedBool, KindName(v->kind));
  }
}

// False means a list or mapping, with the mismatch already recorded. Null returns true and leaves
// `out` untouched, so the value the caller put there decides what null stands for.
bool Decoder::ToText(const std::string& name, const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kText:
      out = v.text;
      return true;
    case Value::Kind::kInt:
      // The decimal form, not the text as written: an unquoted 0x10 becomes "16".
      out = v.decimal;
      return true;
    case Value::Kind::kFloat:
      out = ShortestFixed(v.number);
      return true;
    case Value::Kind::kBool:
      out = v.boolean ? "1" : "0";
      return true;
    case Value::Kind::kList:
    case Value::Kind::kMapping:
      Mismatch(name, texts::kExpectedText, KindName(v.kind));
      return false;
  }
  return false;
}

void Decoder::Text(std::string_view key, std::string& out) {
  const std::string name(key);
  const Value* v = Field(key, texts::kExpectedText);
  if (v == nullptr) return;
  // Starts from the current value, so that a null hands the default back.
  std::string text = out;
  if (ToText(name, *v, text)) out = std::move(text);
}

void Decoder::TextList(std::string_view key, std::vector<std::string>& out) {
  const std::string name(key);
  const Value* v = Field(key, texts::kExpectedTextList);
  if (v == nullptr) return;
  switch (v->kind) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kText:
      // A single text is a comma-separated list, but the elements of a real list are not split:
      // "a,b" gives two entries and ["a,b"] gives one.
      out = SplitAtCommas(v->text);
      return;
    case Value::Kind::kList: {
      std::vector<std::string> list;
      bool ok = true;
      for (size_t i = 0; i < v->items.size(); ++i) {
        // A null element gives an empty text, as a null text field keeps its empty value.
        std::string element;
        // ToText stands before `&& ok` so that it runs for each element even after a failure, and
        // each bad one is reported by its index, as in "auth.audience[1]".
        ok = ToText(name + "[" + std::to_string(i) + "]", v->items[i], element) && ok;
        list.push_back(std::move(element));
      }
      if (ok) out = std::move(list);
      return;
    }
    case Value::Kind::kMapping:
      return Mismatch(name, texts::kExpectedTextList, KindName(v->kind));
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kFloat: {
      std::string element;
      ToText(name, *v, element);
      out = {std::move(element)};
      return;
    }
  }
}

// Keeps unset apart from empty: an absent or null key leaves the optional as it was, while an
// empty list or empty text sets it to an empty list.
void Decoder::TextList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Value* v = nullptr;
  const bool present = Find(key, v) != Found::kNothing && !(v && v->kind == Value::Kind::kNull);
  std::vector<std::string> list = out.value_or(std::vector<std::string>{});
  // The other TextList returns nothing, so a longer failure list is the sign that it refused the
  // value.
  const size_t failed = failures_.size();
  TextList(key, list);
  if (present && failures_.size() == failed) out = std::move(list);
}

// Makes one entry of each key below the section: "auth.required_claims.groups" with the text "a,b"
// gives "groups" with "a" and "b". A name holding dots stays whole, and entries come in key order.
void Decoder::TextListMap(std::string_view key,
                          std::vector<std::pair<std::string, std::vector<std::string>>>& out) {
  known_.fields.emplace_back(key);
  const Value* v = nullptr;
  const std::string name(key);
  const Found found = Find(key, v);
  if (found == Found::kNothing) return;
  if (found == Found::kValue) {
    if (v->kind != Value::Kind::kNull) Mismatch(name, texts::kExpectedSection, KindName(v->kind));
    return;
  }
  const std::string prefix = name + ".";
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  bool ok = true;
  // Keys that share the prefix are neighbours in the sorted map, so the walk ends at the first one
  // without it.
  for (auto it = settings_.lower_bound(prefix);
       it != settings_.end() && it->first.starts_with(prefix); ++it) {
    const std::string& full = it->first;
    const Value& value = it->second;
    std::vector<std::string> values;
    auto one = [&](const std::string& element_name, const Value& element) {
      // Bools are taken before ToText, which would turn true into "1" where the accepted value
      // here is "true".
      if (element.kind == Value::Kind::kBool) {
        values.emplace_back(element.boolean ? "true" : "false");
        return true;
      }
      // Null is refused here, whereas in a TextList it becomes an empty text.
      if (!element.IsScalar() || element.kind == Value::Kind::kNull) {
        Mismatch(element_name, texts::kExpectedTextOrList, KindName(element.kind));
        return false;
      }
      std::string text;
      if (!ToText(element_name, element, text)) return false;
      values.push_back(std::move(text));
      return true;
    };
    if (value.kind == Value::Kind::kList) {
      for (size_t i = 0; i < value.items.size(); ++i) {
        ok = one(full + "[" + std::to_string(i) + "]", value.items[i]) && ok;
      }
    } else if (value.kind == Value::Kind::kText) {
      values = SplitAtCommas(value.text);
    } else {
      ok = one(full, value) && ok;
    }
    // Added even after a bad element, since `ok` then keeps the whole set from reaching `out`.
    entries.emplace_back(full.substr(prefix.size()), std::move(values));
  }
  // All or nothing: one bad value leaves the caller's map as it was.
  if (ok) out = std::move(entries);
}

}  // namespace relay::config
