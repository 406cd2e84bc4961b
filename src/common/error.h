#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace relay {

// What went wrong, as one message text. Layers wrap a cause with a prefix naming the step
// that failed ("failed to read config file: ..."); the outermost reporter adds its sentence.
class Error {
 public:
  // A few callers need to tell one failure from another without parsing text.
  enum class Code { kGeneric, kCanceled, kBodyTooLarge, kTimeout };

  explicit Error(std::string message, Code code = Code::kGeneric)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  Code code() const { return code_; }

  // "prefix: cause", keeping the cause's code.
  Error Wrap(std::string_view prefix) const {
    std::string text;
    text.reserve(prefix.size() + 2 + message_.size());
    text.append(prefix).append(": ").append(message_);
    return Error(std::move(text), code_);
  }

 private:
  std::string message_;
  Code code_;
};

// A value or an error, never both. `E` is Error unless a caller needs more than the text (the
// step that failed, say).
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// For operations that return nothing but may fail: success, or the error. Deliberately without
// a conversion to bool, so that a test of it always reads `ok()`.
template <>
class [[nodiscard]] Result<void, Error> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace relay
