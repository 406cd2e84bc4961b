#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace relay::upstream {

// Where a reply's body goes as it arrives. The assembler calls OnHead once for the final reply
// (hop-by-hop headers already gone, a gzip body already announced as decoded), then OnBody for
// each piece, then OnEnd; on a failure it stops calling and the sink's content is dropped.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // `length`: the body's size when the reply announced it and it arrives as announced.
  virtual void OnHead(int status, const http::Headers& headers, std::optional<uint64_t> length) = 0;
  virtual void OnBody(std::string_view piece) = 0;
  virtual void OnEnd() = 0;
  // A sink that keeps the body in one string offers it, so that decoded data is written there
  // directly instead of being handed over piece by piece.
  virtual std::string* Buffer() { return nullptr; }
};

// Keeps the body whole in memory (the assembler bounds its size).
class HeldBody final : public ReplySink {
 public:
  void OnHead(int status, const http::Headers& headers, std::optional<uint64_t> length) override;
  void OnBody(std::string_view piece) override { body_.append(piece); }
  void OnEnd() override {}
  std::string* Buffer() override { return &body_; }

  std::string Take() { return std::move(body_); }
  void Clear() { body_.clear(); }

 private:
  std::string body_;
};

}  // namespace relay::upstream
