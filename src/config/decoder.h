#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/key_set.h"

namespace relay::config {

// The keys a decode asked for: what the service knows, and nothing it does not.
struct KnownKeys {
  std::vector<std::string> fields;    // full names ("server.port"), in the order asked
  std::vector<std::string> sections;  // "server", "google"
};

// Fills typed fields from effective settings. A field whose key has no value keeps what it
// holds. Every failure is kept, so that one run reports all of them; each message names the
// key's full name.
class Decoder {
 public:
  explicit Decoder(const Settings& settings) : settings_(settings) {}

  // A section holds keys; a value of its own (server: 5) does not fit.
  void Section(std::string_view key);
  void Int(std::string_view key, int64_t& out);
  // true/false in the file; from text, as the environment gives it: 1, t, T, TRUE, true, True
  // and 0, f, F, FALSE, false, False (empty: false); a number is true when it is not zero.
  void Bool(std::string_view key, bool& out);
  void Text(std::string_view key, std::string& out);
  void TextList(std::string_view key, std::vector<std::string>& out);
  // The same, telling an absent key (out stays as it is) from an empty list.
  void TextList(std::string_view key, std::optional<std::vector<std::string>>& out);
  // A mapping of names to a text or a list of texts ("hd: example.org", "groups: [a, b]"),
  // in the order of the names; a text from the environment is split at commas. Booleans read
  // "true" and "false".
  void TextListMap(std::string_view key,
                   std::vector<std::pair<std::string, std::vector<std::string>>>& out);

  const std::vector<std::string>& failures() const { return failures_; }
  // Every key passed to the calls above, found or not.
  const KnownKeys& known() const { return known_; }

 private:
  enum class Found { kNothing, kValue, kSection };
  // The key's value, or kSection when the settings hold keys below it ("server.port" below
  // "server"), which makes the key a mapping.
  Found Find(std::string_view key, const Value*& value) const;
  // Records `key` as known and returns its value; null when it is absent, or when it is a
  // section, which is then a mismatch with `expected`.
  const Value* Field(std::string_view key, std::string_view expected);

  bool ToText(const std::string& name, const Value& v, std::string& out);
  void Mismatch(const std::string& name, std::string_view expected, std::string_view got);

  const Settings& settings_;
  std::vector<std::string> failures_;
  KnownKeys known_;
};

}  // namespace relay::config
